// The USB link record: what a new one holds, creation without memory, and
// stopping the USB side of a port.
#include <gtest/gtest.h>

#include "emu/kernel/fault_injection.h"
#include "emu/kernel/scheduler.h"
#include "datapath/receive_path.h"
#include "usb_port_fixture.h"

namespace usb_test {
namespace {

class UsbLink : public UsbPortTest {};

TEST_F(UsbLink, NewLinkLooksLikeAnIdleUart) {
  PUSB_LINK link = Link();
  EXPECT_EQ(link->Lsr, 0x60);
  EXPECT_EQ(link->Lcr, 0x03);
  EXPECT_EQ(link->Msr, 0x00);
  EXPECT_EQ(link->Mcr, 0x00);
  EXPECT_EQ(link->Iir, 0xE1);
  EXPECT_EQ(link->PendingInterrupts, 0);
  EXPECT_EQ(link->ControlLineState, 0);
  // The line coding says what Lcr says.
  EXPECT_EQ(link->LineCoding.dwDTERate, 9600u);
  EXPECT_EQ(link->LineCoding.bDataBits, 8);
  EXPECT_EQ(link->LineCoding.bParityType, 0);
  EXPECT_EQ(link->LineCoding.bCharFormat, 0);
  EXPECT_EQ(link->Stopped, 1);
  EXPECT_EQ(link->RxRing.Size, RX_RING_SIZE);
  EXPECT_EQ(link->TxRing.Size, TX_RING_SIZE);
  EXPECT_EQ(link->RxRing.Count, 0u);
  EXPECT_EQ(link->InterruptPipe.PipeHandle, nullptr);
  // The record and both rings come from the driver's tagged pool.
  EXPECT_EQ(emu::PoolBlocksInUse(kComx), 3u);
  EXPECT_EQ(emu::PoolBytesInUse(kComx), sizeof(USB_LINK) + RX_RING_SIZE + TX_RING_SIZE);
}

TEST_F(UsbLink, CreationWithoutMemoryLeavesNothingBehind) {
  UsbLinkFree(Device());
  ASSERT_EQ(emu::PoolBlocksInUse(kComx), 0u);
  for (uint64_t failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    emu::SetFaultRule({.site = emu::FaultSite::Pool, .nth = failing, .tag = kComx});
    EXPECT_EQ(UsbLinkCreate(Device()), STATUS_INSUFFICIENT_RESOURCES);
    emu::ClearFaults();
    EXPECT_EQ(Port()->UsbLink, nullptr);
    EXPECT_EQ(emu::PoolBlocksInUse(kComx), 0u);
  }
  ASSERT_EQ(UsbLinkCreate(Device()), STATUS_SUCCESS);
}

// Stands in for the interrupt emulation and transmit threads: each ends when
// told to, the way the real ones do.
struct StandInThread {
  PKEVENT stop;
  PKEVENT exited;
  PUSB_LINK link = nullptr;
  PPORT_RECORD port = nullptr;
  bool sendsLateTransfer = false;  // starts a bulk-OUT transfer once stop has looked
};

VOID NTAPI StandInRoutine(PVOID context) {
  auto* t = static_cast<StandInThread*>(context);
  KeWaitForSingleObject(t->stop, Executive, KernelMode, FALSE, nullptr);
  if (t->sendsLateTransfer) {
    static UCHAR chunk[16] = {1, 2, 3};
    PURB urb = BuildTransferUrb(t->link, chunk, PIPE_KIND_BULK_OUT, sizeof(chunk));
    t->link->TxBusy = 1;
    SubmitUrbWait(t->port, urb);
    t->link->TxBusy = 0;
    ExFreePool(urb);
  }
  KeSetEvent(t->exited, 1, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void StartStandIn(StandInThread* t) {
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 StandInRoutine, t),
            STATUS_SUCCESS);
  ZwClose(handle);
}

TEST_F(UsbLink, StopEndsBothThreadsOnceAndAbortsOnlyWhatIsOutstanding) {
  ConfigureQuietly();
  PUSB_LINK link = Link();
  StandInThread tx{&link->TxStopEvent, &link->TxExitedEvent};
  StandInThread rx{&link->InterruptStopEvent, &link->InterruptExitedEvent};
  StartStandIn(&tx);
  StartStandIn(&rx);
  link->Stopped = 0;
  // A bulk read is running, no bulk-OUT transfer is.
  KeInitializeEvent(&Port()->PendingDrained, NotificationEvent, FALSE);
  Port()->PendingRequests = 1;
  ASSERT_TRUE(NT_SUCCESS(StartBulkRead(Port())));
  ASSERT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 1u);

  UsbLinkStop(Port());
  emu::WaitForIdle();
  EXPECT_EQ(link->Stopped, 1);
  EXPECT_EQ(emu::RunningSystemThreadCount(), 0u);
  auto aborts = Wire().Events(emu::usb::WireKind::Abort);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].endpoint, devices::kBulkInEndpoint);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u);
  EXPECT_EQ(Port()->PendingRequests, 1);

  // A second stop (close after a Plug and Play stop) does nothing at all.
  Wire().Clear();
  int64_t before = emu::ElapsedTime();
  UsbLinkStop(Port());
  EXPECT_EQ(Wire().Events().size(), 0u);
  EXPECT_EQ(KeReadStateEvent(&link->TxStopEvent), 0);
  EXPECT_EQ(KeReadStateEvent(&link->InterruptStopEvent), 0);
  EXPECT_EQ(emu::ElapsedTime(), before);
}

// Stands in for a bulk-read completion that looked at Stopped before the stop
// set it and posts its next read only once the stop's abort has gone out: the
// read the stop cannot have seen.
struct LateRepost {
  PPORT_RECORD port;
  emu::usb::WireLog* wire;
};

VOID NTAPI LateRepostRoutine(PVOID context) {
  auto* r = static_cast<LateRepost*>(context);
  LARGE_INTEGER step;
  step.QuadPart = -10000;  // 1 ms
  while (r->wire->Count(emu::usb::WireKind::Abort) == 0) {
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  }
  PUSB_LINK link = r->port->UsbLink;
  auto* chain = static_cast<PTRANSFER_CONTEXT>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(TRANSFER_CONTEXT), USB_POOL_TAG));
  chain->Port = r->port;
  chain->Urb = BuildTransferUrb(link, link->BulkInBuffer, PIPE_KIND_BULK_IN, 4096);
  PIRP irp = IoAllocateIrp(CCHAR(r->port->LowerDeviceObject->StackSize + 1), FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = chain->Urb;
  IoSetCompletionRoutine(irp, BulkReadComplete, chain, TRUE, TRUE, TRUE);
  IoCallDriver(r->port->LowerDeviceObject, irp);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(UsbLink, StopEndsABulkReadRepostedJustAfterItsAbort) {
  ConfigureQuietly();
  PUSB_LINK link = Link();
  KeInitializeEvent(&Port()->PendingDrained, NotificationEvent, FALSE);
  StandInThread tx{&link->TxStopEvent, &link->TxExitedEvent};
  StandInThread rx{&link->InterruptStopEvent, &link->InterruptExitedEvent};
  StartStandIn(&tx);
  StartStandIn(&rx);
  link->Stopped = 0;
  // A read of the chain has just completed and its completion, past its
  // look at Stopped, is about to post the next one: nothing is at the bus,
  // the chain still stands and holds its count on PendingRequests.
  link->ReadActive = 1;
  link->BulkReadPosted = 1;
  Port()->PendingRequests = 2;
  LateRepost late{Port(), &Wire()};
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 LateRepostRoutine, &late),
            STATUS_SUCCESS);
  ZwClose(handle);

  UsbLinkStop(Port());
  emu::WaitForIdle();
  EXPECT_EQ(emu::RunningSystemThreadCount(), 0u);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u)
      << "a bulk read outlived the stop";
  EXPECT_EQ(link->ReadActive, 0);
  EXPECT_EQ(Port()->PendingRequests, 1) << "the chain gave its count back";
}

TEST_F(UsbLink, StopEndsABulkOutTransferStartedAfterItLookedAtTxBusy) {
  ConfigureQuietly();
  PUSB_LINK link = Link();
  Sensor().SetTakingBulkOut(false);  // the transfer would never finish by itself
  StandInThread tx{&link->TxStopEvent, &link->TxExitedEvent, link, Port(), true};
  StandInThread rx{&link->InterruptStopEvent, &link->InterruptExitedEvent};
  StartStandIn(&tx);
  StartStandIn(&rx);
  link->Stopped = 0;

  UsbLinkStop(Port());
  emu::WaitForIdle();
  EXPECT_EQ(emu::RunningSystemThreadCount(), 0u);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkOutEndpoint), 0u);
  auto aborts = Wire().Events(emu::usb::WireKind::Abort);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].endpoint, devices::kBulkOutEndpoint);
  EXPECT_TRUE(Sensor().ReceivedFromHost().empty());
}

}  // namespace
}  // namespace usb_test
