// Port devices and their names: the device index and its reuse, the limit of
// nine devices, the COM number from "PortName" or from the driver's private
// bitmap, the publication of a started port, and the SERIALCOMM values of an
// earlier load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/lifecycle/lifecycle.h"
#include "emu/kernel/device_interfaces.h"
#include "emu/kernel/device_tree.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/scheduler.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"

namespace lifecycle_test {
namespace {

class PortNamesTest : public emu_test::MachineTest {
 protected:
  bool LoadAtSetUp() const override { return false; }

  // A sensor that setup did not give a "PortName": the driver claims a number.
  emu_test::PluggedSensor& PlugUnnamed(const std::string& serial = "ORV0000001") {
    emu_test::SensorOptions options;
    options.serial = serial;
    options.install = false;
    return PlugSensor(options);
  }
  emu_test::PluggedSensor& PlugNamed(const std::string& serial, std::u16string portName) {
    emu_test::SensorOptions options;
    options.serial = serial;
    options.install = false;
    options.prepare = [portName](const std::u16string& key) { SetText(key, u"PortName", portName); };
    return PlugSensor(options);
  }
  static std::u16string NameOf(const emu_test::PluggedSensor& sensor) {
    return emu::DeviceObjectName(sensor.PortDevice());
  }
  static std::optional<std::u16string> LinkTarget(std::u16string_view link) {
    return emu::SymbolicLinkTarget(link);
  }
};

TEST_F(PortNamesTest, DeviceIndexesAndTheirReuse) {
  SetBinary(kArbiterKey, u"ComDB", {});
  LoadDriver();
  auto& first = PlugUnnamed("S0");
  auto& second = PlugUnnamed("S1");
  auto& third = PlugUnnamed("S2");
  EXPECT_EQ(NameOf(first), u"\\Device\\TIV_USB0");
  EXPECT_EQ(NameOf(second), u"\\Device\\TIV_USB1");
  EXPECT_EQ(NameOf(third), u"\\Device\\TIV_USB2");
  EXPECT_EQ(LinkTarget(u"\\DosDevices\\TIV_USB1"), u"\\Device\\TIV_USB1");
  EXPECT_EQ(DeviceCount, 3);

  // Only the highest index comes back.
  ASSERT_EQ(RemoveSensor(third), STATUS_SUCCESS);
  EXPECT_EQ(DeviceCount, 2);
  EXPECT_EQ(NameOf(PlugUnnamed("S3")), u"\\Device\\TIV_USB2");
  ASSERT_EQ(RemoveSensor(first), STATUS_SUCCESS);
  EXPECT_FALSE(LinkTarget(u"\\DosDevices\\TIV_USB0").has_value());
  EXPECT_EQ(NameOf(PlugUnnamed("S4")), u"\\Device\\TIV_USB3");
}

TEST_F(PortNamesTest, TenthDeviceIsRefused) {
  SetBinary(kArbiterKey, u"ComDB", {});
  LoadDriver();
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(PlugUnnamed("S" + std::to_string(i)).arrival.addDevice, STATUS_SUCCESS);
  }
  auto& tenth = PlugUnnamed("S9");
  EXPECT_EQ(tenth.arrival.addDevice, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(tenth.PortDevice(), nullptr);
  EXPECT_EQ(DeviceCount, 9);
}

TEST_F(PortNamesTest, PortNameGivesTheComNameAndItsRegistrations) {
  LoadDriver();
  auto& sensor = PlugNamed("S0", u"COM7");
  ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->UsbLink->PortNumber, 7u);
  EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM7"), u"\\Device\\TIV_USB0");
  EXPECT_EQ(TextValue(kSerialComm, u"\\Device\\TIV_USB0"), u"COM7");
  EXPECT_EQ(TextValue(sensor.HardwareKey(), u"PortName"), u"COM7");
  auto interfaces = emu::ListDeviceInterfaces(GUID_DEVINTERFACE_COMPORT);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_TRUE(interfaces[0].enabled);
  auto opened = OpenPort(u"\\DosDevices\\COM7");
  EXPECT_EQ(opened.status, STATUS_SUCCESS);
  opened.file.Close();

  // Removal takes back everything the start published.
  ASSERT_EQ(RemoveSensor(sensor), STATUS_SUCCESS);
  EXPECT_FALSE(LinkTarget(u"\\DosDevices\\COM7").has_value());
  EXPECT_FALSE(TextValue(kSerialComm, u"\\Device\\TIV_USB0").has_value());
  EXPECT_FALSE(emu::ListDeviceInterfaces(GUID_DEVINTERFACE_COMPORT)[0].enabled);
}

TEST_F(PortNamesTest, NumbersClaimedFromThePrivateBitmap) {
  struct Case {
    std::vector<uint8_t> bitmap;  // the system's, which the load copies
    LONG number;                  // 0: no number can be had
    std::vector<uint8_t> after;   // the private copy after the claim
  };
  const Case cases[] = {
      {{0x3F, 0x00}, 7, {0x7F, 0x00}},
      {{0xE0}, 9, {0xE0, 0x01}},
      {{0x1F}, 6, {0x3F}},
      {{}, 1, {0x01}},
      {std::vector<uint8_t>(13, 0xFF), 0, std::vector<uint8_t>(13, 0xFF)},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bitmap of " << c.bitmap.size() << " bytes, claim " << c.number);
    SetBinary(kArbiterKey, u"ComDB", c.bitmap);
    LoadDriver();
    // A new device each time: a started one keeps its number as "PortName".
    auto& sensor = PlugUnnamed("S" + std::to_string(serial++));
    if (c.number == 0) {
      EXPECT_EQ(sensor.arrival.addDevice, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(sensor.PortDevice(), nullptr);
    } else {
      ASSERT_EQ(sensor.arrival.addDevice, STATUS_SUCCESS);
      EXPECT_EQ(sensor.Port()->UsbLink->PortNumber, ULONG(c.number));
    }
    EXPECT_EQ(BinaryValue(ServiceKey(), u"ComDB"), c.after);
    // The system's copy is the co-installer's, never the driver's.
    EXPECT_EQ(BinaryValue(kArbiterKey, u"ComDB"), c.bitmap);
    if (sensor.PortDevice() != nullptr) {
      ASSERT_EQ(RemoveSensor(sensor), STATUS_SUCCESS);
    }
    DropSensor(sensor);
    UnloadDriver();
  }
}

// A surprise-removed port gives its number back at once; the removal that
// follows the last close must not give it back a second time, from under the
// sensor that has claimed it since.
TEST_F(PortNamesTest, NumberIsReleasedOnceWhenTheRemovalWaitsForTheLastClose) {
  SetBinary(kArbiterKey, u"ComDB", {0x1F});
  LoadDriver();
  auto& first = PlugUnnamed("S0");
  ASSERT_EQ(first.arrival.start, STATUS_SUCCESS);
  ASSERT_EQ(first.Port()->UsbLink->PortNumber, 6u);
  auto opened = OpenPort(u"\\DosDevices\\COM6");
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  UnplugSensor(first);
  emu::WaitForIdle();

  auto& second = PlugUnnamed("S1");
  ASSERT_EQ(second.arrival.start, STATUS_SUCCESS);
  EXPECT_EQ(second.Port()->UsbLink->PortNumber, 6u);
  opened.file.Close();
  emu::WaitForIdle();
  EXPECT_EQ(BinaryValue(ServiceKey(), u"ComDB"), (std::vector<uint8_t>{0x3F}));

  auto& third = PlugUnnamed("S2");
  ASSERT_EQ(third.arrival.start, STATUS_SUCCESS);
  EXPECT_EQ(third.Port()->UsbLink->PortNumber, 7u);
}

// The driver claims a number only when a sensor has no "PortName"; the port
// database does not know of that number. Neither side may hand out a number
// the other has: the driver's claim leaves out what setup gave since the
// load, setup leaves out what the driver published.
TEST_F(PortNamesTest, TheDriverAndSetupNeverHandOutTheSameNumber) {
  SetBinary(kArbiterKey, u"ComDB", {0x1F});
  LoadDriver();
  // Setup gives COM6 to a sensor that has not arrived yet.
  SetBinary(kArbiterKey, u"ComDB", {0x3F});
  auto& unnamed = PlugUnnamed("S0");
  ASSERT_EQ(unnamed.arrival.addDevice, STATUS_SUCCESS);
  ASSERT_EQ(unnamed.arrival.start, STATUS_SUCCESS);
  EXPECT_EQ(unnamed.Port()->UsbLink->PortNumber, 7u);

  emu_test::SensorOptions options;
  options.serial = "S1";
  auto& installed = PlugSensor(options);
  ASSERT_EQ(installed.arrival.addDevice, STATUS_SUCCESS);
  ASSERT_EQ(installed.arrival.start, STATUS_SUCCESS);
  EXPECT_EQ(TextValue(installed.HardwareKey(), u"PortName"), u"COM8");
  EXPECT_EQ(installed.Port()->UsbLink->PortNumber, 8u);
  // The number the driver published is now taken in the database too.
  EXPECT_EQ(BinaryValue(kArbiterKey, u"ComDB").value().at(0), 0xFF);
}

// A machine whose port database nobody has written yet: the driver's copy
// does not exist either, and counts as empty.
TEST_F(PortNamesTest, ClaimOnAMachineWithoutAPortDatabase) {
  emu::registry::RemoveValue(kArbiterKey, u"ComDB");
  LoadDriver();
  ASSERT_FALSE(BinaryValue(ServiceKey(), u"ComDB").has_value());
  auto& unnamed = PlugUnnamed("S0");
  ASSERT_EQ(unnamed.arrival.addDevice, STATUS_SUCCESS);
  ASSERT_EQ(unnamed.arrival.start, STATUS_SUCCESS);
  EXPECT_EQ(unnamed.Port()->UsbLink->PortNumber, 1u);
  EXPECT_EQ(BinaryValue(ServiceKey(), u"ComDB"), (std::vector<uint8_t>{0x01}));

  emu_test::SensorOptions options;
  options.serial = "S1";
  auto& installed = PlugSensor(options);
  ASSERT_EQ(installed.arrival.addDevice, STATUS_SUCCESS);
  ASSERT_EQ(installed.arrival.start, STATUS_SUCCESS);
  EXPECT_EQ(installed.Port()->UsbLink->PortNumber, 2u);
}

// As the system does, a device setup could not install gets no driver; its
// next arrival is installed again.
TEST_F(PortNamesTest, ADeviceSetupCouldNotInstallIsNotStarted) {
  LoadDriver();
  const char* previous = std::getenv("ORV_COINSTALLER");
  std::string kept = previous != nullptr ? previous : "";
  setenv("ORV_COINSTALLER", "/nonexistent/OrvCoInstaller.so", 1);
  emu_test::SensorOptions options;
  options.serial = "S0";
  auto& failed = PlugSensor(options);
  if (previous != nullptr) {
    setenv("ORV_COINSTALLER", kept.c_str(), 1);
  } else {
    unsetenv("ORV_COINSTALLER");
  }
  EXPECT_FALSE(failed.arrival.installed);
  EXPECT_EQ(failed.PortDevice(), nullptr);
  EXPECT_EQ(DeviceCount, 0);
  EXPECT_FALSE(emu::FindByInstanceId(failed.instanceId).has_value());
  DropSensor(failed);

  auto& again = PlugSensor(options);
  EXPECT_TRUE(again.arrival.installed);
  ASSERT_EQ(again.arrival.start, STATUS_SUCCESS);
  EXPECT_TRUE(TextValue(again.HardwareKey(), u"PortName").has_value());
}

TEST_F(PortNamesTest, PortNameAlreadyPublishedRefusesTheDevice) {
  LoadDriver();
  ASSERT_EQ(PlugNamed("S0", u"COM7").arrival.start, STATUS_SUCCESS);
  auto& twin = PlugNamed("S1", u"COM7");
  EXPECT_EQ(twin.arrival.addDevice, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(twin.PortDevice(), nullptr);
  EXPECT_EQ(DeviceCount, 1);
}

// However long a "PortName" that does not fit is, the device is refused; it
// never quietly gets a number of the driver's own instead.
TEST_F(PortNamesTest, PortNameTooLongDoesNotFit) {
  SetBinary(kArbiterKey, u"ComDB", {0x1F});
  LoadDriver();
  int serial = 0;
  for (const char16_t* name : {u"COM1234", u"COM123456", u"COM12345678901234567890"}) {
    SCOPED_TRACE(emu::registry::Utf8(name));
    auto& sensor = PlugNamed("S" + std::to_string(serial++), name);
    EXPECT_EQ(sensor.arrival.addDevice, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sensor.PortDevice(), nullptr);
    EXPECT_EQ(BinaryValue(ServiceKey(), u"ComDB"), (std::vector<uint8_t>{0x1F}));
  }
}

TEST_F(PortNamesTest, ReleasingNothingChangesNothing) {
  SetBinary(kArbiterKey, u"ComDB", {0xFF, 0x01});
  LoadDriver();
  for (LONG number : {0, 17, 100, -3}) {
    ReleasePortNumber(number);
    EXPECT_EQ(BinaryValue(ServiceKey(), u"ComDB"), (std::vector<uint8_t>{0xFF, 0x01})) << number;
  }
  ReleasePortNumber(9);
  EXPECT_EQ(BinaryValue(ServiceKey(), u"ComDB"), (std::vector<uint8_t>{0xFF, 0x00}));
}

TEST_F(PortNamesTest, StaleValuesOfThisDriverAreSweptAtLoad) {
  SetText(kSerialComm, u"\\Device\\TIV_USB3", u"COM9");
  SetText(kSerialComm, u"\\Device\\Serial0", u"COM1");
  LoadDriver();
  EXPECT_FALSE(TextValue(kSerialComm, u"\\Device\\TIV_USB3").has_value());
  EXPECT_EQ(TextValue(kSerialComm, u"\\Device\\Serial0"), u"COM1");
}

}  // namespace
}  // namespace lifecycle_test
