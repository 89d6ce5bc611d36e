// Plug and Play through the real path: vetoed and granted queries, requests
// parked around a stop, stop and restart, surprise removal and removal, the
// capability and resource answers, and requests the driver only passes on.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/lifecycle/lifecycle.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/power_manager.h"
#include "emu/kernel/scheduler.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"

namespace lifecycle_test {
namespace {

// A device power request asked for without waiting, as a driver asks.
struct AskedPower {
  // Counts callbacks instead of flagging one, so comparing it with 1 also catches a request that
  // is completed twice.
  std::atomic<int> done{0};
  std::atomic<NTSTATUS> status{STATUS_PENDING};

  // The status is stored before the counter goes up, so whoever sees done at 1 also sees the final
  // status and no longer STATUS_PENDING.
  static VOID NTAPI Callback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                             PIO_STATUS_BLOCK ioStatus) {
    auto* self = static_cast<AskedPower*>(context);
    self->status = ioStatus->Status;
    ++self->done;
  }
  // The object passes itself as the callback context, so it has to outlive the request.
  // STATUS_PENDING means the request was sent and the callback will report its outcome; any other
  // status means there is nothing to wait for.
  NTSTATUS Ask(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, s, Callback, this, nullptr);
  }
};

class PnpTest : public emu_test::MachineTest {
 protected:
  // The port name is written through the prepare hook during the arrival, so the driver finds COM7
  // when it looks for a name. The tests open and look up the port by that number.
  emu_test::PluggedSensor& PlugStarted() {
    emu_test::SensorOptions options;
    options.prepare = [](const std::u16string& key) { SetText(key, u"PortName", u"COM7"); };
    auto& sensor = PlugSensor(options);
    EXPECT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    return sensor;
  }
  // The returned status is the request's own. The wait afterwards lets work the request set off,
  // such as parked requests being handed back, finish before the caller looks at the port.
  static NTSTATUS Send(emu_test::PluggedSensor& sensor, UCHAR minor) {
    NTSTATUS status = emu::SendPnpRequest(sensor.Pdo(), minor).status;
    emu::WaitForIdle();
    return status;
  }
  // Completions the bus driver made for Plug and Play requests of this minor function.
  static size_t BusCompletions(const emu_test::PluggedSensor& sensor, UCHAR minor) {
    size_t n = 0;
    for (const auto& record : emu::CompletionLog()) {
      // Matching on the physical device object separates a request that went down to the bus from
      // one the driver completed itself: a vetoed query adds nothing here, a granted one adds 1.
      if (record.device == sensor.Pdo() && record.majorFunction == IRP_MJ_PNP &&
          record.minorFunction == minor) {
        ++n;
      }
    }
    return n;
  }
  // Exchanging 0 for 0 changes nothing, so this is an atomic read. A started, idle port counts 2,
  // one for the device and one for the outstanding notification read; it drops to 1 while that
  // read is stopped.
  static LONG Pending(PPORT_RECORD port) {
    return InterlockedCompareExchange(&port->PendingRequests, 0, 0);
  }
};

TEST_F(PnpTest, QueryRemoveIsVetoedWhileOpenAndGrantedAfterClose) {
  auto& sensor = PlugStarted();
  auto opened = OpenPort(u"\\DosDevices\\COM7");
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  EXPECT_EQ(Send(sensor, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(BusCompletions(sensor, IRP_MN_QUERY_REMOVE_DEVICE), 0u);
  // The open handle vetoes a stop as well as a removal. The two checks after it make sure a
  // refused query leaves neither a pending state nor a block reason behind, since no cancel
  // request follows here to undo them.
  EXPECT_EQ(Send(sensor, IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(sensor.Port()->IoBlockReasons, 0u);

  opened.file.Close();
  emu::WaitForIdle();
  EXPECT_EQ(Send(sensor, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  // The log still covers the whole test, so exactly 1 also confirms that the earlier, vetoed query
  // did not reach the bus.
  EXPECT_EQ(BusCompletions(sensor, IRP_MN_QUERY_REMOVE_DEVICE), 1u);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_REMOVE_PENDING);
  // A cancelled removal leaves the port as it was.
  EXPECT_EQ(Send(sensor, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(sensor.Port()->IoBlockReasons, 0u);
}

TEST_F(PnpTest, PowerRequestParkedBetweenQueryStopAndStopComesBackAtTheRestart) {
  auto& sensor = PlugStarted();
  // Query and stop are sent as separate requests to hold the port in the window between them,
  // where new requests are parked.
  ASSERT_EQ(Send(sensor, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STOP_PENDING);

  AskedPower asked, later;
  // The order matters: D2 is asked for first and D1 second, so the final state shows whether they
  // were carried out in that order.
  ASSERT_EQ(asked.Ask(sensor.Pdo(), PowerDeviceD2), STATUS_PENDING);
  ASSERT_EQ(later.Ask(sensor.Pdo(), PowerDeviceD1), STATUS_PENDING);
  emu::WaitForIdle();
  EXPECT_EQ(asked.done, 0);
  // No open gets in while the stop is pending.
  EXPECT_EQ(OpenPort(u"\\DosDevices\\COM7").status, STATUS_INSUFFICIENT_RESOURCES);

  // The stop does not wait for the parked request.
  EXPECT_EQ(Send(sensor, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STOPPED);
  EXPECT_EQ(asked.done, 0);

  // Emptied so that the two entries counted after the restart are just the two parked requests.
  emu::TakePowerRequestLog();
  ASSERT_EQ(emu::StartDevice(sensor.Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(asked.done, 1);
  EXPECT_EQ(asked.status, STATUS_SUCCESS);
  EXPECT_EQ(later.done, 1);
  EXPECT_EQ(later.status, STATUS_SUCCESS);
  // The later request is the one the device ends in, and in low power the
  // notification read the start posted is stopped.
  EXPECT_EQ(emu::PowerRequestLog().size(), 2u);
  // D2 was carried out first and D1 after it. Ending in D2 would mean the parked requests came
  // back in the wrong order.
  EXPECT_EQ(sensor.Port()->DevicePowerState, PowerDeviceD1);
  EXPECT_EQ(emu::ReportedPowerState(sensor.PortDevice(), DevicePowerState)->DeviceState,
            PowerDeviceD1);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 0u);
  EXPECT_EQ(Pending(sensor.Port()), 1);  // the device alone

  // Back in D0 the port has exactly one notification read again.
  AskedPower up;
  // The return to D0 posts the notification read again, which takes the pending count from 1 back
  // to 2.
  ASSERT_EQ(up.Ask(sensor.Pdo(), PowerDeviceD0), STATUS_PENDING);
  emu::WaitForIdle();
  EXPECT_EQ(up.done, 1);
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  EXPECT_EQ(Pending(sensor.Port()), 2);
}

// A power request parked across a query-stop and cancelled there (a surprise
// removal ends what is parked) still lets the next power request through.
TEST_F(PnpTest, ACancelledParkedPowerRequestStartsTheNextOne) {
  auto& sensor = PlugStarted();
  ASSERT_EQ(Send(sensor, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  AskedPower parked, next;
  ASSERT_EQ(parked.Ask(sensor.Pdo(), PowerDeviceD2), STATUS_PENDING);
  emu::WaitForIdle();
  EXPECT_EQ(parked.done, 0);
  ASSERT_EQ(next.Ask(sensor.Pdo(), PowerDeviceD1), STATUS_PENDING);
  emu::WaitForIdle();
  EXPECT_EQ(next.done, 0);  // held behind the parked one

  // The removal comes straight out of the stop-pending state, with neither a stop nor a cancel in
  // between to release the parked request.
  EXPECT_EQ(Send(sensor, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_EQ(parked.done, 1);
  EXPECT_EQ(parked.status, STATUS_CANCELLED);
  // Only the arrival of the callback is checked, not its status: what matters is that the request
  // was not left waiting behind the cancelled one.
  EXPECT_EQ(next.done, 1);
  // The power manager holds back the next power request for a device until the driver says it is
  // ready for it. A cancelled request needs that call too, or whatever is queued behind it stays
  // there.
  for (const auto& record : emu::PowerRequestLog()) EXPECT_GE(record.startNextCalls, 1);
  EXPECT_EQ(emu::OutstandingPowerRequests(), 0u);
  EXPECT_EQ(Send(sensor, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

TEST_F(PnpTest, CancelledStopHandsParkedRequestsBack) {
  auto& sensor = PlugStarted();
  ASSERT_EQ(Send(sensor, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  AskedPower asked;
  ASSERT_EQ(asked.Ask(sensor.Pdo(), PowerDeviceD2), STATUS_PENDING);
  emu::WaitForIdle();
  EXPECT_EQ(asked.done, 0);
  // Cancelling the stop releases the parked request without a restart, and the idle wait in Send
  // lets it finish before the next check.
  EXPECT_EQ(Send(sensor, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(asked.done, 1);
  EXPECT_EQ(asked.status, STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(sensor.Port()->IoBlockReasons, 0u);
}

TEST_F(PnpTest, StopAbortsTheNotificationReadAndTheRestartDoesNotPublishAgain) {
  auto& sensor = PlugStarted();
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  ASSERT_EQ(emu::StopDevice(sensor.Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STOPPED);
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 0u);
  size_t aborts = 0;
  for (const auto& event : sensor.bus->Wire().Events(emu::usb::WireKind::Abort)) {
    // Other pipes may be aborted by a stop as well, so only the notification endpoint counts
    // towards the single abort expected.
    if (event.endpoint == devices::kNotifyEndpoint) ++aborts;
  }
  EXPECT_EQ(aborts, 1u);

  ASSERT_EQ(emu::StartDevice(sensor.Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STARTED);
  // Compared as a whole value, so a flag left over from the stop would fail here even with the
  // started flag set.
  EXPECT_EQ(sensor.Port()->PnpFlags, PNP_FLAG_STARTED);
  EXPECT_EQ(emu::SymbolicLinkTarget(u"\\DosDevices\\COM7"), u"\\Device\\TIV_USB0");
  EXPECT_EQ(TextValue(kSerialComm, u"\\Device\\TIV_USB0"), u"COM7");
  EXPECT_EQ(sensor.bus->OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  // A successful open shows that the restart also lifted the block which the stop had put on new
  // requests.
  auto opened = OpenPort(u"\\DosDevices\\COM7");
  EXPECT_EQ(opened.status, STATUS_SUCCESS);
  opened.file.Close();
}

TEST_F(PnpTest, SurpriseRemovalUnpublishesAndRemovalDeletes) {
  auto& sensor = PlugStarted();
  // Kept because the pointer is needed after the removal, where it serves as a value to look up
  // and is not dereferenced.
  PDEVICE_OBJECT device = sensor.PortDevice();
  sensor.bus->Unplug();
  EXPECT_EQ(Send(sensor, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_FALSE(emu::SymbolicLinkTarget(u"\\DosDevices\\COM7").has_value());
  EXPECT_FALSE(TextValue(kSerialComm, u"\\Device\\TIV_USB0").has_value());
  // Surprise removal takes back the names but leaves the device object and the device count alone;
  // both go with the remove request.
  EXPECT_TRUE(emu::IsDeviceObjectLive(device));
  EXPECT_EQ(DeviceCount, 1);
  // The device keeps its own count, so the removal still waits for what is inside.
  EXPECT_EQ(Pending(sensor.Port()), 1);
  // The COM link is already gone, so the open uses the device name. The status differs from the
  // STATUS_INSUFFICIENT_RESOURCES an open gets while a stop is pending.
  EXPECT_EQ(OpenPort(u"\\Device\\TIV_USB0").status, STATUS_DELETE_PENDING);

  EXPECT_EQ(Send(sensor, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  sensor.removed = true;
  EXPECT_FALSE(emu::IsDeviceObjectLive(device));
  EXPECT_EQ(DeviceCount, 0);
  // The removed port had index 0, the highest in use, so the next index falls back from 1 to 0.
  EXPECT_EQ(NextDeviceIndex, 0);
}

TEST_F(PnpTest, SurpriseRemovalEndsEveryOutstandingRequestAndTheCloseSucceeds) {
  auto& sensor = PlugStarted();
  // With the device refusing bulk data, the write below cannot drain and stays outstanding until
  // the removal.
  sensor.device->SetTakingBulkOut(false);
  auto opened = OpenPort(u"\\DosDevices\\COM7");
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  emu::DeviceFile& file = opened.file;
  ULONG mask = SERIAL_EV_RXCHAR;
  // The mask has to be set before the wait, because a wait with an empty mask fails at once. No
  // character arrives in this test, so the wait stays pending.
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, emu::BytesOf(mask)).status, STATUS_SUCCESS);

  std::vector<uint8_t> readBuffer(16);
  // Three times the ring size, so the write cannot complete merely by being copied into the ring.
  std::vector<uint8_t> writeData(3 * TX_RING_SIZE, 0x55);
  ULONG events = 0;
  emu::PendingIo read = file.ReadAsync(readBuffer);
  emu::PendingIo write = file.WriteAsync(writeData);
  emu::PendingIo wait = file.DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {},
                                                emu::WritableBytesOf(events));
  emu::WaitForIdle();
  // An empty result means still pending. Without these three checks, a request that had failed
  // early would look as if the removal had ended it.
  ASSERT_FALSE(read.WaitFor(0).has_value());
  ASSERT_FALSE(write.WaitFor(0).has_value());
  ASSERT_FALSE(wait.WaitFor(0).has_value());

  sensor.bus->Unplug();
  EXPECT_EQ(Send(sensor, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  for (emu::PendingIo* io : {&read, &write, &wait}) {
    auto result = io->WaitFor(0);
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->status, STATUS_SUCCESS);
  }
  // The handle outlives the hardware, and cleanup and close must both still succeed. The remove
  // request is sent after that, with nothing left open.
  auto closed = file.Close();
  EXPECT_EQ(closed.cleanup, STATUS_SUCCESS);
  EXPECT_EQ(closed.close, STATUS_SUCCESS);
  emu::WaitForIdle();
  EXPECT_EQ(Send(sensor, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  sensor.removed = true;
}

TEST_F(PnpTest, CapabilitiesAlwaysAllowRemovalAndKeepThePowerMap) {
  auto& sensor = PlugStarted();
  const DEVICE_CAPABILITIES& caps = sensor.arrival.capabilities;
  EXPECT_EQ(caps.Removable, 1u);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);  // the bus did not say so
  PPORT_RECORD port = sensor.Port();
  EXPECT_EQ(port->DeviceStateMap[PowerSystemUnspecified], PowerDeviceUnspecified);
  EXPECT_EQ(port->DeviceStateMap[PowerSystemWorking], PowerDeviceD0);
  // The working and unspecified entries are checked by themselves above; from the first sleep
  // state to shutdown the port's map must equal what the capabilities answer reported.
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) {
    EXPECT_EQ(port->DeviceStateMap[s], caps.DeviceState[s]) << s;
  }
  EXPECT_EQ(port->DeviceWake, PowerDeviceD2);
  EXPECT_EQ(port->SystemWake, PowerSystemSleeping3);
}

TEST_F(PnpTest, ResourceRequirementsComeBackAsTheRequestCarriedThem) {
  auto& sensor = PlugStarted();
  // Its contents do not matter: the test compares the address that comes back with the one put
  // into the request.
  IO_RESOURCE_REQUIREMENTS_LIST own{};
  auto answer = emu::SendPnpRequest(sensor.Pdo(), IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                    [&own](PIO_STACK_LOCATION stack) {
                                      stack->Parameters.FilterResourceRequirements
                                          .IoResourceRequirementList = &own;
                                    });
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.information, reinterpret_cast<ULONG_PTR>(&own));

  // The same request without a list: the status stays STATUS_NOT_SUPPORTED and there is no pointer
  // to hand back.
  answer = emu::SendPnpRequest(sensor.Pdo(), IRP_MN_FILTER_RESOURCE_REQUIREMENTS);
  EXPECT_EQ(answer.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(answer.information, 0u);
}

TEST_F(PnpTest, OtherRequestsReachTheBusUntouched) {
  auto& sensor = PlugStarted();
  auto answer = emu::SendPnpRequest(sensor.Pdo(), IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION stack) {
    stack->Parameters.QueryId.IdType = BusQueryInstanceID;
  });
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  auto* text = reinterpret_cast<PWSTR>(answer.information);
  EXPECT_EQ(std::u16string(text), u"ORV0000001");
  // The ID string is pool memory that belongs to whoever asked, so it is freed here, after the
  // comparison has made its own copy.
  ExFreePool(text);

  answer = emu::SendPnpRequest(sensor.Pdo(), IRP_MN_QUERY_DEVICE_RELATIONS,
                               [](PIO_STACK_LOCATION stack) {
                                 stack->Parameters.QueryDeviceRelations.Type = BusRelations;
                               });
  EXPECT_EQ(answer.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(BusCompletions(sensor, IRP_MN_QUERY_DEVICE_RELATIONS), 1u);
  // Still the device and its notification read: the requests passed on have given back whatever
  // they counted.
  EXPECT_EQ(Pending(sensor.Port()), 2);
}

// A flush being dispatched keeps other requests out of the write queue; a
// Plug and Play request has nothing to do with that queue and must still
// reach the bus driver, or a removal arriving in that window is lost.
TEST_F(PnpTest, PlugAndPlayRequestsGetThroughWhileAFlushIsDispatched) {
  auto& sensor = PlugStarted();
  PPORT_RECORD port = sensor.Port();
  // Set by hand, with no flush running, to hold open a window that is otherwise very short. It is
  // cleared again before the test ends.
  port->FlushInProgress = 1;
  EXPECT_EQ(Send(sensor, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(BusCompletions(sensor, IRP_MN_QUERY_REMOVE_DEVICE), 1u);
  EXPECT_EQ(port->PnpState, PNP_STATE_REMOVE_PENDING);
  EXPECT_EQ(Send(sensor, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(BusCompletions(sensor, IRP_MN_CANCEL_REMOVE_DEVICE), 1u);
  port->FlushInProgress = 0;
  EXPECT_EQ(port->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(Pending(port), 2);
}

}  // namespace
}  // namespace lifecycle_test
