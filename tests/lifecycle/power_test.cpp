// Power through the real path: power changes refused while the port is open,
// system sleep and wake with the device states the driver asks for, the
// notification read around low power, and the wait-wake with its cancel race.
#include <gtest/gtest.h>

#include "driver/lifecycle/lifecycle.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/power_manager.h"
#include "emu/kernel/scheduler.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"

namespace lifecycle_test {
namespace {

class PowerTest : public emu_test::MachineTest {
 protected:
  // The caller's hook runs after the port name is written, so it can add settings or replace the
  // name. The log is emptied at the end so that tests see just the power requests made after the
  // start.
  emu_test::PluggedSensor& PlugStarted(std::function<void(const std::u16string&)> prepare = {}) {
    emu_test::SensorOptions options;
    options.prepare = [prepare](const std::u16string& key) {
      SetText(key, u"PortName", u"COM7");
      if (prepare) prepare(key);
    };
    auto& sensor = PlugSensor(options);
    EXPECT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    // The wake-up tests depend on a device that can wake the system, so a change in the default
    // sensor shows up here first.
    EXPECT_EQ(sensor.Port()->RemoteWakeSupported, 1);
    emu::TakePowerRequestLog();
    return sensor;
  }
  // POWER_STATE is a union of two enums of the same size, so writing the system member serves
  // device states too. PowerDeviceD3 is 4 and reads back as D3 through DeviceState; the type
  // argument tells the driver which member is meant.
  static NTSTATUS Query(emu_test::PluggedSensor& sensor, POWER_STATE_TYPE type, int state) {
    POWER_STATE s;
    s.SystemState = SYSTEM_POWER_STATE(state);
    NTSTATUS status = emu::SendPowerRequest(sensor.Pdo(), IRP_MN_QUERY_POWER, type, s);
    emu::WaitForIdle();
    return status;
  }
  // A request sent this way comes from the test, so Asked leaves it out. That lets a test put the
  // device into D2 and still count just the requests the driver made itself.
  static NTSTATUS Set(emu_test::PluggedSensor& sensor, POWER_STATE_TYPE type, int state) {
    POWER_STATE s;
    s.SystemState = SYSTEM_POWER_STATE(state);
    NTSTATUS status = emu::SendPowerRequest(sensor.Pdo(), IRP_MN_SET_POWER, type, s);
    emu::WaitForIdle();
    return status;
  }
  // Unlike Set, this plays a whole system transition: a query comes before the sleep, and after a
  // refusal the working state is told again.
  static NTSTATUS System(emu_test::PluggedSensor& sensor, SYSTEM_POWER_STATE state) {
    PDEVICE_OBJECT pdo = sensor.Pdo();
    return emu::SetSystemPower(std::span<const PDEVICE_OBJECT>(&pdo, 1), state);
  }
  // The device requests the driver asked for, in order.
  static std::vector<emu::PowerRequestRecord> Asked(UCHAR minor) {
    std::vector<emu::PowerRequestRecord> asked;
    for (const auto& record : emu::PowerRequestLog()) {
      // A request enters the log when it completes, so a wait-wake that is still armed is missing
      // here and shows up in OutstandingPowerRequests instead.
      if (record.askedByDriver && record.minorFunction == minor) asked.push_back(record);
    }
    return asked;
  }
  static size_t BusPowerCompletions(const emu_test::PluggedSensor& sensor) {
    size_t n = 0;
    for (const auto& record : emu::CompletionLog()) {
      if (record.device == sensor.Pdo() && record.majorFunction == IRP_MJ_POWER) ++n;
    }
    return n;
  }
  static size_t NotifyEvents(emu_test::PluggedSensor& sensor, emu::usb::WireKind kind) {
    size_t n = 0;
    for (const auto& event : sensor.bus->Wire().Events(kind)) {
      if (event.endpoint == devices::kNotifyEndpoint) ++n;
    }
    return n;
  }
  // Exchanging 0 for 0 reads the counter atomically without changing it.
  static LONG Pending(PPORT_RECORD port) {
    return InterlockedCompareExchange(&port->PendingRequests, 0, 0);
  }
};

TEST_F(PowerTest, PowerChangesAreRefusedWhileThePortIsOpen) {
  auto& sensor = PlugStarted();
  // The start may already have sent power requests to the bus, so the check below works with the
  // difference.
  size_t before = BusPowerCompletions(sensor);
  auto opened = OpenPort(u"\\DosDevices\\COM7");
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  EXPECT_EQ(Set(sensor, DevicePowerState, PowerDeviceD3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Query(sensor, DevicePowerState, PowerDeviceD2), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Query(sensor, SystemPowerState, PowerSystemSleeping1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(System(sensor, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  // Only the working state, told again after the refused sleep, reaches the bus.
  EXPECT_EQ(BusPowerCompletions(sensor), before + 1);
  EXPECT_EQ(sensor.Port()->DevicePowerState, PowerDeviceD0);
  for (const auto& record : emu::PowerRequestLog()) {
    EXPECT_GE(record.startNextCalls, 1);
    if (record.minorFunction == IRP_MN_SET_POWER && record.type == SystemPowerState) {
      // No sleep state may appear as a set request: the refusal came at the query, so the one
      // system state set is the working state.
      EXPECT_EQ(record.state.SystemState, PowerSystemWorking);
      EXPECT_EQ(record.status, STATUS_SUCCESS);
    }
  }
  opened.file.Close();
}

// A sleep another device refuses brings every device the working state again;
// a device that never left D0 keeps its one notification read.
TEST_F(PowerTest, TheWorkingStateToldAgainAfterARefusedSleepAddsNoNotificationRead) {
  auto& open = PlugStarted();
  emu_test::SensorOptions options;
  options.serial = "ORV0000002";
  options.prepare = [](const std::u16string& key) { SetText(key, u"PortName", u"COM8"); };
  auto& closed = PlugSensor(options);
  ASSERT_EQ(closed.arrival.start, STATUS_SUCCESS);
  auto opened = OpenPort(u"\\DosDevices\\COM7");
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  ASSERT_EQ(closed.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);

  // The closed port comes first so that it has already agreed to sleep when the open one refuses.
  // That is the device which gets the working state without having left D0.
  PDEVICE_OBJECT stacks[] = {closed.Pdo(), open.Pdo()};
  // A read added by mistake in each round would pile up, so the second round checks that repeating
  // the refusal changes nothing either.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(emu::SetSystemPower(stacks, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    size_t working = 0;
    for (const auto& record : emu::PowerRequestLog()) {
      if (record.minorFunction == IRP_MN_SET_POWER && record.type == SystemPowerState) {
        EXPECT_EQ(record.state.SystemState, PowerSystemWorking);
        ++working;
      }
    }
    EXPECT_EQ(working, 2u);  // both devices, the one that agreed to sleep too
    // Emptied so that the next round counts its own two requests and not four.
    emu::TakePowerRequestLog();
    EXPECT_EQ(closed.Port()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(closed.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  }
  opened.file.Close();
}

TEST_F(PowerTest, SleepAsksForTheMappedDeviceStateAndWakeBringsD0Back) {
  auto& sensor = PlugStarted([](const std::u16string& key) { SetDword(key, u"WakeOnRing", 1); });
  PPORT_RECORD port = sensor.Port();
  // Set by hand so that the D3 expected below can be traced to this entry of the map.
  port->DeviceStateMap[PowerSystemSleeping3] = PowerDeviceD3;
  ASSERT_EQ(NotifyEvents(sensor, emu::usb::WireKind::Abort), 0u);

  ASSERT_EQ(System(sensor, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(emu::ReportedPowerState(sensor.PortDevice(), SystemPowerState)->SystemState,
            PowerSystemSleeping3);
  auto asked = Asked(IRP_MN_SET_POWER);
  // The system request leads the driver to ask for a single device request, D3 from the map. The
  // wait-wake is left out by its minor function.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, sensor.Pdo());
  EXPECT_EQ(asked[0].state.DeviceState, PowerDeviceD3);
  EXPECT_EQ(port->DevicePowerState, PowerDeviceD3);
  EXPECT_EQ(emu::ReportedPowerState(sensor.PortDevice(), DevicePowerState)->DeviceState,
            PowerDeviceD3);
  // The notification read stops, and on this system the pipe is reset too.
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 0u);
  EXPECT_EQ(NotifyEvents(sensor, emu::usb::WireKind::Abort), 1u);
  EXPECT_EQ(NotifyEvents(sensor, emu::usb::WireKind::Reset), 1u);
  // The query before the sleep armed the wake-up.
  EXPECT_EQ(port->WaitWakePending, 1);
  // The one outstanding request is the wait-wake; the D3 request has already completed.
  EXPECT_EQ(emu::OutstandingPowerRequests(), 1u);

  // Emptied so that the D0 request is the only set request found after the wake, without the D3
  // one from the sleep.
  emu::TakePowerRequestLog();
  ASSERT_EQ(System(sensor, PowerSystemWorking), STATUS_SUCCESS);
  asked = Asked(IRP_MN_SET_POWER);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].state.DeviceState, PowerDeviceD0);
  EXPECT_EQ(port->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  // Working state again: the wake-up is no longer wanted.
  auto wakes = Asked(IRP_MN_WAIT_WAKE);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].status, STATUS_CANCELLED);
  EXPECT_EQ(port->WaitWakePending, 0);
  EXPECT_EQ(emu::OutstandingPowerRequests(), 0u);
  // The device and the notification read that was posted again; the cancelled wait-wake has left
  // no count behind.
  EXPECT_EQ(Pending(port), 2);
}

TEST_F(PowerTest, LowPowerOnTheFirstVersionAbortsWithoutAReset) {
  // The version is changed while the driver is unloaded, so that the next load sees the new value.
  UnloadDriver();
  SetText(kVersionKey, u"CurrentVersion", u"5.0");
  LoadDriver();
  auto& sensor = PlugStarted();
  ASSERT_EQ(Set(sensor, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->DevicePowerState, PowerDeviceD3);
  EXPECT_EQ(NotifyEvents(sensor, emu::usb::WireKind::Abort), 1u);
  // The abort alone stops the read here, whereas the sleep test above expects one abort and one
  // reset.
  EXPECT_EQ(NotifyEvents(sensor, emu::usb::WireKind::Reset), 0u);
  // D0 posts the notification read again once the bus has powered up.
  ASSERT_EQ(Set(sensor, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
}

TEST_F(PowerTest, RelinquishedPolicyOnlyPassesSystemRequestsOn) {
  auto& sensor = PlugStarted(
      [](const std::u16string& key) { SetDword(key, u"USBserRelinquishPowerPolicy", 1); });
  ASSERT_EQ(sensor.Port()->OwnsPowerPolicy, 0);
  // The sleep succeeds although the driver asks for no device state: without the power policy it
  // passes the request on, stays in D0 and reports no system state.
  ASSERT_EQ(System(sensor, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_TRUE(Asked(IRP_MN_SET_POWER).empty());
  EXPECT_EQ(sensor.Port()->DevicePowerState, PowerDeviceD0);
  EXPECT_FALSE(emu::ReportedPowerState(sensor.PortDevice(), SystemPowerState).has_value());
}

TEST_F(PowerTest, QueriesDeeperThanTheWakeStateAreRefused) {
  auto& sensor = PlugStarted();
  ASSERT_EQ(sensor.Port()->DeviceWake, PowerDeviceD2);
  // D3 lies below D2, the deepest state from which the device can wake, so it is refused. D2
  // itself is the limit and still allowed, as is the shallower D1.
  EXPECT_EQ(Query(sensor, DevicePowerState, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Query(sensor, DevicePowerState, PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_EQ(Query(sensor, DevicePowerState, PowerDeviceD1), STATUS_SUCCESS);
  // Without WakeOnRing a query arms nothing.
  EXPECT_EQ(emu::OutstandingPowerRequests(), 0u);
}

TEST_F(PowerTest, WakeOnRingArmsOneWaitWake) {
  auto& sensor = PlugStarted([](const std::u16string& key) { SetDword(key, u"WakeOnRing", 1); });
  EXPECT_EQ(Query(sensor, SystemPowerState, PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->WakeOnRing, 1u);
  EXPECT_EQ(emu::OutstandingPowerRequests(), 1u);
  EXPECT_EQ(sensor.bus->OutstandingControlRequests(), 0u);
  // A second query finds the wake-up already armed. The count must stay at 1, since a second
  // wait-wake would have nobody keeping track of it.
  EXPECT_EQ(Query(sensor, SystemPowerState, PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_EQ(emu::OutstandingPowerRequests(), 1u);

  // A wake while the device is at D0 needs no power-up.
  sensor.bus->SignalWake();
  emu::WaitForIdle();
  auto wakes = Asked(IRP_MN_WAIT_WAKE);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].status, STATUS_SUCCESS);
  // The completed wait-wake carries the same system state that the query named.
  EXPECT_EQ(wakes[0].state.SystemState, PowerSystemSleeping1);
  EXPECT_TRUE(Asked(IRP_MN_SET_POWER).empty());
  EXPECT_EQ(sensor.Port()->WaitWakePending, 0);
}

// "WakeOnRing" counts only as a four-byte REG_DWORD; anything else is its
// default, no wake.
TEST_F(PowerTest, WakeOnRingOfAnotherTypeOrSizeArmsNothing) {
  struct Case {
    const char* what;
    ULONG type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"text", emu::reg_type::kSz, emu::registry::SzData(u"1")},
      {"four binary bytes", emu::reg_type::kBinary, {1, 0, 0, 0}},
      {"a short number", emu::reg_type::kDword, {1, 0}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu_test::SensorOptions options;
    // The serial is raised before the port name is built from it: the first case has serial W0
    // and, with the counter at 1, the name COM7, followed by COM8 and COM9. A fourth case would
    // run past the digits.
    options.serial = "W" + std::to_string(serial++);
    std::u16string portName = u"COM" + std::u16string(1, char16_t(u'6' + serial));
    // The raw write is needed because SetDword could not produce a wrong type or size. The case is
    // captured by reference, which works because the array outlives the arrival.
    options.prepare = [&c, portName](const std::u16string& key) {
      SetText(key, u"PortName", portName);
      emu::registry::WriteValue(key, u"WakeOnRing", c.type, c.data);
    };
    auto& sensor = PlugSensor(options);
    ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    // Makes sure that a missing wait-wake is due to the registry value and not to a device that
    // cannot wake.
    ASSERT_EQ(sensor.Port()->RemoteWakeSupported, 1);
    EXPECT_EQ(Query(sensor, SystemPowerState, PowerSystemSleeping1), STATUS_SUCCESS);
    EXPECT_EQ(sensor.Port()->WakeOnRing, 0u);
    EXPECT_EQ(emu::OutstandingPowerRequests(), 0u);
  }
}

TEST_F(PowerTest, WakeInD2BringsTheDeviceToD0) {
  auto& sensor = PlugStarted([](const std::u16string& key) { SetDword(key, u"WakeOnRing", 1); });
  PPORT_RECORD port = sensor.Port();
  // Taken in D0 with the notification read outstanding. After the wake the port is back in that
  // state, so the count must be the same.
  LONG pending = Pending(port);
  EXPECT_EQ(Query(sensor, SystemPowerState, PowerSystemSleeping1), STATUS_SUCCESS);
  // The device goes to low power after the query has armed the wake-up, as in a real sleep. This
  // D2 request is the test's own and is not among those counted below.
  ASSERT_EQ(Set(sensor, DevicePowerState, PowerDeviceD2), STATUS_SUCCESS);
  ASSERT_EQ(port->DevicePowerState, PowerDeviceD2);

  sensor.bus->SignalWake();
  emu::WaitForIdle();
  auto asked = Asked(IRP_MN_SET_POWER);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].state.DeviceState, PowerDeviceD0);
  EXPECT_EQ(port->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  EXPECT_EQ(Pending(port), pending);
}

TEST_F(PowerTest, WakeWhosePowerUpCannotBeAskedForLeavesNothingCounted) {
  auto& sensor = PlugStarted([](const std::u16string& key) { SetDword(key, u"WakeOnRing", 1); });
  PPORT_RECORD port = sensor.Port();
  EXPECT_EQ(Query(sensor, SystemPowerState, PowerSystemSleeping1), STATUS_SUCCESS);
  ASSERT_EQ(Set(sensor, DevicePowerState, PowerDeviceD2), STATUS_SUCCESS);
  // Taken in D2, where the notification read is already stopped, because the device is expected to
  // stay there.
  LONG pending = Pending(port);

  emu::FaultRule rule;
  rule.site = emu::FaultSite::Irp;
  // The first request allocated from here on fails. The wait-wake and the D2 request exist
  // already, so the rule is set after them and hits the D0 request that the wake leads to.
  rule.nth = 1;
  emu::SetFaultRule(rule);
  sensor.bus->SignalWake();
  emu::WaitForIdle();
  emu::ClearFaults();
  EXPECT_TRUE(Asked(IRP_MN_SET_POWER).empty());
  EXPECT_EQ(port->DevicePowerState, PowerDeviceD2);
  // Otherwise a later stop or removal would wait for ever.
  EXPECT_EQ(Pending(port), pending);
}

TEST_F(PowerTest, CancelRacingTheCompletionCompletesTheWaitWakeOnce) {
  auto& sensor = PlugStarted([](const std::u16string& key) { SetDword(key, u"WakeOnRing", 1); });
  PPORT_RECORD port = sensor.Port();
  EXPECT_EQ(Query(sensor, SystemPowerState, PowerSystemSleeping1), STATUS_SUCCESS);
  // The request pointer is what the completion and the canceller compete for: whoever exchanges it
  // for null owns the request.
  ASSERT_NE(port->WaitWakeIrp, nullptr);

  // The canceller has taken the request when the wake completes it: the
  // completion stops and leaves the request to the canceller.
  PIRP irp = static_cast<PIRP>(InterlockedExchangePointer(
      reinterpret_cast<PVOID volatile*>(&port->WaitWakeIrp), nullptr));
  // The completion finds a null pointer and holds the request back, so nothing is logged yet and
  // the wait-wake still counts as pending.
  sensor.bus->SignalWake();
  emu::WaitForIdle();
  EXPECT_TRUE(Asked(IRP_MN_WAIT_WAKE).empty());
  EXPECT_EQ(port->WaitWakePending, 1);

  // The canceller goes on from where it took the request.
  port->WaitWakeIrp = irp;
  CancelWaitWake(port);
  emu::WaitForIdle();
  auto wakes = Asked(IRP_MN_WAIT_WAKE);
  ASSERT_EQ(wakes.size(), 1u);
  // The canceller's outcome stands although the wake was signalled first, and a cancelled
  // wait-wake asks for no power-up.
  EXPECT_EQ(wakes[0].status, STATUS_CANCELLED);
  EXPECT_EQ(port->WaitWakePending, 0);
  EXPECT_TRUE(Asked(IRP_MN_SET_POWER).empty());

  // Nothing is left to cancel.
  CancelWaitWake(port);
  // With the pointer null, the second call returns without touching a request, so the log still
  // has its one entry.
  EXPECT_EQ(Asked(IRP_MN_WAIT_WAKE).size(), 1u);
}

TEST_F(PowerTest, WaitWakeOnADeviceWithoutRemoteWakeIsNotSupported) {
  emu_test::SensorOptions options;
  // In a USB configuration descriptor bit 5 of bmAttributes announces remote wake. 0x80 has just
  // the reserved top bit set; 0xA0 would announce it.
  options.device.layout.bmAttributes = 0x80;
  auto& sensor = PlugSensor(options);
  ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
  ASSERT_EQ(sensor.Port()->RemoteWakeSupported, 0);
  POWER_STATE s;
  s.SystemState = PowerSystemSleeping1;
  // The request is sent even though the driver will refuse it, so the call itself returns
  // STATUS_PENDING. No callback is given; the outcome is read from the log.
  ASSERT_EQ(PoRequestPowerIrp(sensor.Pdo(), IRP_MN_WAIT_WAKE, s, nullptr, nullptr, nullptr),
            STATUS_PENDING);
  emu::WaitForIdle();
  auto log = emu::PowerRequestLog();
  ASSERT_FALSE(log.empty());
  // This sensor was plugged without PlugStarted, so the log may hold entries from the start. The
  // last one is the wait-wake.
  EXPECT_EQ(log.back().minorFunction, IRP_MN_WAIT_WAKE);
  EXPECT_EQ(log.back().status, STATUS_NOT_SUPPORTED);
  // Deep queries are fine for a device that cannot wake anything.
  EXPECT_EQ(Query(sensor, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
}

}  // namespace
}  // namespace lifecycle_test
