/*
 * Fills a port record directly, so that driver code can run against a device that looks started,
 * and sends it IRPs whose completion a test can observe. SetUp makes the driver object and device,
 * fills the extension, adds the USB link and then ends initialisation; TearDown undoes this in
 * reverse once the machine is idle. A PortRequest owns its IRP and buffer: a factory fills the
 * next stack location, Send hands the IRP to the device, and OnComplete stores the outcome in
 * atomics, since completion may come on another thread.
 */
#include "port_fixture.h"

#include <algorithm>

#include "core/requests.h"
#include "emu/kernel/irql.h"
#include "usb/usb_transport.h"

namespace emu_test {

namespace {

// Stand-in deferred routine: gives the port's DPC count back, as every DPC
// routine of the port ends.
VOID FinishOnlyDpc(PKDPC, PVOID context, PVOID, PVOID) {
  PortDpcFinished(static_cast<PPORT_RECORD>(context));
}

}  // namespace

void InitializePortRecord(PDEVICE_OBJECT device) {
  auto* port = static_cast<PPORT_RECORD>(device->DeviceExtension);

  // Creation.
  RtlZeroMemory(port, sizeof(*port));
  // Fields not set below keep the zero from the clear; TearDown relies on this to see from a null
  // UsbLink that no link was made.
  port->DeviceObject = device;
  // Both counts start at one, so an idle port reads 1, not 0.
  port->PendingRequests = 1;
  port->OutstandingDpcs = 1;
  InitializeListHead(&port->ReadQueue);
  InitializeListHead(&port->WriteQueue);
  InitializeListHead(&port->MaskQueue);
  InitializeListHead(&port->PurgeQueue);
  InitializeListHead(&port->ParkedQueue);
  ExInitializeFastMutex(&port->OpenMutex);
  ExInitializeFastMutex(&port->CloseMutex);
  // The two drain events reset themselves after releasing one waiter; StartEvent stays signalled
  // until it is reset.
  KeInitializeEvent(&port->PendingDrained, SynchronizationEvent, FALSE);
  KeInitializeEvent(&port->DpcsDrained, SynchronizationEvent, FALSE);
  KeInitializeEvent(&port->StartEvent, NotificationEvent, FALSE);
  port->OwnsPowerPolicy = 1;
  port->ServicePowerState = PowerDeviceD0;
  port->DevicePowerState = PowerDeviceD0;

  // Start.
  KeInitializeSpinLock(&port->PortLock);
  KeInitializeSpinLock(&port->FlagsLock);
  KeInitializeSpinLock(&port->TimerLock);
  emu::NameLock(&port->PortLock, "PortLock");
  emu::NameLock(&port->TimerLock, "TimerLock");
  emu::DeclareSolitaryLock(&port->FlagsLock, "FlagsLock");
  for (PKTIMER timer : {&port->ReadTotalTimer, &port->ReadIntervalTimer, &port->WriteTotalTimer,
                        &port->ImmediateTotalTimer, &port->XoffCounterTimer,
                        &port->LowerRtsTimer}) {
    KeInitializeTimer(timer);
  }
  for (PKDPC dpc : {&port->WriteCompleteDpc, &port->ReadCompleteDpc, &port->ReadTotalTimeoutDpc,
                    &port->ReadIntervalTimeoutDpc, &port->WriteTotalTimeoutDpc,
                    &port->ErrorAbortDpc, &port->WaitCompleteDpc, &port->ImmediateCompleteDpc,
                    &port->ImmediateTimeoutDpc, &port->XoffCounterTimeoutDpc,
                    &port->XoffCounterCompleteDpc, &port->StartLowerRtsTimerDpc,
                    &port->LowerRtsTimerDpc, &port->SignalDpcsDrainedDpc}) {
    // The port is the deferred context, which FinishOnlyDpc casts back.
    KeInitializeDpc(dpc, FinishOnlyDpc, port);
  }
  port->ShortIntervalPeriod = -1;
  port->LongIntervalPeriod = -10000000;
  port->IntervalCutOver = 200000000;
  port->CurrentBaud = 19200;
  port->SettableBaudMask = 0x00046B70;
  port->LineControl = 0x03;
  port->ValidDataMask = 0xFF;
  port->SpecialChars.XonChar = 0x11;
  port->SpecialChars.XoffChar = 0x13;
  // DTR and RTS are simply held on; no handshake bit is set, so neither line follows the buffer
  // state.
  port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
  port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
  port->TxFifoAmount = 1;
  port->FifoPresent = 1;
  port->TransmitterEmpty = 1;
  port->PnpState = PNP_STATE_STARTED;
  port->PnpFlags = PNP_FLAG_STARTED;
}

void PortTest::SetUp() {
  KernelTest::SetUp();
  driver_ = emu::CreateDriverObject(u"\\Driver\\UsbTivOrv", u"UsbTivOrv");
  ASSERT_TRUE(driver_);
  ASSERT_EQ(IoCreateDevice(driver_.get(), sizeof(PORT_RECORD), nullptr, FILE_DEVICE_SERIAL_PORT, 0,
                           TRUE, &device_),
            STATUS_SUCCESS);
  // Must come before UsbLinkCreate: the clear inside would wipe a link pointer already stored in
  // the extension.
  InitializePortRecord(device_);
  port_ = static_cast<PPORT_RECORD>(device_->DeviceExtension);
  ASSERT_EQ(UsbLinkCreate(device_), STATUS_SUCCESS);
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

void PortTest::TearDown() {
  // A failed assertion in SetUp still leads here, perhaps with no device or link, hence both null
  // checks.
  if (device_ != nullptr) {
    // Work still running may use the extension, which goes with the device.
    emu::WaitForIdle();
    if (port_->UsbLink != nullptr) {
      UsbLinkFree(device_);
    }
    IoDeleteDevice(device_);
    device_ = nullptr;
  }
  driver_.reset();
  // Comes last because the kernel's leak checks expect the device and driver object to be gone.
  KernelTest::TearDown();
}

LONG PortTest::PendingRequests() const {
  // Exchanging 0 for 0 never changes the count but returns it atomically.
  return InterlockedCompareExchange(&port_->PendingRequests, 0, 0);
}

LONG PortTest::OutstandingDpcs() const {
  return InterlockedCompareExchange(&port_->OutstandingDpcs, 0, 0);
}

PortRequest::PortRequest(PDEVICE_OBJECT device, UCHAR majorFunction)
    : device_(device),
      irp_(IoAllocateIrp(device->StackSize, FALSE)),
      stack_(IoGetNextIrpStackLocation(irp_)) {
  stack_->MajorFunction = majorFunction;
  // The three TRUEs call OnComplete on success, error and cancellation alike.
  IoSetCompletionRoutine(irp_, OnComplete, this, TRUE, TRUE, TRUE);
}

// The driver must no longer hold the IRP here: it has completed or was never sent.
PortRequest::~PortRequest() { IoFreeIrp(irp_); }

std::unique_ptr<PortRequest> PortRequest::Write(PDEVICE_OBJECT device, ULONG length) {
  auto request = std::make_unique<PortRequest>(device, IRP_MJ_WRITE);
  request->buffer_.assign(length, 0x5A);
  request->irp_->AssociatedIrp.SystemBuffer = request->buffer_.data();
  request->Stack()->Parameters.Write.Length = length;
  return request;
}

std::unique_ptr<PortRequest> PortRequest::Read(PDEVICE_OBJECT device, ULONG length) {
  auto request = std::make_unique<PortRequest>(device, IRP_MJ_READ);
  request->buffer_.assign(length, 0);
  request->irp_->AssociatedIrp.SystemBuffer = request->buffer_.data();
  request->Stack()->Parameters.Read.Length = length;
  return request;
}

std::unique_ptr<PortRequest> PortRequest::Control(PDEVICE_OBJECT device, ULONG ioControlCode,
                                                  ULONG inputLength, ULONG outputLength) {
  auto request = std::make_unique<PortRequest>(device, IRP_MJ_DEVICE_CONTROL);
  // Input and output share one buffer: lengths 4 and 16 give 16 bytes, and 0 and 0 still give one,
  // so the pointer is not null.
  request->buffer_.assign(std::max<ULONG>({inputLength, outputLength, 1}), 0);
  request->irp_->AssociatedIrp.SystemBuffer = request->buffer_.data();
  auto& control = request->Stack()->Parameters.DeviceIoControl;
  control.IoControlCode = ioControlCode;
  control.InputBufferLength = inputLength;
  control.OutputBufferLength = outputLength;
  return request;
}

std::unique_ptr<PortRequest> PortRequest::Major(PDEVICE_OBJECT device, UCHAR majorFunction) {
  return std::make_unique<PortRequest>(device, majorFunction);
}

NTSTATUS PortRequest::Send() {
  // For STATUS_PENDING the final result is in status(); OnComplete may even run before this call
  // returns.
  sent_ = IoCallDriver(device_, irp_);
  return sent_;
}

NTSTATUS PortRequest::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<PortRequest*>(context);
  self->status_ = irp->IoStatus.Status;
  self->information_ = irp->IoStatus.Information;
  // Counted last, so whoever sees completed() also sees the status and information; a count,
  // unlike a flag, reveals a second completion.
  self->completions_.fetch_add(1);
  // The IRP belongs to the test until the request object goes.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace emu_test
