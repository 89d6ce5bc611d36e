/*
 * Stands the port driver up on an emulated USB bus with an emulated sensor, and tears it down
 * again. SetUp builds the device stack and leaves the port closed; a test then goes through Open,
 * which uses the driver's own dispatch routines, or OpenByHand, which fills in the open state
 * directly and leaves each interrupt service run to Service. TearDown reads the flags OpenByHand
 * and StartTransmitThread leave behind to know which threads exist. Callers runs blocking driver
 * calls on threads of their own and limits the wait for them in machine time.
 */
#include "transmit_port_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/core/control_requests.h"
#include "driver/core/requests.h"
#include "driver/lifecycle/lifecycle.h"
#include "support/port_fixture.h"

namespace transmit_test {

// The i >> 8 term keeps the blocks distinct: 7 * 256 is a multiple of 256, so without it byte 256
// would equal byte 0; with it, byte 256 is seed + 1.
std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
  return bytes;
}

// A synchronization event wakes one wait per signal, and two callers finishing close together can
// merge into one signal, so Finish counts by Running() and not by wakes.
Callers::Callers() { KeInitializeEvent(&changed_, SynchronizationEvent, FALSE); }

// Joining blocks for as long as a caller is stuck in the driver, so a test that may leave one
// stuck calls Rescue first.
Callers::~Callers() {
  for (std::thread& thread : threads_) thread.join();
}

// Returns once the caller is an emulated thread: until then the machine
// could look idle and let time run past it.
void Callers::Start(std::string name, std::function<void()> body) {
  // The new thread uses this local by reference, but only before Start can return.
  std::atomic<bool> attachedYet{false};
  threads_.emplace_back([this, &attachedYet, name = std::move(name), body = std::move(body)] {
    emu::AttachedThread attached(name);
    attachedYet = true;
    body();
    // Counted before the event is set: a waiter woken first would still see the caller running and
    // sleep on towards its deadline.
    finished_++;
    KeSetEvent(&changed_, IO_NO_INCREMENT, FALSE);
  });
  while (!attachedYet) std::this_thread::yield();
}

// The wait is a kernel wait with a time limit: callers that keep the machine
// busy run on, and the limit is reached only when machine time moves.
bool Callers::Finish(int64_t limitMs) {
  int64_t deadline = emu::ElapsedTime() + limitMs * kMillisecond;
  while (Running() != 0 && emu::ElapsedTime() < deadline) {
    LARGE_INTEGER timeout;
    // Negative means relative to now. What is left is worked out anew each round, so wakes by
    // other callers do not stretch the limit.
    timeout.QuadPart = -(deadline - emu::ElapsedTime());
    KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &timeout);
  }
  return Running() == 0;
}

// Repeats unstick because a freed caller may block again further on; it is not called at all when
// nobody is running. Giving up comes after 100000 rounds of 10 ms, 1000 seconds of machine time,
// since the destructor's join would otherwise hang.
void Callers::Rescue(const std::function<void()>& unstick) {
  for (int attempt = 0; Running() != 0; ++attempt) {
    if (attempt == 100000) {
      std::fprintf(stderr, "callers still stuck in the driver; giving up\n");
      std::abort();
    }
    unstick();
    emu::AdvanceClock(10 * kMillisecond);
  }
}

void TransmitPortTest::SetUp() {
  KernelTest::SetUp();
  OsVersion = 50;

  driver_ = emu::CreateDriverObject(u"\\Driver\\UsbTivOrv", u"UsbTivOrv");
  driver_->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver_->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver_->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, WIDE("\\Device\\TIV_USB0"));
  ASSERT_EQ(IoCreateDevice(driver_.get(), sizeof(PORT_RECORD), &name, FILE_DEVICE_SERIAL_PORT, 0,
                           TRUE, &device_),
            STATUS_SUCCESS);
  device_->Flags |= DO_BUFFERED_IO;

  emu_test::InitializePortRecord(device_);
  port_ = static_cast<PPORT_RECORD>(device_->DeviceExtension);
  struct {
    PKDPC dpc;
    PKDEFERRED_ROUTINE routine;
  } const routines[] = {{&port_->WriteCompleteDpc, WriteCompleteDpc},
                        {&port_->ReadCompleteDpc, ReadCompleteDpc},
                        {&port_->ReadTotalTimeoutDpc, ReadTotalTimeoutDpc},
                        {&port_->ReadIntervalTimeoutDpc, ReadIntervalTimeoutDpc},
                        {&port_->WriteTotalTimeoutDpc, WriteTotalTimeoutDpc},
                        {&port_->ErrorAbortDpc, ErrorAbortDpc},
                        {&port_->WaitCompleteDpc, WaitCompleteDpc},
                        {&port_->ImmediateCompleteDpc, ImmediateCompleteDpc},
                        {&port_->ImmediateTimeoutDpc, ImmediateTimeoutDpc},
                        {&port_->XoffCounterTimeoutDpc, XoffCounterTimeoutDpc},
                        {&port_->XoffCounterCompleteDpc, XoffCounterCompleteDpc},
                        {&port_->StartLowerRtsTimerDpc, StartLowerRtsTimerDpc},
                        {&port_->LowerRtsTimerDpc, LowerRtsTimerDpc},
                        {&port_->SignalDpcsDrainedDpc, SignalDpcsDrainedDpc}};
  // Every routine gets the port record as its context, and the DPCs must be ready before the link
  // or the configuration can queue one.
  for (const auto& r : routines) KeInitializeDpc(r.dpc, r.routine, port_);

  sensor_ = std::make_shared<devices::OrvSensor>();
  sensor_->SetLoopback(false);
  bus_ = std::make_unique<emu::usb::UsbBusDevice>(sensor_);
  port_->PhysicalDeviceObject = bus_->Pdo();
  // The call returns the device that was on top of the stack before, so the check below proves the
  // port sits directly on the bus device.
  port_->LowerDeviceObject = IoAttachDeviceToDeviceStack(device_, bus_->Pdo());
  ASSERT_EQ(port_->LowerDeviceObject, bus_->Pdo());
  ASSERT_EQ(UsbLinkCreate(device_), STATUS_SUCCESS);
  // The I/O manager refuses opens while this flag is set, and it must be cleared by hand for a
  // device created outside DriverEntry.
  device_->Flags &= ~DO_DEVICE_INITIALIZING;

  ASSERT_EQ(ConfigureDevice(device_), STATUS_SUCCESS);
  UartWriteMcr(port_, 0);
  InitUartState(port_);
  MarkPortClosed(port_);
  ASSERT_NE(Link()->InterruptPipe.PipeHandle, nullptr);
  StartNotificationRead(port_);
  Settle();
  // Drops the configuration traffic, so that OutTransfers reports only what the test itself
  // causes.
  bus_->Wire().Clear();
}

// Also called in mid-test, followed by SetUp, to give each case a fresh port. The null checks
// cover a SetUp that stopped at a failed assertion.
void TransmitPortTest::TearDown() {
  if (port_ != nullptr && port_->UsbLink != nullptr) {
    sensor_->SetTakingBulkOut(true);
    if (openByHand_) {
      // The interrupt emulation thread was never started: its exit is given.
      KeSetEvent(&Link()->InterruptExitedEvent, IO_NO_INCREMENT, FALSE);
      // A transmit thread that was really started must report its own exit.
      if (!handThread_) KeSetEvent(&Link()->TxExitedEvent, IO_NO_INCREMENT, FALSE);
      UsbLinkStop(port_);
      port_->PortOpen = 0;
    }
    // Ends the notification read SetUp started; settling lets its completion run before the link
    // is freed.
    AbortPipe(port_, &Link()->InterruptPipe);
    Settle();
    UsbLinkStop(port_);
    Settle();
    if (port_->RxBuffer != nullptr) ExFreePool(port_->RxBuffer);
    port_->RxBuffer = nullptr;
    UsbLinkFree(device_);
  }
  // Detach comes before delete, and the port record lives in the device extension, so it is gone
  // after IoDeleteDevice.
  if (bus_ != nullptr) IoDetachDevice(bus_->Pdo());
  if (device_ != nullptr) IoDeleteDevice(device_);
  bus_.reset();
  sensor_.reset();
  driver_.reset();
  OsVersion = 0;
  KernelTest::TearDown();
}

emu::DeviceFile TransmitPortTest::Open() {
  emu::OpenResult result = emu::OpenDevice(u"\\Device\\TIV_USB0");
  // EXPECT, since a fatal assertion cannot be used in a function that returns a value.
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  Settle();
  return std::move(result.file);
}

void TransmitPortTest::StartTransmitThread() {
  handThread_ = true;
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, TransmitThread, port_),
            STATUS_SUCCESS);
  ZwClose(handle);
  KeWaitForSingleObject(&Link()->TxStartedEvent, Executive, KernelMode, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = TX_POLL_PERIOD;
  KeSetTimer(&Link()->TxTimer, due, &Link()->TxTimerDpc);
}

// No interrupt emulation thread is started here, so pending sources wait until the test calls
// Service or TransmitPass.
void TransmitPortTest::OpenByHand(bool withTransmitThread) {
  openByHand_ = true;
  PPORT_RECORD p = port_;
  p->RxBufferSize = 4096;
  p->RxBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 4096, 0x584D4F43));
  ASSERT_NE(p->RxBuffer, nullptr);
  p->FillBuffer = p->FillPointer = p->RxFirst = p->RxBuffer;
  // Points at the last usable byte, offset 4095, not one past the end.
  p->FillLast = p->RxBuffer + p->RxBufferSize - 1;
  p->Handflow.XonLimit = 2048;
  // XoffLimit counts free room: with 4096 bytes and a limit of 512, XOFF is due at 3584 characters
  // held.
  p->Handflow.XoffLimit = 512;
  p->OpenCount = 1;
  MarkPortOpen(p);
  Link()->Stopped = 0;
  if (withTransmitThread) StartTransmitThread();
  KIRQL irql;
  KeAcquireSpinLock(&p->PortLock, &irql);
  // Raises CTS (0x10) with its delta bit (0x01); the service run below lets the driver take in the
  // change before the test sends anything.
  Link()->Msr |= 0x11;
  Link()->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
  KeReleaseSpinLock(&p->PortLock, irql);
  Service();
}

// Runs on the test's own thread, so a pass that has to wait for ring room would block the test;
// such passes need a separate system thread.
void TransmitPortTest::Service() {
  ServiceInterrupt(nullptr, port_);
  Settle();
}

std::vector<size_t> TransmitPortTest::OutTransfers() {
  std::vector<size_t> sizes;
  for (auto& e : bus_->Wire().Events(emu::usb::WireKind::Bulk)) {
    if (e.endpoint == kBulkOutEndpoint) sizes.push_back(e.data.size());
  }
  return sizes;
}

std::vector<uint8_t> TransmitPortTest::SentBytes() { return sensor_->ReceivedFromHost(); }

// A snapshot under the lock; a running transmit thread may change the count right after.
ULONG TransmitPortTest::RingCount() const {
  KIRQL irql;
  KeAcquireSpinLock(&port_->PortLock, &irql);
  ULONG count = Link()->TxRing.Count;
  KeReleaseSpinLock(&port_->PortLock, irql);
  return count;
}

UCHAR TransmitPortTest::Msr() const {
  KIRQL irql;
  KeAcquireSpinLock(&port_->PortLock, &irql);
  UCHAR msr = Link()->Msr;
  KeReleaseSpinLock(&port_->PortLock, irql);
  return msr;
}

UCHAR TransmitPortTest::PendingSources() const {
  KIRQL irql;
  KeAcquireSpinLock(&port_->PortLock, &irql);
  UCHAR pending = Link()->PendingInterrupts;
  KeReleaseSpinLock(&port_->PortLock, irql);
  return pending;
}

// Puts bytes straight into the ring, past UartWriteThr, so the CTS image is not brought up to
// date. The result of RingPut is not checked, so count should fit the free room.
void TransmitPortTest::FillRing(size_t count, uint8_t value) {
  std::vector<uint8_t> bytes(count, value);
  KIRQL irql;
  KeAcquireSpinLock(&port_->PortLock, &irql);
  RingPut(&Link()->TxRing, bytes.data(), ULONG(count));
  KeReleaseSpinLock(&port_->PortLock, irql);
}

// Also sets the read timeouts to zero, as the request carries all five values. Zero for both
// arguments means writes have no total timeout.
void TransmitPortTest::SetWriteTimeouts(emu::DeviceFile& file, ULONG multiplier, ULONG constant) {
  SERIAL_TIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutMultiplier = multiplier;
  timeouts.WriteTotalTimeoutConstant = constant;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts)).status,
            STATUS_SUCCESS);
}

// A negative limit keeps the port's present one, while zero is passed on as zero. The two flag
// words replace the old ones and are not merged with them.
void TransmitPortTest::SetFlow(emu::DeviceFile& file, ULONG controlHandShake, ULONG flowReplace,
                               LONG xonLimit, LONG xoffLimit) {
  SERIAL_HANDFLOW handflow{};
  handflow.ControlHandShake = controlHandShake;
  handflow.FlowReplace = flowReplace;
  handflow.XonLimit = xonLimit < 0 ? port_->Handflow.XonLimit : xonLimit;
  handflow.XoffLimit = xoffLimit < 0 ? port_->Handflow.XoffLimit : xoffLimit;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_HANDFLOW, emu::BytesOf(handflow)).status,
            STATUS_SUCCESS);
}

}  // namespace transmit_test
