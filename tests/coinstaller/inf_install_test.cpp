// Setup installs a sensor from the setup information file: the function
// driver, the co-installer and the page provider are the ones the file names,
// and a device the file has no line for is not installed at all.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "emu/win32/device_install.h"
#include "machine_fixture.h"

namespace {

using orv_test::MachineTest;
namespace fs = std::filesystem;

// Each test installs from an edited copy of the shipped file, so a result that follows the edit
// shows that setup read it from the file and has no built-in value for it. The fixture remembers
// one copy and deletes it after the test.
class InfInstall : public MachineTest {
 protected:
  void TearDown() override {
    if (!copy_.empty()) fs::remove(copy_);
    MachineTest::TearDown();
  }

  // The shipped file with texts replaced, written beside the temporary files.
  std::string ShippedWith(const std::vector<std::pair<std::string, std::string>>& replacements) {
    std::ifstream in(emu::DefaultInfPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    // The pairs are applied in order, each to every occurrence. The search restarts from the
    // beginning after each replacement, so a new text must not contain the old one or the loop
    // would never end.
    for (const auto& [from, to] : replacements) {
      size_t at;
      // A text that the shipped file no longer has would leave the copy unedited and the test
      // without meaning.
      EXPECT_NE(content.find(from), std::string::npos) << from;
      while ((at = content.find(from)) != std::string::npos) content.replace(at, from.size(), to);
    }
    // The process id keeps test processes running side by side from sharing a copy. A second call
    // in the same test overwrites the first file.
    copy_ = (fs::temp_directory_path() / ("orv-inf-install-" + std::to_string(::getpid()) + ".inf")).string();
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before setup opens the path.
    std::ofstream(copy_, std::ios::binary) << content;
    return copy_;
  }

  // Reads a value of the sensor's software key (DIREG_DRV) through a short-lived device
  // information set. The bytes come back as stored, terminators included; a failure at any step
  // gives an empty string.
  static std::string DriverKeyText(emu::DevInst sensor, const char* name) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA element{};
    element.cbSize = sizeof element;
    std::string text;
    if (SetupDiOpenDeviceInfoA(set, InstanceId(sensor).c_str(), nullptr, 0, &element)) {
      HKEY key = SetupDiOpenDevRegKey(set, &element, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
      // This call reports failure with INVALID_HANDLE_VALUE, so a test against null would miss it.
      if (key != (HKEY)INVALID_HANDLE_VALUE) {
        char data[512] = {};
        DWORD size = sizeof data - 1;
        if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS) {
          // Assigning with the size keeps embedded null characters, which the callers compare.
          text.assign(data, size);
        }
        RegCloseKey(key);
      }
    }
    SetupDiDestroyDeviceInfoList(set);
    return text;
  }

  // The buffer is zeroed and its last byte is withheld from the call, so the text is terminated in
  // any case and a sensor without a service gives "".
  static std::string Service(emu::DevInst sensor) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA element{};
    element.cbSize = sizeof element;
    char data[256] = {};
    if (SetupDiOpenDeviceInfoA(set, InstanceId(sensor).c_str(), nullptr, 0, &element)) {
      SetupDiGetDeviceRegistryPropertyA(set, &element, SPDRP_SERVICE, nullptr, reinterpret_cast<BYTE*>(data),
                                        sizeof data - 1, nullptr);
    }
    SetupDiDestroyDeviceInfoList(set);
    return data;
  }

 private:
  std::string copy_;
};

TEST_F(InfInstall, DriverCoInstallerAndPageAreTheOnesTheFileNames) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor("Tivane Orv biometric sensor");
  emu::InstallOptions options;
  options.infPath = ShippedWith({{"AddService=UsbTivOrv,", "AddService=OrvOther,"},
                                 {"OrvPropertyPage.dll,ORVPropPageProvider", "OtherPage.dll,OtherProvider"}});

  emu::InstallOutcome outcome = emu::InstallDevice(sensor, options);

  ASSERT_EQ(outcome.error, static_cast<DWORD>(NO_ERROR)) << outcome.detail;
  EXPECT_EQ(Service(sensor), "OrvOther");
  // 27 characters and one terminator.
  EXPECT_EQ(DriverKeyText(sensor, "EnumPropPages32"), std::string("OtherPage.dll,OtherProvider\0", 28));
  // 33 characters, the string's terminator and the one that ends the list.
  EXPECT_EQ(DriverKeyText(sensor, "CoInstallers32"), std::string("OrvCoInstaller.dll,OrvCoInstaller\0\0", 35));
  EXPECT_TRUE(PortTaken(3));  // the co-installer ran
}

TEST_F(InfInstall, DeviceWithoutALineInTheFileIsNotInstalled) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor("Tivane Orv biometric sensor");
  emu::InstallOptions options;
  // AddSensor creates product 0C01, so after this edit no line matches it.
  options.infPath = ShippedWith({{"USB\\VID_7E1A&PID_0C01", "USB\\VID_7E1A&PID_0CFF"}});

  emu::InstallOutcome outcome = emu::InstallDevice(sensor, options);

  EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_NO_COMPAT_DRIVERS));
  EXPECT_FALSE(outcome.detail.empty());
  EXPECT_TRUE(outcome.calls.empty());
  EXPECT_EQ(Service(sensor), "");
  EXPECT_FALSE(HardwareValue(InstanceId(sensor), "PortName").has_value());
  EXPECT_EQ(PortDatabase(), std::vector<uint8_t>({0x03}));
}

TEST_F(InfInstall, CoInstallerEntryPointComesFromTheFile) {
  emu::DevInst sensor = AddSensor("Tivane Orv biometric sensor");
  emu::InstallOptions options;
  // The library name stays valid and only the entry point changes, so the failure has to come from
  // looking up that name.
  options.infPath = ShippedWith({{"OrvCoInstaller.dll,OrvCoInstaller", "OrvCoInstaller.dll,NoSuchEntry"}});

  emu::InstallOutcome outcome = emu::InstallDevice(sensor, options);

  EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_INVALID_COINSTALLER));
  EXPECT_NE(outcome.detail.find("NoSuchEntry"), std::string::npos) << outcome.detail;
  EXPECT_TRUE(outcome.calls.empty());
}

}  // namespace
