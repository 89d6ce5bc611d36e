// Sending URBs to the lower device: the one-second limit, refusal at
// DISPATCH_LEVEL, transfer URBs, and pipe aborts and resets.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/kernel/fault_injection.h"
#include "emu/kernel/scheduler.h"
#include "usb_port_fixture.h"

namespace usb_test {
namespace {

using emu::usb::WireKind;

// A lower device that answers every request in one scripted way.
class ScriptedLowerDevice {
 public:
  // The first mode finishes the packet inside the dispatch call. The second holds it until it is
  // cancelled, then completes it from a timer DPC.
  enum class Mode { CompleteAtOnce, PendAndCompleteLateOnCancel };

  explicit ScriptedLowerDevice(Mode mode) : mode_(mode) {
    driver_.Type = IO_TYPE_DRIVER;
    driver_.Size = sizeof(DRIVER_OBJECT);
    extension_.DriverObject = &driver_;
    driver_.DriverExtension = &extension_;
    driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, LateCompletion, this);
    // The device extension holds a single pointer back to this object, which is how the static
    // callbacks find their instance.
    EXPECT_EQ(IoCreateDevice(&driver_, sizeof(void*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &device_),
              STATUS_SUCCESS);
    *static_cast<ScriptedLowerDevice**>(device_->DeviceExtension) = this;
    // IoCreateDevice sets this flag, and a device made outside DriverEntry has to clear it itself
    // before others can attach to it.
    device_->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  }
  ~ScriptedLowerDevice() { IoDeleteDevice(device_); }

  PDEVICE_OBJECT Device() const { return device_; }
  int calls = 0;
  // In 100 ns units like the rest of the clock; -1 means that the held packet has not been
  // completed yet.
  int64_t completedAt = -1;

 private:
  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* self = *static_cast<ScriptedLowerDevice**>(device->DeviceExtension);
    ++self->calls;
    if (self->mode_ == Mode::CompleteAtOnce) {
      // A warning status, so the caller's result is visibly this one.
      irp->IoStatus.Status = STATUS_DEVICE_BUSY;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_DEVICE_BUSY;
    }
    // The packet is recorded before the cancel routine is set, because from then on a cancel can
    // start the timer whose DPC reads this field.
    self->pending_ = irp;
    // Marking the packet pending and returning STATUS_PENDING belong together; the I/O manager
    // relies on the two agreeing.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, Cancel);
    return STATUS_PENDING;
  }
  // The cancelled packet comes back half a second after the cancel.
  static VOID NTAPI Cancel(PDEVICE_OBJECT device, PIRP irp) {
    // A cancel routine is entered with the cancel spin lock held and must release it at the IRQL
    // saved in the packet.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = *static_cast<ScriptedLowerDevice**>(device->DeviceExtension);
    LARGE_INTEGER due;
    // A negative due time is relative: 5,000,000 units of 100 ns are half a second from now.
    due.QuadPart = -5000000;
    KeSetTimer(&self->timer_, due, &self->dpc_);
  }
  static VOID NTAPI LateCompletion(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<ScriptedLowerDevice*>(context);
    PIRP irp = self->pending_;
    // The field and the time are settled before IoCompleteRequest, since completion may release
    // the waiting caller and the packet must not be touched afterwards.
    self->pending_ = nullptr;
    self->completedAt = emu::ElapsedTime();
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  Mode mode_;
  DRIVER_EXTENSION extension_{};
  DRIVER_OBJECT driver_{};
  PDEVICE_OBJECT device_ = nullptr;
  KTIMER timer_{};
  KDPC dpc_{};
  PIRP pending_ = nullptr;
};

// Only the pipe-request member of the URB union has storage here, so the pointer from Urb() must
// not be used to reach a larger member.
struct PipeRequestUrb {
  struct _URB_PIPE_REQUEST form{};
  PURB Urb() { return reinterpret_cast<PURB>(&form); }
};

class UrbSubmission : public UsbPortTest {
 protected:
  // A GET_LINE_CODING the driver itself would send.
  NTSTATUS SendGetLineCodingNow() { return SendGetLineCoding(Port()); }
};

TEST_F(UrbSubmission, LowerDriverThatCompletesAtOnceGivesItsOwnStatusWithoutWaiting) {
  ScriptedLowerDevice lower(ScriptedLowerDevice::Mode::CompleteAtOnce);
  Port()->LowerDeviceObject = lower.Device();
  PipeRequestUrb urb;
  int64_t before = emu::ElapsedTime();
  EXPECT_EQ(SubmitUrbSync(Port(), urb.Urb()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(SubmitUrbWait(Port(), urb.Urb()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(lower.calls, 2);
  // Exact equality shows that neither call let any time pass on the emulated clock.
  EXPECT_EQ(emu::ElapsedTime(), before);
}

TEST_F(UrbSubmission, RequestPastOneSecondTimesOutOnlyOnceTheCancelledPacketIsBack) {
  ScriptedLowerDevice lower(ScriptedLowerDevice::Mode::PendAndCompleteLateOnCancel);
  Port()->LowerDeviceObject = lower.Device();
  PipeRequestUrb urb;
  int64_t before = emu::ElapsedTime();
  EXPECT_EQ(SubmitUrbSync(Port(), urb.Urb()), STATUS_IO_TIMEOUT);
  int64_t returned = emu::ElapsedTime();
  // Proves that the cancel reached the lower device and its DPC ran, as completedAt starts at -1.
  ASSERT_GE(lower.completedAt, 0);
  // Returning any earlier would leave the lower driver holding a packet whose sender had already
  // moved on.
  EXPECT_GE(returned, lower.completedAt);
  EXPECT_GE(returned - before, 15000000);  // one second, then half a second for the cancel
}

TEST_F(UrbSubmission, SensorAnsweringLateTimesOutAndLeavesNothingOutstanding) {
  ConfigureQuietly();
  // The answer is due after two seconds, so a return between one and two seconds, as checked
  // below, can only come from the limit.
  Sensor().SetRequestBehaviour(devices::kGetLineCoding, {.delay = 20000000});
  int64_t before = emu::ElapsedTime();
  EXPECT_EQ(SendGetLineCodingNow(), STATUS_IO_TIMEOUT);
  EXPECT_GE(emu::ElapsedTime() - before, 10000000);
  EXPECT_LT(emu::ElapsedTime() - before, 20000000);
  EXPECT_EQ(Bus().OutstandingControlRequests(), 0u);

  // One that never answers at all ends the same way.
  Sensor().SetRequestBehaviour(devices::kGetLineCoding, {.answer = emu::usb::Answer::Nak});
  EXPECT_EQ(SendGetLineCodingNow(), STATUS_IO_TIMEOUT);
  EXPECT_EQ(Bus().OutstandingControlRequests(), 0u);

  // Within the limit the answer arrives, with its data.
  Sensor().SetLineCoding({.dteRate = 57600, .charFormat = 0, .parityType = 2, .dataBits = 7});
  Sensor().SetRequestBehaviour(devices::kGetLineCoding, {.delay = 5000000});
  EXPECT_EQ(SendGetLineCodingNow(), STATUS_SUCCESS);
  EXPECT_EQ(Link()->LineCoding.dwDTERate, 57600u);
  // The line control value is built from the answer: 7 data bits give 0x02, even parity gives 0x18
  // and one stop bit adds nothing, so 0x1A.
  EXPECT_EQ(Link()->Lcr, 0x1A);
}

TEST_F(UrbSubmission, AtDispatchLevelNothingIsSent) {
  ConfigureQuietly();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Waiting for a packet is not allowed at this level, so the request has to be refused before it
  // is sent. The status is kept and checked only after the IRQL is lowered again.
  NTSTATUS status = SendGetLineCodingNow();
  KeLowerIrql(old);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Wire().Events().empty());
}

TEST_F(UrbSubmission, NoPacketMeansInsufficientResourcesAndNothingSent) {
  ConfigureQuietly();
  emu::SetFaultRule({.site = emu::FaultSite::Irp});
  EXPECT_EQ(SendGetLineCodingNow(), STATUS_INSUFFICIENT_RESOURCES);
  // The temporary URB lives until the end of the full expression, so its pointer stays valid
  // throughout the call.
  EXPECT_EQ(SubmitUrbWait(Port(), PipeRequestUrb().Urb()), STATUS_INSUFFICIENT_RESOURCES);
  emu::ClearFaults();
  EXPECT_TRUE(Wire().Events().empty());
}

TEST_F(UrbSubmission, TransferUrbsTakePipeAndDirectionFromTheirKind) {
  ConfigureQuietly();
  PUSB_LINK link = Link();
  UCHAR buffer[64];
  // Flag 1 is the IN direction and flag 2 accepts short transfers, so both IN pipes expect 3 and
  // the OUT pipe expects 2.
  struct Case {
    ULONG kind;
    USBD_PIPE_HANDLE pipe;
    ULONG flags;
  } cases[] = {
      {PIPE_KIND_INTERRUPT, link->InterruptPipe.PipeHandle, 3},
      {PIPE_KIND_BULK_IN, link->BulkInPipe.PipeHandle, 3},
      {PIPE_KIND_BULK_OUT, link->BulkOutPipe.PipeHandle, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PURB urb = BuildTransferUrb(link, buffer, c.kind, 40);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(urb->UrbHeader.Length, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.PipeHandle, c.pipe);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferFlags, c.flags);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 40u);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBuffer, buffer);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferMDL, nullptr);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.UrbLink, nullptr);
    // The URB comes from pool and belongs to the caller, who frees it.
    ExFreePool(urb);
  }
  // A kind outside the three above gives no URB. The failed allocation below gives the same null,
  // so callers cannot tell the two apart.
  EXPECT_EQ(BuildTransferUrb(link, buffer, 3, 40), nullptr);
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .tag = kComx});
  EXPECT_EQ(BuildTransferUrb(link, buffer, PIPE_KIND_BULK_IN, 40), nullptr);
  emu::ClearFaults();
}

TEST_F(UrbSubmission, AbortIsFollowedByResetOnlyOnVersion51) {
  ConfigureQuietly();
  struct Case {
    ULONG version;
    std::vector<WireKind> wire;
  } cases[] = {{50, {WireKind::Abort}}, {0, {WireKind::Abort}}, {51, {WireKind::Abort, WireKind::Reset}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    OsVersion = c.version;
    // Each case must count only its own traffic, so what the previous version put on the wire is
    // dropped.
    Wire().Clear();
    EXPECT_EQ(AbortPipe(Port(), &Link()->BulkInPipe), STATUS_SUCCESS);
    std::vector<WireKind> seen;
    size_t haltClears = 0;
    for (auto& e : Wire().Events()) {
      if (e.kind == WireKind::Control) {
        // Request 0x01 is CLEAR_FEATURE, with the endpoint address in wIndex. Control traffic is
        // counted here and kept out of the sequence compared below.
        haltClears += e.setup.bRequest == 0x01 && e.setup.wIndex == devices::kBulkInEndpoint;
        continue;
      }
      seen.push_back(e.kind);
      EXPECT_EQ(e.endpoint, devices::kBulkInEndpoint);
      // The reset also starts the device's data toggle again (its
      // CLEAR_FEATURE(ENDPOINT_HALT)), not the host's alone.
      if (e.kind == WireKind::Reset) {
        EXPECT_EQ(e.function, URB_FUNCTION_RESET_PIPE);
      }
    }
    EXPECT_EQ(seen, c.wire);
    EXPECT_EQ(haltClears, c.version == 51 ? 1u : 0u);
  }
}

TEST_F(UrbSubmission, PipeRequestsWithoutMemorySendNothing) {
  ConfigureQuietly();
  // On this version an abort would go on to a reset, so the empty wire shows that a failed abort
  // sends neither.
  OsVersion = 51;
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .tag = kComx});
  EXPECT_EQ(AbortPipe(Port(), &Link()->BulkInPipe), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ResetPipe(Port(), &Link()->BulkInPipe), STATUS_INSUFFICIENT_RESOURCES);
  emu::ClearFaults();
  EXPECT_TRUE(Wire().Events().empty());
  // On 5.1 the reset's status is what the caller of an abort sees.
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .nth = 2, .tag = kComx});
  // The first allocation succeeds and the second fails, so the abort goes out, the reset does not,
  // and the caller still gets the failure.
  EXPECT_EQ(AbortPipe(Port(), &Link()->BulkInPipe), STATUS_INSUFFICIENT_RESOURCES);
  emu::ClearFaults();
  EXPECT_EQ(Wire().Count(WireKind::Abort), 1u);
  EXPECT_EQ(Wire().Count(WireKind::Reset), 0u);
}

}  // namespace
}  // namespace usb_test
