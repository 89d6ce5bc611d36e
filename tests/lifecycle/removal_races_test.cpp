// Removal against what the USB side still has running: every transfer of the
// port ends before its link is freed, whatever the port went through before
// (started, stop pending, surprise-removed, open or closed), with the device
// still on the bus or gone, and under traffic; and the removal that follows a
// surprise removal waits for the last handle to close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/lifecycle/lifecycle.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/scheduler.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"
#include "usb/usb_transport.h"

namespace lifecycle_test {
namespace {

constexpr int64_t kMillisecond = 10000;

class RemovalRaces : public emu_test::MachineTest {
 protected:
  emu_test::PluggedSensor& PlugStarted(const std::string& serial, bool loopback = false) {
    emu_test::SensorOptions options;
    options.serial = serial;
    options.loopback = loopback;
    auto& sensor = PlugSensor(options);
    EXPECT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    return sensor;
  }
  static NTSTATUS Send(emu_test::PluggedSensor& sensor, UCHAR minor) {
    NTSTATUS status = emu::SendPnpRequest(sensor.Pdo(), minor).status;
    emu::WaitForIdle();
    return status;
  }
  static size_t Outstanding(const emu_test::PluggedSensor& sensor) {
    return sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint) +
           sensor.bus->OutstandingTransfers(devices::kBulkInEndpoint) +
           sensor.bus->OutstandingTransfers(devices::kBulkOutEndpoint);
  }
  emu::DeviceFile OpenByDeviceName(emu_test::PluggedSensor& sensor) {
    std::u16string name(sensor.Port()->DeviceName.Buffer,
                        sensor.Port()->DeviceName.Length / sizeof(WCHAR));
    auto opened = OpenPort(name);
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    return std::move(opened.file);
  }
};

// The sequences a port can meet its removal by, with the sensor still on the
// bus: nothing ends its transfers but the driver's own aborts.
enum class Before { OpenThenSurprise, ClosedThenSurprise, StopPendingThenSurprise,
                    StopPending, OpenRemovedDirectly };

TEST_F(RemovalRaces, EveryTransferEndsBeforeTheLinkGoesWhateverCameBefore) {
  const Before cases[] = {Before::OpenThenSurprise, Before::ClosedThenSurprise,
                          Before::StopPendingThenSurprise, Before::StopPending,
                          Before::OpenRemovedDirectly};
  int round = 0;
  for (Before before : cases) {
    SCOPED_TRACE(static_cast<int>(before));
    auto& sensor = PlugStarted("RACE" + std::to_string(round++));
    PDEVICE_OBJECT device = sensor.PortDevice();
    ASSERT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
    emu::DeviceFile file;
    bool open = before == Before::OpenThenSurprise || before == Before::OpenRemovedDirectly;
    if (open) {
      file = OpenByDeviceName(sensor);
      ASSERT_EQ(sensor.bus->OutstandingTransfers(devices::kBulkInEndpoint), 1u);
    }
    if (before == Before::StopPendingThenSurprise || before == Before::StopPending) {
      ASSERT_EQ(Send(sensor, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
      ASSERT_EQ(sensor.Port()->PnpState, PNP_STATE_STOP_PENDING);
    }
    if (before != Before::StopPending && before != Before::OpenRemovedDirectly) {
      EXPECT_EQ(Send(sensor, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
      EXPECT_EQ(Outstanding(sensor), 0u) << "a transfer outlived the surprise removal";
      if (open) {
        auto closed = file.Close();
        EXPECT_EQ(closed.close, STATUS_SUCCESS);
      }
    }
    EXPECT_EQ(Send(sensor, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    sensor.removed = true;
    EXPECT_FALSE(emu::IsDeviceObjectLive(device));
    if (before == Before::OpenRemovedDirectly) {
      // The handle outlived the device: its close is still answered.
      auto closed = file.Close();
      EXPECT_EQ(closed.close, STATUS_SUCCESS);
    }
    EXPECT_EQ(DeviceCount, 0);
    emu::WaitForIdle();
  }
}

TEST_F(RemovalRaces, ARemovalHeldBackByAnOpenHandleComesWithTheLastClose) {
  auto& sensor = PlugStarted("HELD");
  PDEVICE_OBJECT device = sensor.PortDevice();
  emu::DeviceFile file = OpenByDeviceName(sensor);
  sensor.bus->Unplug();
  EXPECT_EQ(emu::SurpriseRemoveDevice(sensor.Pdo()), STATUS_SUCCESS);
  emu::WaitForIdle();
  // Surprise-removed but not removed: the handle still reaches the driver.
  EXPECT_TRUE(emu::IsDeviceObjectLive(device));
  EXPECT_EQ(DeviceCount, 1);
  std::vector<uint8_t> buffer(4);
  EXPECT_EQ(file.Read(buffer).status, STATUS_DELETE_PENDING);

  auto closed = file.Close();
  EXPECT_EQ(closed.cleanup, STATUS_SUCCESS);
  EXPECT_EQ(closed.close, STATUS_SUCCESS);
  emu::WaitForIdle();
  sensor.removed = true;
  EXPECT_FALSE(emu::IsDeviceObjectLive(device));
  EXPECT_EQ(DeviceCount, 0);
}

// Removal while data streams both ways: the bulk read completes and is posted
// again on other threads as the removal runs. Nothing may complete into, or
// run on, a link already freed (the sanitizer builds see it), and nothing is
// left behind.
TEST_F(RemovalRaces, RemovalUnderTrafficLeavesNothingRunning) {
  std::vector<uint8_t> data(20000, 0x5A);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    bool unplugged = round % 2 == 0;
    auto& sensor = PlugStarted("FLOW" + std::to_string(round), true);
    PDEVICE_OBJECT device = sensor.PortDevice();
    emu::DeviceFile file = OpenByDeviceName(sensor);
    std::vector<uint8_t> readBuffer(4096);
    emu::PendingIo write = file.WriteAsync(data);
    emu::PendingIo read = file.ReadAsync(readBuffer);
    for (int step = 0; step < round % 4; ++step) emu::AdvanceClock(kMillisecond);

    if (unplugged) {
      sensor.bus->Unplug();
      EXPECT_EQ(emu::SurpriseRemoveDevice(sensor.Pdo()), STATUS_SUCCESS);
    } else {
      // The device is still there (it failed): only the driver's aborts end
      // its transfers.
      EXPECT_EQ(emu::SendPnpRequest(sensor.Pdo(), IRP_MN_SURPRISE_REMOVAL).status,
                STATUS_SUCCESS);
    }
    ASSERT_TRUE(write.WaitFor(5000 * kMillisecond).has_value());
    ASSERT_TRUE(read.WaitFor(5000 * kMillisecond).has_value());
    EXPECT_EQ(Outstanding(sensor), 0u);
    file.Close();
    emu::WaitForIdle();
    if (!unplugged) {
      EXPECT_EQ(Send(sensor, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    }
    sensor.removed = true;
    EXPECT_FALSE(emu::IsDeviceObjectLive(device));
  }
  EXPECT_EQ(DeviceCount, 0);
}

// What the other thread of the next test does: the last close (unless the
// port is removed while open) and the removal.
struct Teardown {
  emu::DeviceFile* file = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  bool closeFirst = false;
  NTSTATUS removal = STATUS_PENDING;
  KEVENT done;
};

VOID NTAPI CloseAndRemove(PVOID context) {
  auto* teardown = static_cast<Teardown*>(context);
  if (teardown->closeFirst) teardown->file->Close();
  teardown->removal = emu::SendPnpRequest(teardown->pdo, IRP_MN_REMOVE_DEVICE).status;
  KeSetEvent(&teardown->done, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// A deferred routine of the link that has already left its queue on the other
// processor when the port goes: neither the stop nor the removal can take it
// back, so the link and the port record must stay until it has returned,
// whether the port was closed first or is removed while open.
TEST_F(RemovalRaces, TheLinkOutlivesItsTimerRoutinesRunningOnTheOtherProcessor) {
  ASSERT_GE(emu::ProcessorCount(), 2);
  struct LateRoutine {
    const char* name;
    PKDEFERRED_ROUTINE routine;
    PKDPC (*dpc)(PUSB_LINK);
    bool abortRead;  // its timer is armed by a bulk read cancelled while the port runs
  };
  const LateRoutine routines[] = {
      {"transmit poll", TxTimerDpcRoutine, [](PUSB_LINK link) { return &link->TxTimerDpc; }, false},
      {"read restart", ReadRestartDpcRoutine,
       [](PUSB_LINK link) { return &link->ReadRestartDpc; }, true},
  };
  int round = 0;
  for (const LateRoutine& late : routines) {
    for (bool closeFirst : {true, false}) {
      SCOPED_TRACE(std::string(late.name) + (closeFirst ? ", closed first" : ", removed while open"));
      auto& sensor = PlugStarted("LATE" + std::to_string(round++));
      PDEVICE_OBJECT device = sensor.PortDevice();
      emu::DeviceFile file = OpenByDeviceName(sensor);
      PPORT_RECORD port = sensor.Port();
      // Timer routines run on processor 0, which also completes the bus's
      // transfers the teardown waits for: the one held runs on processor 1.
      KeSetTargetProcessorDpc(late.dpc(port->UsbLink), 1);
      emu::DpcHold hold(late.routine);
      if (late.abortRead) {
        ASSERT_EQ(AbortPipe(port, &port->UsbLink->BulkInPipe), STATUS_SUCCESS);
      }
      // The 3 ms timer runs at the first clock tick at or after its due time.
      emu::AdvanceClock(10 * kMillisecond + emu::TimerResolution());
      ASSERT_TRUE(hold.Held());

      Teardown teardown;
      teardown.file = &file;
      teardown.pdo = sensor.Pdo();
      teardown.closeFirst = closeFirst;
      KeInitializeEvent(&teardown.done, NotificationEvent, FALSE);
      HANDLE thread = nullptr;
      ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                     CloseAndRemove, &teardown),
                STATUS_SUCCESS);
      emu::AdvanceClock(50 * kMillisecond);
      EXPECT_EQ(KeReadStateEvent(&teardown.done), 0)
          << "the port was removed with its routine still to run";
      EXPECT_TRUE(emu::IsDeviceObjectLive(device));
      hold.Release();
      KeWaitForSingleObject(&teardown.done, Executive, KernelMode, FALSE, nullptr);
      ZwClose(thread);
      emu::WaitForIdle();
      sensor.removed = true;
      EXPECT_EQ(teardown.removal, STATUS_SUCCESS);
      EXPECT_FALSE(emu::IsDeviceObjectLive(device));
      if (!closeFirst) {
        EXPECT_EQ(file.Close().close, STATUS_SUCCESS);
      }
    }
  }
  EXPECT_EQ(DeviceCount, 0);
}

}  // namespace
}  // namespace lifecycle_test
