// UsbTivOrv.sys of both targets started and stopped as a kernel service in
// Wine, an implementation of the same kernel interfaces written apart from
// ours: its entry must fill the dispatch table and write under its service key
// exactly what our emulated machine's load writes for the same start.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "emu/kernel/registry_store.h"
#include "emu/machine/machine.h"
#include "wine_session.h"

namespace wine_test {
namespace {

const char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\UsbTivOrv";
const char16_t kServiceKernelPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbTivOrv";
const char kArbiterKey[] = "HKLM\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
const char16_t kArbiterKernelPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
// The system's port database before the start: COM1-COM5, COM14 and COM25
// taken. The driver copies it under its service key.
const std::vector<uint8_t> kSystemComDb = {0x1F, 0x20, 0x00, 0x01};
// The settings the driver writes back with their defaults when they are missing.
const char* const kDefaultedSettings[] = {"ForceFifoEnable", "RxFIFO", "TxFIFO", "PermitShare", "LogFifo"};

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    out += digits;
  }
  return out;
}

// An emulated value as `reg query` prints it.
std::string AsRegQuery(const emu::RegValue& value) {
  char text[32];
  switch (value.type) {
    case emu::reg_type::kDword:
      std::snprintf(text, sizeof text, "0x%x", emu::registry::DwordOf(value.data).value_or(0));
      return std::string("REG_DWORD ") + text;
    case emu::reg_type::kBinary:
      return "REG_BINARY " + Hex(value.data);
    case emu::reg_type::kSz:
      return "REG_SZ " + emu::registry::Utf8(emu::registry::TextOf(value.data));
    default:
      return "type " + std::to_string(value.type);
  }
}

std::map<std::string, std::string> EmulatedKey(const std::u16string& path) {
  std::map<std::string, std::string> values;
  emu::RegKey key;
  if (emu::registry::OpenKey({}, path, &key) != emu::RegStatus::Ok) return values;
  emu::RegValue value;
  for (size_t i = 0; emu::registry::EnumerateValue(key, i, &value) == emu::RegStatus::Ok; ++i) {
    values[emu::registry::Utf8(value.name)] = AsRegQuery(value);
  }
  return values;
}

// What the emulated machine's load and unload leave under the service key
// (the key is created empty at installation: everything in it is the driver's).
struct ServiceKeyStates {
  std::map<std::string, std::string> afterEntry, afterUnload;
};

ServiceKeyStates EmulatedStart() {
  ServiceKeyStates states;
  emu::machine::Machine machine;
  emu::registry::WriteValue(kArbiterKernelPath, u"ComDB", emu::reg_type::kBinary, kSystemComDb);
  EXPECT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  states.afterEntry = EmulatedKey(kServiceKernelPath);
  EXPECT_TRUE(machine.Shutdown().Clean());
  states.afterUnload = EmulatedKey(kServiceKernelPath);
  return states;
}

// The values the driver added or changed: what `after` holds differently from `before`.
std::map<std::string, std::string> Added(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::map<std::string, std::string> added;
  for (const auto& [name, value] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != value) added[name] = value;
  }
  return added;
}

std::string Show(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, value] : values) out += "  " + name + " = " + value + "\n";
  return out.empty() ? "  (nothing)\n" : out;
}

// The last load of UsbTivOrv in the prefix's log: ntoskrnl's account of the
// driver object after its entry returned.
std::string LastInitReport() {
  std::ifstream log(PrefixDir() + "/wine.log");
  std::string line, report;
  bool inside = false;
  while (std::getline(log, line)) {
    if (line.find("init done for L\"UsbTivOrv\"") != std::string::npos) {
      report.clear();
      inside = true;
    } else if (inside && line.find(":init_driver - ") == std::string::npos) {
      inside = false;
    }
    if (inside) report += line + "\n";
  }
  return report;
}

// The routine ntoskrnl reports for one entry of the table ("0000..." when none).
std::string Routine(const std::string& report, const std::string& entry) {
  size_t at = report.find("- " + entry + " = ");
  if (at == std::string::npos) return "";
  size_t start = at + entry.size() + 5;
  return report.substr(start, report.find('\n', start) - start);
}

class DriverOnWine : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << UnavailableReason();
  }
};

TEST_P(DriverOnWine, StartAndStopLeaveWhatTheEmulatedMachineLeaves) {
  const std::string target = GetParam();
  const Side side = SideOf(target);
  ServiceKeyStates emulated = EmulatedStart();

  // Installed from its own side: a 32-bit service from the 32-bit service
  // control program runs in the 32-bit driver host.
  std::string image = SystemDir(side) + "/drivers/UsbTivOrv.sys";
  ASSERT_EQ(RunHost("cp " + ImageDir(target) + "/UsbTivOrv.sys " + image).status, 0);
  RunWindows(side, {"sc", "delete", "UsbTivOrv"});
  ASSERT_EQ(RunWindows(Side::Bits64, {"reg", "add", kArbiterKey, "/v", "ComDB", "/t", "REG_BINARY",
                                      "/d", Hex(kSystemComDb), "/f"}).status, 0);
  CommandResult created = RunWindows(side, {"sc", "create", "UsbTivOrv", "type=", "kernel", "start=",
                                            "demand", "binPath=", "C:\\windows\\system32\\drivers\\UsbTivOrv.sys"});
  ASSERT_EQ(created.status, 0) << created.output;
  std::map<std::string, std::string> installed = QueryKey(kServiceKey);

  CommandResult started = RunWindows(side, {"sc", "start", "UsbTivOrv"});
  ASSERT_EQ(started.status, 0) << started.output;
  EXPECT_NE(started.output.find("RUNNING"), std::string::npos) << started.output;
  std::map<std::string, std::string> afterEntry = Added(installed, QueryKey(kServiceKey));

  CommandResult stopped = RunWindows(side, {"sc", "stop", "UsbTivOrv"});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("STOPPED"), std::string::npos) << stopped.output;
  std::map<std::string, std::string> afterUnload = Added(installed, QueryKey(kServiceKey));
  RunWindows(side, {"sc", "delete", "UsbTivOrv"});

  // The entry filled the dispatch table with the thirteen routines it serves
  // and the unload routine; the entries it leaves keep the system's default.
  std::string report = LastInitReport();
  ASSERT_FALSE(report.empty()) << "no load of UsbTivOrv in the prefix's log";
  std::string unserved = Routine(report, "MajorFunction[1]");
  for (int major : {0, 2, 3, 4, 5, 6, 9, 14, 15, 18, 22, 23, 27}) {
    std::string entry = "MajorFunction[" + std::to_string(major) + "]";
    EXPECT_NE(Routine(report, entry), unserved) << entry << " left at the default\n" << report;
  }
  EXPECT_NE(Routine(report, "DriverUnload").find_first_not_of('0'), std::string::npos) << report;

  // The port database copy is the system's, on both.
  EXPECT_EQ(afterEntry["ComDB"], "REG_BINARY " + Hex(kSystemComDb)) << Show(afterEntry);
  EXPECT_EQ(emulated.afterEntry["ComDB"], "REG_BINARY " + Hex(kSystemComDb)) << Show(emulated.afterEntry);

  // The settings written back with their defaults, and the copy: the same
  // values as ours.
  EXPECT_EQ(afterEntry, emulated.afterEntry) << "Wine's service key after the start:\n"
                                             << Show(afterEntry) << "the emulated machine's:\n"
                                             << Show(emulated.afterEntry);
  for (const char* name : kDefaultedSettings) EXPECT_EQ(afterEntry.count(name), 1u) << name;
  // The unload writes nothing, on both.
  EXPECT_EQ(afterUnload, afterEntry) << Show(afterUnload);
  EXPECT_EQ(emulated.afterUnload, emulated.afterEntry) << Show(emulated.afterUnload);
}

INSTANTIATE_TEST_SUITE_P(Targets, DriverOnWine, testing::Values("i686", "x86_64"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace wine_test
