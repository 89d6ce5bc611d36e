// The emulated bus driver as a function driver sees it: transfers that wait
// for the device, short transfers, aborts, cancels, stalls and resets, and
// the Plug and Play answers of a bus driver.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emu/kernel/scheduler.h"
#include "usb_port_fixture.h"

namespace usb_test {
namespace {

using emu::usb::WireKind;

// One transfer sent down without waiting; its completion is recorded.
struct Transfer {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  std::vector<UCHAR> buffer;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;

  ~Transfer() {
    if (irp != nullptr) IoFreeIrp(irp);
    if (urb != nullptr) ExFreePool(urb);
  }
  static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<Transfer*>(context);
    t->done = true;
    t->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  USBD_STATUS UrbStatus() const { return urb->UrbHeader.Status; }
  ULONG Length() const { return urb->UrbBulkOrInterruptTransfer.TransferBufferLength; }
  std::vector<UCHAR> Received() const { return {buffer.begin(), buffer.begin() + Length()}; }
};

class BusDriver : public UsbPortTest {
 protected:
  void SetUp() override {
    UsbPortTest::SetUp();
    if (HasFatalFailure()) return;
    ConfigureQuietly();
  }
  void TearDown() override {
    // Nothing may stay with the bus when the kernel checks for leaks.
    transfers_.clear();
    UsbPortTest::TearDown();
  }

  Transfer& Send(ULONG kind, ULONG length, std::vector<UCHAR> data = {}, ULONG flags = ~0u) {
    auto t = std::make_unique<Transfer>();
    t->buffer = data.empty() ? std::vector<UCHAR>(length) : data;
    t->urb = BuildTransferUrb(Link(), t->buffer.data(), kind, length);
    if (flags != ~0u) t->urb->UrbBulkOrInterruptTransfer.TransferFlags = flags;
    return Submit(std::move(t));
  }

  Transfer& Submit(std::unique_ptr<Transfer> t) {
    PDEVICE_OBJECT pdo = Bus().Pdo();
    t->irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->urb;
    IoSetCompletionRoutine(t->irp, Transfer::Completed, t.get(), TRUE, TRUE, TRUE);
    IoCallDriver(pdo, t->irp);
    transfers_.push_back(std::move(t));
    return *transfers_.back();
  }

  NTSTATUS PipeRequest(USHORT function, PUSBD_PIPE_INFORMATION pipe) {
    struct _URB_PIPE_REQUEST form{};
    form.Hdr.Length = sizeof(form);
    form.Hdr.Function = function;
    form.PipeHandle = pipe->PipeHandle;
    return SubmitUrbSync(Port(), reinterpret_cast<PURB>(&form));
  }

  std::vector<std::unique_ptr<Transfer>> transfers_;
};

TEST_F(BusDriver, ReadWaitsForDataAndLoopbackReturnsWhatWasSent) {
  Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  EXPECT_FALSE(read.done);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 1u);

  Transfer& write = Send(PIPE_KIND_BULK_OUT, 5, {'h', 'e', 'l', 'l', 'o'});
  emu::WaitForIdle();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(write.Length(), 5u);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.UrbStatus(), USBD_STATUS_SUCCESS);
  EXPECT_EQ(read.Received(), (std::vector<UCHAR>{'h', 'e', 'l', 'l', 'o'}));

  auto bulk = Wire().Events(WireKind::Bulk);
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].endpoint, devices::kBulkOutEndpoint);
  EXPECT_EQ(bulk[1].endpoint, devices::kBulkInEndpoint);
  EXPECT_EQ(bulk[1].data, bulk[0].data);
}

TEST_F(BusDriver, ShortReadIsAnErrorUnlessShortTransfersAreAllowed) {
  const UCHAR bytes[] = {1, 2, 3};
  for (bool shortOk : {true, false}) {
    SCOPED_TRACE(shortOk);
    Sensor().InjectReceived(bytes);
    Transfer& read = Send(PIPE_KIND_BULK_IN, 64, {},
                          USBD_TRANSFER_DIRECTION_IN | (shortOk ? USBD_SHORT_TRANSFER_OK : 0));
    emu::WaitForIdle();
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.Length(), 3u);
    EXPECT_EQ(read.UrbStatus(), shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_EQ(read.status, shortOk ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  }
}

TEST_F(BusDriver, AbortEndsEveryTransferOfThatPipeOnly) {
  Transfer& first = Send(PIPE_KIND_BULK_IN, 64);
  Transfer& second = Send(PIPE_KIND_BULK_IN, 64);
  Transfer& notify = Send(PIPE_KIND_INTERRUPT, 10);
  emu::WaitForIdle();
  EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, &Link()->BulkInPipe), STATUS_SUCCESS);
  emu::WaitForIdle();
  for (Transfer* t : {&first, &second}) {
    ASSERT_TRUE(t->done);
    EXPECT_EQ(t->status, STATUS_CANCELLED);
    EXPECT_EQ(t->UrbStatus(), USBD_STATUS_CANCELED);
    EXPECT_EQ(t->Length(), 0u);
  }
  EXPECT_FALSE(notify.done);
  EXPECT_EQ(Wire().Count(WireKind::Abort), 1u);

  // The notification read still works, and is cancellable on its own.
  Sensor().SendSerialState(devices::kStateDsr | devices::kStateDcd);
  emu::WaitForIdle();
  ASSERT_TRUE(notify.done);
  ASSERT_EQ(notify.Length(), 10u);
  EXPECT_EQ(notify.buffer[1], devices::kSerialStateNotification);
  EXPECT_EQ(notify.buffer[8], devices::kStateDsr | devices::kStateDcd);
  EXPECT_EQ(Wire().Events(WireKind::Interrupt).size(), 1u);

  Transfer& another = Send(PIPE_KIND_INTERRUPT, 10);
  emu::WaitForIdle();
  EXPECT_TRUE(IoCancelIrp(another.irp));
  emu::WaitForIdle();
  ASSERT_TRUE(another.done);
  EXPECT_EQ(another.status, STATUS_CANCELLED);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kNotifyEndpoint), 0u);
}

TEST_F(BusDriver, StalledPipeFailsUntilReset) {
  Sensor().SetEndpointBehaviour(devices::kBulkOutEndpoint, emu::usb::Answer::Stall);
  Transfer& stalled = Send(PIPE_KIND_BULK_OUT, 2, {1, 2});
  emu::WaitForIdle();
  ASSERT_TRUE(stalled.done);
  EXPECT_EQ(stalled.UrbStatus(), USBD_STATUS_STALL_PID);
  EXPECT_EQ(stalled.status, STATUS_UNSUCCESSFUL);

  Transfer& halted = Send(PIPE_KIND_BULK_OUT, 2, {3, 4});
  emu::WaitForIdle();
  ASSERT_TRUE(halted.done);
  EXPECT_EQ(halted.UrbStatus(), USBD_STATUS_ENDPOINT_HALTED);

  EXPECT_EQ(ResetPipe(Port(), &Link()->BulkOutPipe), STATUS_SUCCESS);
  EXPECT_EQ(Wire().Count(WireKind::Reset), 1u);
  Transfer& after = Send(PIPE_KIND_BULK_OUT, 2, {5, 6});
  emu::WaitForIdle();
  ASSERT_TRUE(after.done);
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(Sensor().ReceivedFromHost(), (std::vector<uint8_t>{5, 6}));
}

TEST_F(BusDriver, WriteWaitsWhileTheSensorTakesNothing) {
  Sensor().SetTakingBulkOut(false);
  Transfer& write = Send(PIPE_KIND_BULK_OUT, 3, {7, 8, 9});
  emu::AdvanceClock(50000000);  // five seconds
  EXPECT_FALSE(write.done);
  Sensor().SetTakingBulkOut(true);
  emu::WaitForIdle();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(write.status, STATUS_SUCCESS);
}

TEST_F(BusDriver, RequestsTheBusCannotServeAreRefused) {
  Transfer& tooLong = Send(PIPE_KIND_BULK_IN, 4097);
  emu::WaitForIdle();
  ASSERT_TRUE(tooLong.done);
  EXPECT_EQ(tooLong.UrbStatus(), USBD_STATUS_INVALID_PARAMETER);

  USBD_PIPE_INFORMATION bogus = Link()->BulkInPipe;
  bogus.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0xBAD0));
  EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, &bogus), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Wire().Count(WireKind::Abort), 0u);
}

TEST_F(BusDriver, UnpluggedDeviceEndsEverythingAndRefusesMore) {
  Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  Bus().Unplug();
  emu::WaitForIdle();
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.UrbStatus(), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(read.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(SendGetLineCoding(Port()), STATUS_DEVICE_NOT_CONNECTED);
}

NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// One Plug and Play query to the bus device, sent the way the manager sends it.
NTSTATUS QueryBus(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR* information,
                  void (*fill)(PIO_STACK_LOCATION, void*), void* context) {
  PIRP irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (fill != nullptr) fill(next, context);
  IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
  IoCallDriver(pdo, irp);
  NTSTATUS status = irp->IoStatus.Status;
  if (information != nullptr) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return status;
}

TEST_F(BusDriver, AnswersPlugAndPlayQueriesAsABusDriver) {
  PDEVICE_OBJECT pdo = Bus().Pdo();
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  EXPECT_EQ(QueryBus(pdo, IRP_MN_QUERY_CAPABILITIES, nullptr,
                     [](PIO_STACK_LOCATION s, void* c) {
                       s->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(c);
                     },
                     &caps),
            STATUS_SUCCESS);
  EXPECT_EQ(caps.Removable, 1u);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);

  ULONG_PTR information = 0;
  EXPECT_EQ(QueryBus(pdo, IRP_MN_QUERY_ID, &information,
                     [](PIO_STACK_LOCATION s, void*) { s->Parameters.QueryId.IdType = BusQueryDeviceID; },
                     nullptr),
            STATUS_SUCCESS);
  auto* id = reinterpret_cast<PWSTR>(information);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::u16string(id), u"USB\\VID_7E1A&PID_0C01");
  ExFreePool(id);

  // A query a bus driver does not answer keeps the status it came with.
  EXPECT_EQ(QueryBus(pdo, IRP_MN_QUERY_INTERFACE, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(QueryBus(pdo, IRP_MN_START_DEVICE, nullptr, nullptr, nullptr), STATUS_SUCCESS);
}

}  // namespace
}  // namespace usb_test
