/*
 * Builds an opened port device around the driver's real dispatch routines and sends it hand-made
 * requests. A Request owns its IRP and system buffer; Send passes the IRP to the device, and the
 * completion routine copies the outcome into the Reply and keeps the IRP from the I/O manager, so
 * the destructor can free it. SetUp creates the device, optionally stacks it on an emulated bus,
 * creates the USB link and then fills in the open state, and TearDown undoes this after waiting
 * for idle. A lower device must be attached before a request is built, because the IRP's stack
 * size is fixed then.
 */
#include "control_fixture.h"

#include <algorithm>

#include "emu/kernel/scheduler.h"
#include "port_fixture.h"

namespace control_test {

namespace {

// Stands in for open, cleanup and close. The status is returned as a constant because the IRP may
// no longer be touched once it is completed.
NTSTATUS NTAPI SucceedAtOnce(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

}  // namespace

Request::Request(PDEVICE_OBJECT device, UCHAR major, ULONG code, std::vector<uint8_t> input,
                 ULONG outputLength)
    : device_(device), outputLength_(outputLength) {
  irp_ = IoAllocateIrp(device->StackSize, FALSE);
  // Buffered I/O: one system buffer holds the input and receives the output.
  buffer_.assign(std::max<size_t>({input.size(), outputLength, 1}), 0);
  std::copy(input.begin(), input.end(), buffer_.begin());
  // The buffer has at least one byte, so this pointer is valid even for a request without data.
  // With 4 bytes in and 20 out it has 20, the input first and zeros after it.
  irp_->AssociatedIrp.SystemBuffer = buffer_.data();
  irp_->RequestorMode = UserMode;

  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
  stack->MajorFunction = major;
  switch (major) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      stack->Parameters.DeviceIoControl.IoControlCode = code;
      stack->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
      stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
      break;
    case IRP_MJ_QUERY_INFORMATION:
      stack->Parameters.QueryFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(code);
      stack->Parameters.QueryFile.Length = outputLength;
      break;
    case IRP_MJ_SET_INFORMATION:
      stack->Parameters.SetFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(code);
      stack->Parameters.SetFile.Length = static_cast<ULONG>(input.size());
      break;
    default:
      break;
  }
  // The three TRUE flags run the routine on success, error and cancellation, so no outcome goes
  // unrecorded.
  IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
}

// The request must have completed by now: a pending IRP still belongs to the driver, and its
// completion routine would write into this object.
Request::~Request() {
  if (irp_ != nullptr) {
    IoFreeIrp(irp_);
  }
}

NTSTATUS Request::Send() {
  NTSTATUS status = IoCallDriver(device_, irp_);
  // A request that finished inside the call has already recorded its final status, which must not
  // be replaced. Otherwise the dispatch result, normally STATUS_PENDING, is kept until completion.
  if (!reply_.completed) {
    reply_.status = status;
  }
  return status;
}

NTSTATUS NTAPI Request::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<Request*>(context);
  if (request->hook_ != nullptr) {
    request->hook_(request->hookContext_);
  }
  request->reply_.completed = true;
  request->reply_.status = irp->IoStatus.Status;
  request->reply_.information = irp->IoStatus.Information;
  // Copies the full output length whatever Information says, so a test can also inspect bytes the
  // driver did not claim to have written.
  request->reply_.output.assign(request->buffer_.begin(),
                                request->buffer_.begin() + request->outputLength_);
  // The sender owns the request and frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The serial structures are plain C types without an equality operator, hence the byte comparison.
// The immediate request is compared by pointer, so a different IRP counts as a change.
bool PortSnapshot::operator==(const PortSnapshot& other) const {
  return baud == other.baud && lineControl == other.lineControl &&
         validDataMask == other.validDataMask && escapeChar == other.escapeChar &&
         std::memcmp(&timeouts, &other.timeouts, sizeof(timeouts)) == 0 &&
         std::memcmp(&chars, &other.chars, sizeof(chars)) == 0 &&
         std::memcmp(&handflow, &other.handflow, sizeof(handflow)) == 0 &&
         waitMask == other.waitMask && txHold == other.txHold && rxHold == other.rxHold &&
         lineErrors == other.lineErrors && queuedOutput == other.queuedOutput &&
         std::memcmp(&stats, &other.stats, sizeof(stats)) == 0 && mcr == other.mcr &&
         lcr == other.lcr && txRingSize == other.txRingSize &&
         pendingRequests == other.pendingRequests && currentImmediate == other.currentImmediate;
}

void ControlTest::SetUp() {
  KernelTest::SetUp();
  // These two are static and outlive each test, so they are reset here to keep one test from
  // affecting the next.
  LowerStatus = STATUS_SUCCESS;
  LowerCalls = 0;

  driver_ = emu::CreateDriverObject(u"\\Driver\\UsbTivOrv");
  driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  driver_->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInformation;
  driver_->MajorFunction[IRP_MJ_SET_INFORMATION] = DispatchSetInformation;
  driver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;

  driver_->MajorFunction[IRP_MJ_CREATE] = SucceedAtOnce;
  driver_->MajorFunction[IRP_MJ_CLEANUP] = SucceedAtOnce;
  driver_->MajorFunction[IRP_MJ_CLOSE] = SucceedAtOnce;

  UNICODE_STRING name{};
  if (DeviceName() != nullptr) {
    RtlInitUnicodeString(&name, DeviceName());
  }
  ASSERT_EQ(IoCreateDevice(driver_.get(), sizeof(PORT_RECORD), DeviceName() ? &name : nullptr,
                           FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device_),
            STATUS_SUCCESS);
  // Matches the single system buffer that Request supplies, and makes the I/O manager do the same
  // for requests sent through a handle.
  device_->Flags |= DO_BUFFERED_IO;
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
  // Created and started, as the core's port fixture leaves a record.
  emu_test::InitializePortRecord(device_);
  port_ = static_cast<PPORT_RECORD>(device_->DeviceExtension);
  PPORT_RECORD p = port_;
  if (WithSensor()) {
    sensor_ = std::make_shared<devices::OrvSensor>();
    bus_ = std::make_unique<emu::usb::UsbBusDevice>(sensor_);
    p->PhysicalDeviceObject = bus_->Pdo();
    p->LowerDeviceObject = IoAttachDeviceToDeviceStack(device_, bus_->Pdo());
    ASSERT_EQ(p->LowerDeviceObject, bus_->Pdo());
  }

  ASSERT_EQ(UsbLinkCreate(device_), STATUS_SUCCESS);
  if (WithSensor()) {
    ASSERT_EQ(ConfigureDevice(device_), STATUS_SUCCESS);
    // Configuration itself causes traffic, so the log is emptied and tests see only what they
    // trigger.
    Wire().Clear();
  }

  // As the port is opened.
  p->RxBufferSize = 4096;
  p->RxBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 4096, 0x584D4F43));
  ASSERT_NE(p->RxBuffer, nullptr);
  p->FillBuffer = p->FillPointer = p->RxFirst = p->RxBuffer;
  // Points at the last usable byte, offset 4095 of 4096, not one past the end.
  p->FillLast = p->RxBuffer + p->RxBufferSize - 1;
  p->Handflow.XonLimit = 2048;
  p->Handflow.XoffLimit = 512;
  // The create routine is a stub that leaves the record alone, so the open state has to be set by
  // hand.
  p->OpenCount = 1;
  p->PortOpen = 1;
}

// Also runs when an assertion stopped SetUp halfway, hence the null checks. Waiting for idle comes
// first, so that no queued work uses the buffer or link after they are freed.
void ControlTest::TearDown() {
  emu::WaitForIdle();
  if (port_ != nullptr) {
    if (port_->RxBuffer != nullptr) {
      ExFreePool(port_->RxBuffer);
      port_->RxBuffer = nullptr;
    }
    UsbLinkFree(device_);
  }
  if (lower_ != nullptr) {
    // IoDetachDevice takes the lower device and detaches the one above it. Both detaches come
    // before any device is deleted.
    IoDetachDevice(lower_);
  }
  if (bus_ != nullptr) {
    IoDetachDevice(bus_->Pdo());
  }
  if (device_ != nullptr) {
    // The port record lives in this device's extension, so the buffer and link it points to had to
    // be released earlier.
    IoDeleteDevice(device_);
  }
  if (lower_ != nullptr) {
    IoDeleteDevice(lower_);
  }
  bus_.reset();
  sensor_.reset();
  // Driver objects go last, after the devices created on them.
  driver_.reset();
  lowerDriver_.reset();
  KernelTest::TearDown();
}

// Reads through UsbLink, so it is valid only between SetUp and TearDown.
PortSnapshot ControlTest::Snapshot() const {
  const PPORT_RECORD p = port_;
  PortSnapshot s{};
  s.baud = p->CurrentBaud;
  s.lineControl = p->LineControl;
  s.validDataMask = p->ValidDataMask;
  s.escapeChar = p->EscapeChar;
  s.timeouts = p->Timeouts;
  s.chars = p->SpecialChars;
  s.handflow = p->Handflow;
  s.waitMask = p->WaitMask;
  s.txHold = p->TxHoldReasons;
  s.rxHold = p->RxHoldReasons;
  s.lineErrors = p->LineErrors;
  s.queuedOutput = p->QueuedOutputChars;
  s.stats = p->PerfStats;
  s.mcr = p->UsbLink->Mcr;
  s.lcr = p->UsbLink->Lcr;
  s.txRingSize = p->UsbLink->TxRing.Size;
  s.pendingRequests = p->PendingRequests;
  s.currentImmediate = p->CurrentImmediate;
  return s;
}

// The Request is local and frees its IRP on return, so this suits only requests that complete at
// once; Start is for those that stay pending. The dispatch result must also equal the completion
// status.
Reply ControlTest::Send(UCHAR major, ULONG code, std::vector<uint8_t> input, ULONG outputLength) {
  Request request(device_, major, code, std::move(input), outputLength);
  NTSTATUS status = request.Send();
  Reply reply = request.Result();
  EXPECT_TRUE(reply.completed) << "request 0x" << std::hex << code << " is still outstanding";
  EXPECT_EQ(status, reply.status) << "dispatch result differs from the completion status";
  return reply;
}

Reply ControlTest::Ioctl(ULONG code, std::vector<uint8_t> input, ULONG outputLength) {
  return Send(IRP_MJ_DEVICE_CONTROL, code, std::move(input), outputLength);
}

Reply ControlTest::Internal(ULONG code, std::vector<uint8_t> input, ULONG outputLength) {
  return Send(IRP_MJ_INTERNAL_DEVICE_CONTROL, code, std::move(input), outputLength);
}

// The caller must keep the returned object until the request completes or is cancelled. The
// dispatch result can be read through Result.
std::unique_ptr<Request> ControlTest::Start(ULONG code, std::vector<uint8_t> input,
                                            ULONG outputLength) {
  auto request = std::make_unique<Request>(device_, IRP_MJ_DEVICE_CONTROL, code, std::move(input),
                                           outputLength);
  request->Send();
  return request;
}

std::vector<emu::usb::WireEvent> ControlTest::ClassRequests() {
  std::vector<emu::usb::WireEvent> out;
  for (auto& e : Wire().Events(emu::usb::WireKind::Control)) {
    // Bits 5 and 6 of bmRequestType hold the request type, and 0x20 means class. 0x21 passes,
    // while 0x80 (standard) and 0xC0 (vendor) do not.
    if ((e.setup.bmRequestType & 0x60) == 0x20) out.push_back(e);
  }
  return out;
}

NTSTATUS NTAPI ControlTest::LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  LowerCalls++;
  // Kept in a local because the IRP is not to be read after completion.
  NTSTATUS status = LowerStatus;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void ControlTest::AttachLowerDevice() {
  lowerDriver_ = emu::CreateDriverObject(u"\\Driver\\OrvLowerStandIn");
  lowerDriver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = LowerDispatch;
  ASSERT_EQ(IoCreateDevice(lowerDriver_.get(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_),
            STATUS_SUCCESS);
  // Cleared before the attach, since a device still marked as initializing does not accept others
  // on top of it.
  lower_->Flags &= ~DO_DEVICE_INITIALIZING;
  port_->LowerDeviceObject = IoAttachDeviceToDeviceStack(device_, lower_);
  ASSERT_EQ(port_->LowerDeviceObject, lower_);
}

}  // namespace control_test
