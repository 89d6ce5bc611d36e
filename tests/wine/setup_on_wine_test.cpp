// OrvCoInstaller.dll and OrvPropertyPage.dll of both targets run in Wine's
// setup API and common controls by a small Windows program of ours
// (windows/tests/wine_harness.cpp), on a device element with the sensor's
// instance ID and description, against our emulated setup and Device Manager
// doing the same: the same COM number, names and port database, the same page
// texts. The two pictures of the page are left side by side for a person.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "emu/kernel/device_tree.h"
#include "emu/kernel/registry_store.h"
#include "emu/machine/machine.h"
#include "emu/win32/device_install.h"
#include "emu/win32/device_manager.h"
#include "emu/win32/page_render.h"
#include "emu/win32/registry_api.h"
#include "emu/win32/setupapi.h"
#include "wine_session.h"

namespace wine_test {
namespace {

// Runs each scenario twice, first on the emulated machine and then through the harness program in
// Wine, and compares the results by name. The emulated half fills a map under the same keys that
// the harness prints as key=value lines, and Lines turns that output into the second map. Both
// install tests start from the same port database, which has to be written on each side before the
// device is installed. Files pass between host and Wine through one folder per target on the C:
// drive.
const char kInstanceId[] = "USB\\VID_7E1A&PID_0C01\\ORV0000001";
const char kDescription[] = "Tivane Orv biometric sensor";
const char kArbiterKey[] = "HKLM\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
// The same key as kArbiterKey under its kernel name, which the emulated registry takes. The two
// must stay in step, or the sides would start from different databases.
const char16_t kArbiterKernelPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
// COM1-COM5 and COM14 taken: the next free number is 6.
const std::vector<uint8_t> kPortDatabase = {0x1F, 0x20};

// Two uppercase digits per byte without separators, so {0x1F, 0x20} gives "1F20", the form that
// reg add takes for REG_BINARY data.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    out += digits;
  }
  return out;
}

std::map<std::string, std::string> Lines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // Windows programs end lines with CR LF; a CR left in place would make "COM6" differ from the
    // emulated value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
    // A colon before the equals sign marks a diagnostic line mixed into the output, which is
    // dropped. A colon inside the value is fine, and so is none at all, since npos is greater than
    // any position.
    if (equals != std::string::npos && line.find(':') > equals) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string PortDatabaseHex() {
  auto value = emu::registry::ReadValue(kArbiterKernelPath, u"ComDB");
  return value ? Hex(value->data) : "(none)";
}

// Returns "(none)" for a missing value, which keeps it apart from an empty one. Trailing nulls are
// removed because registry strings are usually stored with their terminator, which would spoil the
// comparison.
std::string TextValue(const std::u16string& path, std::u16string_view name) {
  auto value = emu::registry::ReadValue(path, name);
  if (!value) return "(none)";
  std::u16string text = emu::registry::TextOf(value->data);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return emu::registry::Utf8(text);
}

// Copies the target's libraries, the harness and the test's port database
// library into C:\orvtest\<target>; returns that folder's Windows path.
std::string PrepareFolder(const std::string& target) {
  std::string host = DriveC() + "/orvtest/" + target;
  std::string images = ImageDir(target);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A failed copy is
  // therefore recorded and the caller carries on.
  EXPECT_EQ(RunHost("mkdir -p " + host + " && cp " + images + "/OrvCoInstaller.dll " + images +
                    "/OrvPropertyPage.dll " + images + "/wine-test/OrvWineHarness.exe " + images +
                    "/wine-test/msports.dll " + host)
                .status,
            0);
  return "C:\\orvtest\\" + target;
}

class SetupOnWine : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so without Wine the emulated half is not run
    // either.
    if (!Available()) GTEST_SKIP() << UnavailableReason();
  }
};

TEST_P(SetupOnWine, CoInstallerClaimsNamesAndReleasesAsOnTheEmulatedMachine) {
  const std::string target = GetParam();
  // Ours: setup installs and removes the device from the same starting database.
  std::map<std::string, std::string> emulated;
  {
    emu::machine::Machine machine;
    // Each bit is one port, lowest first: 1F takes COM1-COM5 and bit 5 of the second byte is
    // COM14. The first clear bit is bit 5 of the first byte, hence COM6, and claiming it would
    // turn 1F20 into 3F20.
    emu::registry::WriteValue(kArbiterKernelPath, u"ComDB", emu::reg_type::kBinary, kPortDatabase);
    emu::DeviceNodeSpec plan;
    plan.instanceId = kInstanceId;
    plan.classGuid = GUID_DEVCLASS_PORTS;
    plan.className = "Ports";
    plan.deviceDesc = kDescription;
    emu::DevInst node = emu::CreateDeviceNode(plan);
    ASSERT_NE(node, emu::kNoDevInst);
    ASSERT_EQ(emu::InstallDevice(node).error, static_cast<DWORD>(NO_ERROR));
    std::u16string enumKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + emu::registry::Utf16(kInstanceId);
    // Read between install and removal, while the device's keys are sure to exist.
    emulated["installed.PortName"] = TextValue(enumKey + u"\\Device Parameters", u"PortName");
    emulated["installed.FriendlyName"] = TextValue(enumKey, u"FriendlyName");
    emulated["comdb.installed"] = PortDatabaseHex();
    ASSERT_EQ(emu::RemoveDevice(node).error, static_cast<DWORD>(NO_ERROR));
    emulated["comdb.removed"] = PortDatabaseHex();
    machine.Shutdown();
  }

  std::string folder = PrepareFolder(target);
  // Resets the database for each target, whatever an earlier run left in the prefix; /f overwrites
  // without asking. The 64-bit side serves both targets because the System key is not redirected
  // for 32-bit programs.
  ASSERT_EQ(RunWindows(Side::Bits64, {"reg", "add", kArbiterKey, "/v", "ComDB", "/t", "REG_BINARY", "/d",
                                      Hex(kPortDatabase), "/f"}).status, 0);
  CommandResult run =
      RunWindows(SideOf(target), {folder + "\\OrvWineHarness.exe", "install", kInstanceId, kDescription}, 90);
  ASSERT_EQ(run.status, 0) << run.output;
  std::map<std::string, std::string> wine = Lines(run.output);

  // A key the harness did not print reads as an empty string from the map, so a call that was
  // never reported fails here too.
  for (const char* call : {"call.install.pre", "call.install.post", "call.finish", "call.remove.pre"}) {
    EXPECT_EQ(wine[call], "0") << call << "\n" << run.output;
  }
  EXPECT_EQ(wine["removed"], "1") << run.output;
  // Pins the emulated result to a fixed number, so the two sides cannot pass by agreeing on a
  // wrong one.
  EXPECT_EQ(emulated["installed.PortName"], "COM6");
  for (const char* key : {"installed.PortName", "installed.FriendlyName", "comdb.installed", "comdb.removed"}) {
    EXPECT_EQ(wine[key], emulated[key]) << key << "\n" << run.output;
  }
}

TEST_P(SetupOnWine, PageShowsTheSameTextsAsOnTheEmulatedMachine) {
  const std::string target = GetParam();
  std::string pictures = ArtifactDir();
  ASSERT_EQ(RunHost("mkdir -p " + pictures).status, 0);
  // Only the Wine picture carries the target in its name; the emulated one is written anew by each
  // target's run.
  std::string emulatedPicture = pictures + "/page-emulated.png";
  std::string winePicture = pictures + "/page-wine-" + target + ".png";

  std::map<std::string, std::string> emulated;
  {
    emu::machine::Machine machine;
    emu::DeviceNodeSpec plan;
    plan.instanceId = kInstanceId;
    plan.classGuid = GUID_DEVCLASS_PORTS;
    plan.className = "Ports";
    plan.deviceDesc = kDescription;
    emu::DevInst node = emu::CreateDeviceNode(plan);
    ASSERT_NE(node, emu::kNoDevInst);
    ASSERT_EQ(emu::InstallDevice(node).error, static_cast<DWORD>(NO_ERROR));
    auto opened = emu::win32::OpenDeviceProperties(kInstanceId);
    ASSERT_NE(opened.window, nullptr) << opened.error;
    HWND page = opened.window->FindPage("Biometric");
    ASSERT_NE(page, nullptr);
    for (int id = 1000; id <= 1003; id++) {
      // Zeroed so that a control without text gives an empty string; longer texts are cut to 1099
      // characters and the terminator.
      char text[1100] = {};
      GetDlgItemTextA(page, id, text, sizeof text);
      emulated["text." + std::to_string(id)] = text;
    }
    std::string error;
    EXPECT_TRUE(emu::win32::RenderPageToPng(page, emulatedPicture, &error)) << error;
    // The page belongs to this window, so it is closed only after the texts and the picture are
    // taken, and before the machine under it shuts down.
    opened.window.reset();
    machine.Shutdown();
  }

  std::string folder = PrepareFolder(target);
  CommandResult run = RunWindows(
      SideOf(target), {folder + "\\OrvWineHarness.exe", "page", kInstanceId, kDescription, folder + "\\page.png"}, 90);
  ASSERT_EQ(run.status, 0) << run.output;
  std::map<std::string, std::string> wine = Lines(run.output);
  // Only the leading 1 is compared; the rest of the line is shown on failure. An absent line gives
  // an empty string and fails.
  EXPECT_EQ(wine["provider"].substr(0, 1), "1") << run.output;
  EXPECT_EQ(wine["tab"], "Biometric") << run.output;
  for (int id = 1000; id <= 1003; id++) {
    std::string key = "text." + std::to_string(id);
    EXPECT_EQ(wine[key], emulated[key]) << key << "\n" << run.output;
  }
  EXPECT_EQ(wine["png"], "1") << run.output;
  // The harness wrote the picture under its Windows path; this is the same file seen from the
  // host.
  EXPECT_EQ(RunHost("cp " + DriveC() + "/orvtest/" + target + "/page.png " + winePicture).status, 0);
  std::printf("[ pictures ] %s (Wine, %s) beside %s (emulated)\n", winePicture.c_str(), wine["png.size"].c_str(),
              emulatedPicture.c_str());
}

// The parameter picks the image folder, the Wine side and the work folder, and also names the
// test, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, SetupOnWine, testing::Values("i686", "x86_64"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace wine_test
