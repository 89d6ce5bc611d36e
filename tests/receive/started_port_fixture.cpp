/*
 * Builds a working serial port by hand for the receive tests: SetUp makes the driver and device
 * objects, stacks the device on the emulated bus and calls the driver's own start routines in
 * order. Tests then act on it from two sides. Opens and settings go through the device's name and
 * control requests, while received bytes come from the simulated sensor and status changes are
 * written into the USB link under PortLock. The helpers that open the port or feed it events let
 * the system go idle before they return, so a test can look at the result at once. TearDown takes
 * the stack apart from the top down.
 */
#include "started_port_fixture.h"

#include "driver/core/control_requests.h"
#include "driver/core/requests.h"
#include "driver/datapath/transmit_path.h"
#include "driver/lifecycle/lifecycle.h"
#include "support/port_fixture.h"

namespace receive_test {

// A failed ASSERT leaves SetUp at that point, yet the test framework still runs TearDown, which is
// why TearDown checks which parts exist.
void StartedPortTest::SetUp() {
  KernelTest::SetUp();
  OsVersion = 50;

  driver_ = emu::CreateDriverObject(u"\\Driver\\UsbTivOrv", u"UsbTivOrv");
  driver_->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver_->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver_->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;

  // A named device is all an application needs to open the port; the COM
  // links are the lifecycle's.
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, WIDE("\\Device\\TIV_USB0"));
  // The record lives in the device extension, so it lasts exactly as long as the device. The TRUE
  // makes the device exclusive.
  ASSERT_EQ(IoCreateDevice(driver_.get(), sizeof(PORT_RECORD), &name, FILE_DEVICE_SERIAL_PORT, 0,
                           TRUE, &device_),
            STATUS_SUCCESS);
  device_->Flags |= DO_BUFFERED_IO;

  // Creation, then the record's part of a start: timers, deferred routines
  // and the serial defaults, as the start-up gives them.
  emu_test::InitializePortRecord(device_);
  port_ = static_cast<PPORT_RECORD>(device_->DeviceExtension);
  PORT_CONFIG config;
  BuildPortConfig(&config, nullptr);
  ASSERT_EQ(InitPortRecord(device_, &config), STATUS_SUCCESS);

  sensor_ = std::make_shared<devices::OrvSensor>();
  sensor_->SetLoopback(false);
  bus_ = std::make_unique<emu::usb::UsbBusDevice>(sensor_);
  port_->PhysicalDeviceObject = bus_->Pdo();
  port_->LowerDeviceObject = IoAttachDeviceToDeviceStack(device_, bus_->Pdo());
  // Attaching returns the former top of the stack; equality with the PDO shows nothing else sits
  // between.
  ASSERT_EQ(port_->LowerDeviceObject, bus_->Pdo());
  ASSERT_EQ(UsbLinkCreate(device_), STATUS_SUCCESS);
  // The I/O manager sets this flag on creation and refuses opens while it stays set.
  device_->Flags &= ~DO_DEVICE_INITIALIZING;

  // The start itself: configuration, the UART with DTR and RTS low, and the
  // notification read.
  ASSERT_EQ(ConfigureDevice(device_), STATUS_SUCCESS);
  UartWriteMcr(port_, 0);
  InitUartState(port_);
  MarkPortClosed(port_);
  ClearRts(port_);
  ClearDtr(port_);
  ASSERT_NE(Link()->InterruptPipe.PipeHandle, nullptr);
  StartNotificationRead(port_);
  Settle();
}

void StartedPortTest::TearDown() {
  if (port_ != nullptr && port_->UsbLink != nullptr) {
    // The notification read ends with the abort of its pipe, as at removal.
    AbortPipe(port_, &Link()->InterruptPipe);
    Settle();
    // Exchanging 0 for 0 is just an atomic read. Idle is 2 (the device and the notification read);
    // the abort ended the read, so 1 must remain.
    EXPECT_EQ(InterlockedCompareExchange(&port_->PendingRequests, 0, 0), 1)
        << "a request or a chain is still inside the driver";
    UsbLinkStop(port_);
    Settle();
    if (port_->RxBuffer != nullptr) ExFreePool(port_->RxBuffer);
    port_->RxBuffer = nullptr;
    UsbLinkFree(device_);
  }
  // IoDetachDevice takes the lower device, and must run while the bus still owns its PDO.
  if (bus_ != nullptr) IoDetachDevice(bus_->Pdo());
  if (device_ != nullptr) IoDeleteDevice(device_);
  bus_.reset();
  sensor_.reset();
  driver_.reset();
  OsVersion = 0;
  KernelTest::TearDown();
}

emu::OpenResult StartedPortTest::TryOpen(const emu::OpenOptions& options) {
  emu::OpenResult result = emu::OpenDevice(u"\\Device\\TIV_USB0", options);
  Settle();
  return result;
}

emu::DeviceFile StartedPortTest::Open() {
  emu::OpenResult result = TryOpen();
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  return std::move(result.file);
}

void StartedPortTest::Receive(std::span<const uint8_t> bytes) {
  sensor_->InjectReceived(bytes);
  Settle();
  // More than the receive ring takes at once: the bulk read pauses and is
  // posted again 3 ms after the service has made room (at the first tick at
  // or after that).
  while (sensor_->PendingToHost() > 0) {
    size_t before = sensor_->PendingToHost();
    AdvancePolls(1);
    // If 700 bytes waited before the poll and 700 still wait after it, flow control holds them and
    // looping on would never end.
    if (sensor_->PendingToHost() == before) break;  // reception is held
  }
}

void StartedPortTest::SetTimeouts(emu::DeviceFile& file, ULONG interval, ULONG multiplier,
                                  ULONG constant) {
  // Zeroing leaves both write totals at 0, so writes get no time limit.
  SERIAL_TIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = interval;
  timeouts.ReadTotalTimeoutMultiplier = multiplier;
  timeouts.ReadTotalTimeoutConstant = constant;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts)).status,
            STATUS_SUCCESS);
}

void StartedPortTest::SetFlow(emu::DeviceFile& file, ULONG controlHandShake, ULONG flowReplace,
                              LONG xonLimit, LONG xoffLimit) {
  SERIAL_HANDFLOW handflow{};
  handflow.ControlHandShake = controlHandShake;
  handflow.FlowReplace = flowReplace;
  // Only negative values keep the current limit; 0 is passed on as a real limit.
  handflow.XonLimit = xonLimit < 0 ? port_->Handflow.XonLimit : xonLimit;
  handflow.XoffLimit = xoffLimit < 0 ? port_->Handflow.XoffLimit : xoffLimit;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_HANDFLOW, emu::BytesOf(handflow)).status,
            STATUS_SUCCESS);
}

void StartedPortTest::SetChars(emu::DeviceFile& file, const SERIAL_CHARS& chars) {
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_CHARS, emu::BytesOf(chars)).status,
            STATUS_SUCCESS);
}

void StartedPortTest::RaiseLineStatus(UCHAR lsrBits, std::vector<uint8_t> bytes) {
  PUSB_LINK link = Link();
  KIRQL irql;
  KeAcquireSpinLock(&port_->PortLock, &irql);
  link->Lsr |= lsrBits;
  link->PendingInterrupts |= UART_SOURCE_LINE_STATUS;
  if (!bytes.empty()) {
    RingPut(&link->RxRing, bytes.data(), ULONG(bytes.size()));
    link->Lsr |= UART_LSR_DATA_READY;
    link->PendingInterrupts |= UART_SOURCE_RECEIVED_DATA;
  }
  KeReleaseSpinLock(&port_->PortLock, irql);
  // Signalled last, so whoever wakes finds the status bits and bytes already in place.
  KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  Settle();
}

void StartedPortTest::RaiseModemStatus(UCHAR msrBits) {
  PUSB_LINK link = Link();
  KIRQL irql;
  KeAcquireSpinLock(&port_->PortLock, &irql);
  // Bits are only added; earlier ones stay set.
  link->Msr |= msrBits;
  link->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
  KeReleaseSpinLock(&port_->PortLock, irql);
  KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  Settle();
}

std::vector<uint8_t> StartedPortTest::Buffered() const {
  std::vector<uint8_t> out;
  KIRQL irql;
  KeAcquireSpinLock(&port_->PortLock, &irql);
  const UCHAR* p = port_->RxFirst;
  for (ULONG i = 0; i < port_->RxBufferCount; ++i) {
    out.push_back(*p);
    // Wraps after the last slot: with size 8, first index 6 and count 4, it reads 6, 7, 0, 1.
    // Nothing is consumed.
    p = (p == port_->RxBuffer + port_->RxBufferSize - 1) ? port_->RxBuffer : p + 1;
  }
  KeReleaseSpinLock(&port_->PortLock, irql);
  return out;
}

}  // namespace receive_test
