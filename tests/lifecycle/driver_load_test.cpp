// Loading and unloading the driver: the driver-wide settings with their
// defaults written back, the operating-system version, the break on entry and
// a load that cannot keep its service path.
#include <gtest/gtest.h>

#include "driver/lifecycle/lifecycle.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/debug_output.h"
#include "emu/kernel/fault_injection.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"

namespace lifecycle_test {
namespace {

class DriverLoadTest : public emu_test::MachineTest {
 protected:
  bool LoadAtSetUp() const override { return false; }
};

TEST_F(DriverLoadTest, EmptyServiceKeyGetsTheDefaultsWrittenBack) {
  LoadDriver();
  ASSERT_TRUE(DriverLoaded());
  const std::u16string key = ServiceKey();
  EXPECT_EQ(DwordValue(key, u"ForceFifoEnable"), 1u);
  EXPECT_EQ(DwordValue(key, u"RxFIFO"), 8u);
  EXPECT_EQ(DwordValue(key, u"TxFIFO"), 14u);
  EXPECT_EQ(DwordValue(key, u"PermitShare"), 0u);
  EXPECT_EQ(DwordValue(key, u"LogFifo"), 0u);
  EXPECT_FALSE(DwordValue(key, u"BreakOnEntry").has_value());
  EXPECT_FALSE(DwordValue(key, u"DebugLevel").has_value());

  EXPECT_EQ(DriverSettings.DriverObject, Driver().Object());
  EXPECT_EQ(DriverSettings.ForceFifoEnable, 1u);
  EXPECT_EQ(DriverSettings.RxFIFO, 8u);
  EXPECT_EQ(DriverSettings.TxFIFO, 14u);
  EXPECT_EQ(DriverSettings.PermitShare, 0u);
  EXPECT_EQ(DriverSettings.LogFifo, 1u);
  EXPECT_EQ(DriverSettings.BreakOnEntry, 0u);
  EXPECT_EQ(DriverSettings.DebugLevel, 0u);
  EXPECT_EQ(emu::DbgBreakPointCount(), 0u);

  // Every routine of the driver is in place.
  PDRIVER_OBJECT driver = Driver().Object();
  EXPECT_EQ(driver->DriverUnload, PortUnload);
  EXPECT_EQ(driver->DriverExtension->AddDevice, PortAddDevice);
  EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], DispatchPnp);
  EXPECT_EQ(driver->MajorFunction[IRP_MJ_POWER], DispatchPower);
}

TEST_F(DriverLoadTest, SecondLoadWritesNothing) {
  // Without a system port database the load writes only missing settings.
  emu::registry::RemoveValue(kArbiterKey, u"ComDB");
  LoadDriver();
  UnloadDriver();
  int64_t stamp = WriteStamp(ServiceKey());
  LoadDriver();
  EXPECT_EQ(WriteStamp(ServiceKey()), stamp);
  EXPECT_EQ(DriverSettings.RxFIFO, 8u);
}

TEST_F(DriverLoadTest, MarkerValueCountsAsMissing) {
  SetDword(ServiceKey(), u"RxFIFO", 1234567);
  SetDword(ServiceKey(), u"TxFIFO", 6);
  LoadDriver();
  EXPECT_EQ(DwordValue(ServiceKey(), u"RxFIFO"), 8u);
  EXPECT_EQ(DriverSettings.RxFIFO, 8u);
  EXPECT_EQ(DwordValue(ServiceKey(), u"TxFIFO"), 6u);
  EXPECT_EQ(DriverSettings.TxFIFO, 6u);
}

TEST_F(DriverLoadTest, BreakOnEntryStopsOncePerLoad) {
  SetDword(ServiceKey(), u"BreakOnEntry", 1);
  SetDword(ServiceKey(), u"DebugLevel", 3);
  LoadDriver();
  EXPECT_EQ(emu::DbgBreakPointCount(), 1u);
  EXPECT_EQ(DriverSettings.DebugLevel, 3u);
  UnloadDriver();
  LoadDriver();
  EXPECT_EQ(emu::DbgBreakPointCount(), 2u);
}

TEST_F(DriverLoadTest, OperatingSystemVersionFromTheVersionText) {
  struct Case {
    const char16_t* text;  // null: the version key cannot be opened
    ULONG version;
  };
  for (const Case& c : {Case{u"5.0", 50}, Case{u"5.1", 51}, Case{u"5.2", 51}, Case{nullptr, 0}}) {
    if (c.text != nullptr) {
      SetText(kVersionKey, u"CurrentVersion", c.text);
    } else {
      emu::registry::DeleteTree(kVersionKey);
    }
    LoadDriver();
    EXPECT_EQ(OsVersion, c.version) << (c.text ? emu::registry::Utf8(c.text) : "no key");
    UnloadDriver();
  }
}

TEST_F(DriverLoadTest, NoMemoryForTheServicePathFailsTheLoadBeforeTheRegistry) {
  SetDword(ServiceKey(), u"BreakOnEntry", 1);
  emu::FaultRule rule;
  rule.site = emu::FaultSite::Pool;
  rule.tag = emu_test::kDriverPoolTag;
  rule.nth = 1;
  emu::SetFaultRule(rule);
  LoadDriver();
  emu::ClearFaults();
  EXPECT_EQ(Driver().EntryStatus(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(DriverLoaded());
  EXPECT_EQ(ValueNames(ServiceKey()), std::vector<std::u16string>{u"BreakOnEntry"});
  EXPECT_EQ(emu::DbgBreakPointCount(), 0u);
}

// A setting of the wrong type or size is that setting's default and nothing
// more: the ones read after it still get their values, the missing ones their
// defaults written back, and the mistyped value itself is left as it was.
TEST_F(DriverLoadTest, AMistypedSettingGetsItsDefaultAndHidesNoOther) {
  struct Case {
    const char16_t* name;
    ULONG type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {u"BreakOnEntry", emu::reg_type::kSz, emu::registry::SzData(u"1")},
      {u"RxFIFO", emu::reg_type::kBinary, {4, 0, 0, 0, 0, 0, 0, 0}},
      {u"TxFIFO", emu::reg_type::kDword, {4, 0}},
      {u"LogFifo", emu::reg_type::kSz, emu::registry::SzData(u"a text where a number belongs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(emu::registry::Utf8(c.name));
    emu::registry::DeleteTree(ServiceKey());
    emu::registry::WriteValue(ServiceKey(), c.name, c.type, c.data);
    SetDword(ServiceKey(), u"PermitShare", 1);
    SetDword(ServiceKey(), u"DebugLevel", 3);
    LoadDriver();
    EXPECT_EQ(DriverSettings.BreakOnEntry, 0u);
    EXPECT_EQ(DriverSettings.DebugLevel, 3u);
    EXPECT_EQ(DriverSettings.ForceFifoEnable, 1u);
    EXPECT_EQ(DriverSettings.RxFIFO, 8u);
    EXPECT_EQ(DriverSettings.TxFIFO, 14u);
    EXPECT_EQ(DriverSettings.PermitShare, 1u);
    EXPECT_EQ(DriverSettings.LogFifo, 1u);
    EXPECT_EQ(DwordValue(ServiceKey(), u"ForceFifoEnable"), 1u);
    EXPECT_EQ(DwordValue(ServiceKey(), u"PermitShare"), 1u);
    for (const char16_t* other : {u"RxFIFO", u"TxFIFO", u"LogFifo"}) {
      if (std::u16string_view(other) != c.name) {
        EXPECT_TRUE(DwordValue(ServiceKey(), other).has_value()) << emu::registry::Utf8(other);
      }
    }
    auto kept = emu::registry::ReadValue(ServiceKey(), c.name);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->type, c.type);
    EXPECT_EQ(kept->data, c.data);
    UnloadDriver();
  }
}

// Only the copy of the service path may fail a load. No later lack of memory
// may leave the settings without their defaults, in memory or in the key, nor
// let a load see what an earlier one read.
TEST_F(DriverLoadTest, NoMemoryAfterTheServicePathStillGivesEveryDefault) {
  SetDword(ServiceKey(), u"TxFIFO", 6);
  LoadDriver();
  UnloadDriver();
  for (uint64_t nth = 2; nth <= 5; ++nth) {
    SCOPED_TRACE(nth);
    emu::registry::DeleteTree(ServiceKey());
    emu::FaultRule rule;
    rule.site = emu::FaultSite::Pool;
    rule.tag = emu_test::kDriverPoolTag;
    rule.nth = nth;
    emu::SetFaultRule(rule);
    LoadDriver();
    emu::ClearFaults();
    ASSERT_TRUE(DriverLoaded());
    EXPECT_EQ(DriverSettings.RxFIFO, 8u);
    EXPECT_EQ(DriverSettings.TxFIFO, 14u);
    EXPECT_EQ(DriverSettings.LogFifo, 1u);
    EXPECT_EQ(DwordValue(ServiceKey(), u"RxFIFO"), 8u);
    EXPECT_EQ(DwordValue(ServiceKey(), u"TxFIFO"), 14u);
    EXPECT_EQ(DwordValue(ServiceKey(), u"LogFifo"), 0u);
    UnloadDriver();
  }
}

TEST_F(DriverLoadTest, UnloadLeavesTheSettingsAndThePortDatabaseCopy) {
  SetBinary(kArbiterKey, u"ComDB", {0x05});
  LoadDriver();
  auto& sensor = PlugSensor();
  ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
  ASSERT_EQ(RemoveSensor(sensor), STATUS_SUCCESS);
  UnloadDriver();
  std::vector<std::u16string> expected = {u"ForceFifoEnable", u"RxFIFO", u"TxFIFO",
                                          u"PermitShare",    u"LogFifo", u"ComDB"};
  auto names = ValueNames(ServiceKey());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The port went from the device map; the device keeps the name it was given.
  EXPECT_TRUE(ValueNames(kSerialComm).empty());
  EXPECT_TRUE(TextValue(sensor.HardwareKey(), u"PortName").has_value());
}

}  // namespace
}  // namespace lifecycle_test
