// The co-installer as setup runs it for a sensor: the COM number it claims, the
// "PortName" and friendly name it writes, and what removal gives back.
#include <string>
#include <vector>

#include "emu/win32/device_install.h"
#include "machine_fixture.h"

namespace {

using orv_test::MachineTest;

const std::string kDescription = "Tivane Orv biometric sensor";

class CoInstallerInstall : public MachineTest {};

TEST_F(CoInstallerInstall, FirstInstallationStoresClaimedNumberAndDescriptionAsName) {
  SetPortDatabase({0x03});  // COM1 and COM2 taken: the database hands out 3
  emu::DevInst sensor = AddSensor(kDescription);

  emu::InstallOutcome outcome = emu::InstallDevice(sensor);

  ASSERT_EQ(outcome.error, static_cast<DWORD>(NO_ERROR));
  auto portName = HardwareValue(InstanceId(sensor), "PortName");
  ASSERT_TRUE(portName.has_value());
  EXPECT_EQ(portName->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(portName->bytes, std::string("COM3", 5));  // four characters and the terminator
  EXPECT_EQ(FriendlyName(InstanceId(sensor)), kDescription);
  // Post-processing and the finishing step set the name again but claim nothing more.
  EXPECT_TRUE(PortTaken(3));
  EXPECT_FALSE(PortTaken(4));
  ASSERT_EQ(outcome.calls.size(), 3u);
  EXPECT_EQ(outcome.calls[0].function, static_cast<DI_FUNCTION>(DIF_INSTALLDEVICE));
  EXPECT_FALSE(outcome.calls[0].postProcessing);
  EXPECT_TRUE(outcome.calls[1].postProcessing);
  EXPECT_EQ(outcome.calls[2].function, static_cast<DI_FUNCTION>(DIF_NEWDEVICEWIZARD_FINISHINSTALL));
  for (const auto& call : outcome.calls) EXPECT_EQ(call.result, static_cast<DWORD>(NO_ERROR));
}

TEST_F(CoInstallerInstall, EveryInstallationClaimsANewNumberWithoutReleasingTheOld) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor(kDescription);
  ASSERT_EQ(emu::InstallDevice(sensor).error, static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(emu::CallInstallFunction(sensor, DIF_INSTALLDEVICE).error, static_cast<DWORD>(NO_ERROR));

  EXPECT_EQ(HardwareValue(InstanceId(sensor), "PortName")->bytes, std::string("COM4", 5));
  EXPECT_TRUE(PortTaken(3));
  EXPECT_TRUE(PortTaken(4));
}

TEST_F(CoInstallerInstall, DescriptionThatDoesNotFitTheNameBufferGivesTheProductName) {
  struct Case {
    std::string description;
    std::string friendlyName;
  };
  const std::string fits(99, 'd');  // 100 bytes with its terminator
  const Case cases[] = {
      {fits, fits},
      {std::string(100, 'd'), "Tivane Veradex"},
      {std::string(180, 'd'), "Tivane Veradex"},
      {"", "Tivane Veradex"},  // no description at all
  };
  int serial = 0;
  for (const Case& c : cases) {
    emu::DevInst sensor = AddSensor(c.description, "ORV" + std::to_string(serial++));
    ASSERT_EQ(emu::InstallDevice(sensor).error, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(FriendlyName(InstanceId(sensor)), c.friendlyName)
        << "description of " << c.description.size() << " characters";
  }
}

// A description stored without its terminator: one that fills the name buffer
// cannot be read whole, a shorter one still ends inside it.
TEST_F(CoInstallerInstall, UnterminatedDescriptionNeverRunsPastTheNameBuffer) {
  struct Case {
    std::string stored;
    std::string friendlyName;
  };
  const Case cases[] = {
      {std::string(100, 'd'), "Tivane Veradex"},
      {"Orv sensor", "Orv sensor"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    emu::DevInst sensor = AddSensor("placeholder", "ORV" + std::to_string(serial++));
    HKEY enumKey = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, emu::EnumSubKey(InstanceId(sensor)).c_str(), 0, KEY_WRITE,
                            &enumKey),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(enumKey, "DeviceDesc", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.stored.data()),
                             static_cast<DWORD>(c.stored.size())),
              ERROR_SUCCESS);
    RegCloseKey(enumKey);

    ASSERT_EQ(emu::InstallDevice(sensor).error, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(FriendlyName(InstanceId(sensor)), c.friendlyName);
  }
}

TEST_F(CoInstallerInstall, WithoutAFreeNumberTheDeviceIsInstalledWithoutPortName) {
  struct Case {
    const char* what;
    bool removeDatabase;
    std::vector<uint8_t> bitmap;
  };
  const Case cases[] = {
      {"database cannot be opened", true, {}},
      {"every number taken", false, std::vector<uint8_t>(32, 0xFF)},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.removeDatabase) {
      ASSERT_EQ(emu::registry::DeleteTree(orv_test::kArbiterPath), emu::RegStatus::Ok);
    } else {
      SetPortDatabase(c.bitmap);
    }
    emu::DevInst sensor = AddSensor(kDescription, "ORV" + std::to_string(serial++));

    EXPECT_EQ(emu::InstallDevice(sensor).error, static_cast<DWORD>(NO_ERROR));
    EXPECT_FALSE(HardwareValue(InstanceId(sensor), "PortName").has_value());
    EXPECT_EQ(FriendlyName(InstanceId(sensor)), kDescription);
    EXPECT_EQ(PortDatabase(), c.bitmap);
  }
}

TEST_F(CoInstallerInstall, RemovalReleasesTheNumberTheStoredPortNameNames) {
  struct Case {
    const char* what;
    std::string portName;  // data as stored, written as REG_SZ; empty: no value
    unsigned released;     // 0: nothing released
  };
  const Case cases[] = {
      {"COM12", std::string("COM12", 6), 12},
      {"leading blank releases 0", std::string(" COM12", 7), 0},
      {"missing", "", 0},
      {"longer than 20 bytes", std::string("COM000000000000000012", 22), 0},
      // Exactly fills the 20-byte buffer with no terminator of its own.
      {"20 bytes unterminated", std::string("COM00000000000000012", 20), 12},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bitmap(32, 0);
    bitmap[1] = 0x08;  // COM12 taken
    bitmap[0] = 0x01;  // COM1 taken
    SetPortDatabase(bitmap);
    emu::DevInst sensor = AddSensor(kDescription, "ORV" + std::to_string(serial++));
    std::string id = InstanceId(sensor);
    if (!c.portName.empty()) SetHardwareValue(id, "PortName", REG_SZ, c.portName);

    emu::InstallOutcome outcome = emu::RemoveDevice(sensor);

    EXPECT_EQ(outcome.error, static_cast<DWORD>(NO_ERROR));
    ASSERT_FALSE(outcome.calls.empty());
    EXPECT_EQ(outcome.calls[0].function, static_cast<DI_FUNCTION>(DIF_REMOVE));
    EXPECT_EQ(outcome.calls[0].result, static_cast<DWORD>(NO_ERROR));
    EXPECT_FALSE(emu::FindByInstanceId(id).has_value());
    EXPECT_TRUE(PortTaken(1));
    EXPECT_EQ(PortTaken(12), c.released != 12);
  }
}

// A removal that cannot give the number back says so, and the device stays
// (setup can try again) instead of going with its number taken for good. A
// machine without a database holds no number, so nothing is lost there.
TEST_F(CoInstallerInstall, RemovalThatCannotGiveTheNumberBackFails) {
  struct Case {
    const char* what;
    bool removeDatabase;
    DWORD error;
  };
  const Case cases[] = {
      {"database too large to be read", false, ERROR_MORE_DATA},
      {"no database at all", true, NO_ERROR},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.removeDatabase) {
      ASSERT_EQ(emu::registry::DeleteTree(orv_test::kArbiterPath), emu::RegStatus::Ok);
    } else {
      std::vector<uint8_t> oversized(4096, 0);
      oversized[1] = 0x08;  // COM12 taken
      SetPortDatabase(oversized);
    }
    emu::DevInst sensor = AddSensor(kDescription, "ORV" + std::to_string(serial++));
    std::string id = InstanceId(sensor);
    SetHardwareValue(id, "PortName", REG_SZ, std::string("COM12", 6));

    emu::InstallOutcome outcome = emu::RemoveDevice(sensor);

    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(emu::FindByInstanceId(id).has_value(), c.error != NO_ERROR);
  }
}

TEST_F(CoInstallerInstall, OtherInstallFunctionsDoNothing) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor(kDescription);
  std::string id = InstanceId(sensor);
  for (DI_FUNCTION function : {DIF_PROPERTYCHANGE, DIF_SELECTDEVICE, DIF_INSTALLDEVICEFILES,
                               DIF_REGISTER_COINSTALLERS, DIF_ADDPROPERTYPAGE_ADVANCED, 0x7FFF}) {
    emu::InstallOutcome outcome = emu::CallInstallFunction(sensor, function);
    EXPECT_EQ(outcome.error, static_cast<DWORD>(NO_ERROR)) << "function " << function;
  }
  EXPECT_FALSE(HardwareValue(id, "PortName").has_value());
  EXPECT_FALSE(FriendlyName(id).has_value());
  EXPECT_EQ(PortDatabase(), std::vector<uint8_t>({0x03}));
}

// Only the friendly-name write can fail a step, and it fails with that call's
// own error: here the device went away between setup opening it and the call.
TEST_F(CoInstallerInstall, FailedFriendlyNameWriteIsTheStepsError) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor(kDescription);
  std::string reason;
  auto library = emu::CoInstallerLibrary::Load(emu::DefaultCoInstallerPath(), "OrvCoInstaller", &reason);
  ASSERT_NE(library, nullptr) << reason;
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA element{};
  element.cbSize = sizeof element;
  ASSERT_TRUE(SetupDiOpenDeviceInfoA(set, InstanceId(sensor).c_str(), nullptr, 0, &element));
  ASSERT_TRUE(emu::RemoveDeviceNode(sensor));

  for (DI_FUNCTION function : {DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL}) {
    COINSTALLER_CONTEXT_DATA context{};
    EXPECT_EQ(library->Call(function, set, &element, &context), ERROR_NO_SUCH_DEVINST)
        << "function " << function;
  }
  // The failed installation keeps no number: the device could not carry it.
  EXPECT_TRUE(PortTaken(2));
  EXPECT_FALSE(PortTaken(3));
  COINSTALLER_CONTEXT_DATA context{};
  EXPECT_EQ(library->Call(DIF_REMOVE, set, &element, &context), static_cast<DWORD>(NO_ERROR));
  SetupDiDestroyDeviceInfoList(set);
}

// When setup's own installation step failed, post-processing passes that
// failure on (the installation must not report success) and the device keeps
// neither its name nor the number the pre-processing claimed.
TEST_F(CoInstallerInstall, PostProcessingPassesOnSetupsFailureAndGivesTheNumberBack) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor(kDescription);
  std::string id = InstanceId(sensor);
  std::string reason;
  auto library = emu::CoInstallerLibrary::Load(emu::DefaultCoInstallerPath(), "OrvCoInstaller", &reason);
  ASSERT_NE(library, nullptr) << reason;
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA element{};
  element.cbSize = sizeof element;
  ASSERT_TRUE(SetupDiOpenDeviceInfoA(set, id.c_str(), nullptr, 0, &element));

  COINSTALLER_CONTEXT_DATA context{};
  ASSERT_EQ(library->Call(DIF_INSTALLDEVICE, set, &element, &context), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(PortTaken(3));
  context.PostProcessing = TRUE;
  context.InstallResult = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(library->Call(DIF_INSTALLDEVICE, set, &element, &context),
            static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

  EXPECT_FALSE(HardwareValue(id, "PortName").has_value());
  EXPECT_FALSE(PortTaken(3));
  EXPECT_TRUE(PortTaken(2));
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

namespace {

TEST_F(CoInstallerInstall, MissingCoInstallerLibraryFailsTheInstallationBeforeAnyChange) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor(kDescription);
  emu::InstallOptions options;
  options.coInstallerPath = "/nonexistent/OrvCoInstaller.dll";

  emu::InstallOutcome outcome = emu::InstallDevice(sensor, options);

  EXPECT_EQ(outcome.error, ERROR_INVALID_COINSTALLER);
  EXPECT_FALSE(outcome.detail.empty());
  EXPECT_TRUE(outcome.calls.empty());
  EXPECT_FALSE(HardwareValue(InstanceId(sensor), "PortName").has_value());
  EXPECT_FALSE(FriendlyName(InstanceId(sensor)).has_value());
  EXPECT_EQ(PortDatabase(), std::vector<uint8_t>({0x03}));
}

}  // namespace
