// A small serial port device of the test's own, reached as COM9: it keeps the
// settings the control requests give it, logs every request in order, pends
// reads, writes and WAIT_ON_MASK until the test answers or cancels them, and
// can refuse any control request. Enough to watch what the user-mode functions
// send, without the sensor's driver.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "driver/platform/nt_io.h"
#include "driver/platform/nt_serial.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/object_namespace.h"
#include "support/kernel_test.h"

namespace frontdoor_test {

// Acts as a buffered serial driver inside the emulated kernel and supplies the fixture that
// installs it. DispatchFake logs a request before handling it, then completes it, passes it to
// Control, or parks it on the pending list. A parked request leaves the list through TakePending,
// its cancel routine or CancelAllPending, and whoever removes it must complete it. The port's
// mutex guards the log and settings, while the cancel spin lock guards the list. Tests call Win32
// functions and then read the log, or answer parked requests with Deliver and RaiseEvents.
struct LoggedRequest {
  UCHAR major = 0;
  ULONG code = 0;  // device control
  std::vector<uint8_t> input;
  ULONG createOptions = 0;  // create
};

// Lives in the device extension, which is raw memory, so SetUp constructs it in place and TearDown
// calls its destructor.
struct FakePort {
  std::mutex mutex;  // the log and settings, for the test's reads
  std::vector<LoggedRequest> log;
  // Maps a control code to the status it fails with. An entry applies until the test removes it,
  // and a refused request is still logged but changes no setting.
  std::map<ULONG, NTSTATUS> refuse;
  bool open = false;

  SERIAL_BAUD_RATE baud{19200};
  // Member order is stop bits, parity, word length, so the port starts at 19200 8N1.
  SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
  // The last two are the XON and XOFF characters, which differ from the start because SetCommState
  // refuses equal ones.
  SERIAL_CHARS chars{0, 0, 0, 0, 0x11, 0x13};
  SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 2048, 512};
  SERIAL_TIMEOUTS timeouts{};
  ULONG waitMask = 0;
  SERIAL_STATUS status{};
  ULONG modemStatus = 0;
  // While set, writes are parked like reads instead of being appended to written.
  bool holdWrites = false;
  std::vector<uint8_t> written;

  // Guarded by the cancel spin lock.
  LIST_ENTRY pending;  // reads, writes and waits, oldest first
};

inline FakePort& Port(PDEVICE_OBJECT device) { return *static_cast<FakePort*>(device->DeviceExtension); }

// The status and byte count must be in place before completion, because the request may be freed
// as soon as IoCompleteRequest runs; the status is therefore returned from the parameter. For
// buffered requests, information is also the number of bytes copied back to the caller.
inline NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The I/O manager calls this with the cancel spin lock held. The request is unlinked under the
// lock, so nobody else can take it, and the lock is released at the request's own CancelIrql
// before completion.
inline VOID NTAPI CancelPending(PDEVICE_OBJECT, PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Finish(irp, STATUS_CANCELLED);
}

inline NTSTATUS Pend(FakePort& port, PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // A cancel that came before the routine was set has nothing to call, so the flag is checked
  // under the lock; otherwise such a request would stay parked.
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return Finish(irp, STATUS_CANCELLED);
  }
  // Marking comes before the lock is released, because from then on another thread may complete
  // the request. A request marked pending must be answered with STATUS_PENDING.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelPending);
  InsertTailList(&port.pending, &irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// The oldest pending request of that major function (and control code), taken
// out of the list and out of reach of cancel; null when there is none.
inline PIRP TakePending(FakePort& port, UCHAR major, ULONG code = 0) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Pend appends at the tail, so the first match from the head is the oldest.
  for (PLIST_ENTRY entry = port.pending.Flink; entry != &port.pending; entry = entry->Flink) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != major) continue;
    if (major == IRP_MJ_DEVICE_CONTROL && stack->Parameters.DeviceIoControl.IoControlCode != code) continue;
    RemoveEntryList(entry);
    // Removing the routine under the lock means a later cancel finds nothing to call, and the
    // caller alone completes the request.
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    return irp;
  }
  IoReleaseCancelSpinLock(irql);
  return nullptr;
}

// Takes one request at a time and drops the lock before completing it, since a request must not be
// completed with a spin lock held. Each round starts again from the head, so changes made in
// between do no harm.
inline void CancelAllPending(FakePort& port) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (IsListEmpty(&port.pending)) {
      IoReleaseCancelSpinLock(irql);
      return;
    }
    PLIST_ENTRY entry = RemoveHeadList(&port.pending);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    Finish(irp, STATUS_CANCELLED);
  }
}

template <class T>
bool CopyIn(PIRP irp, T& value) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Input that is too short leaves value untouched, and Control then answers
  // STATUS_INVALID_PARAMETER. Longer input is accepted and its tail ignored.
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(T)) return false;
  std::memcpy(&value, irp->AssociatedIrp.SystemBuffer, sizeof(T));
  return true;
}

template <class T>
NTSTATUS Answer(PIRP irp, const T& value) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(T)) {
    return Finish(irp, STATUS_BUFFER_TOO_SMALL);
  }
  // Input and output share the system buffer, so this overwrites whatever the caller sent.
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &value, sizeof(T));
  return Finish(irp, STATUS_SUCCESS, sizeof(T));
}

inline NTSTATUS Control(FakePort& port, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  // A unique_lock, because the refusal and wait paths have to let go of the mutex before the
  // function ends.
  std::unique_lock lock(port.mutex);
  auto refused = port.refuse.find(code);
  if (refused != port.refuse.end()) {
    NTSTATUS status = refused->second;
    lock.unlock();
    return Finish(irp, status);
  }
  bool ok = true;
  switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: ok = CopyIn(irp, port.baud); break;
    case IOCTL_SERIAL_GET_BAUD_RATE: return Answer(irp, port.baud);
    case IOCTL_SERIAL_SET_LINE_CONTROL: {
      // Read into a local first, so a word length outside 5 to 8 is refused without disturbing the
      // stored line settings.
      SERIAL_LINE_CONTROL line{};
      ok = CopyIn(irp, line) && line.WordLength >= 5 && line.WordLength <= 8;
      if (ok) port.line = line;
      break;
    }
    case IOCTL_SERIAL_GET_LINE_CONTROL: return Answer(irp, port.line);
    case IOCTL_SERIAL_SET_CHARS: ok = CopyIn(irp, port.chars); break;
    case IOCTL_SERIAL_GET_CHARS: return Answer(irp, port.chars);
    case IOCTL_SERIAL_SET_HANDFLOW: ok = CopyIn(irp, port.handflow); break;
    case IOCTL_SERIAL_GET_HANDFLOW: return Answer(irp, port.handflow);
    case IOCTL_SERIAL_SET_TIMEOUTS: ok = CopyIn(irp, port.timeouts); break;
    case IOCTL_SERIAL_GET_TIMEOUTS: return Answer(irp, port.timeouts);
    case IOCTL_SERIAL_GET_WAIT_MASK: return Answer(irp, port.waitMask);
    case IOCTL_SERIAL_SET_WAIT_MASK: ok = CopyIn(irp, port.waitMask); break;
    case IOCTL_SERIAL_WAIT_ON_MASK:
      // With an empty mask no event could end the wait, so it is refused instead of parked.
      if (port.waitMask == 0) {
        lock.unlock();
        return Finish(irp, STATUS_INVALID_PARAMETER);
      }
      lock.unlock();
      return Pend(port, irp);
    case IOCTL_SERIAL_GET_COMMSTATUS: {
      // Answers with a copy taken before the error bits are cleared, so errors are reported once
      // while queue counts and hold reasons persist.
      SERIAL_STATUS status = port.status;
      port.status.Errors = 0;
      return Answer(irp, status);
    }
    case IOCTL_SERIAL_GET_MODEMSTATUS: return Answer(irp, port.modemStatus);
    case IOCTL_SERIAL_GET_PROPERTIES: {
      SERIAL_COMMPROP properties{};
      properties.PacketLength = sizeof properties;
      properties.PacketVersion = 2;
      properties.ServiceMask = SERIAL_SP_SERIALCOMM;
      properties.MaxBaud = SERIAL_BAUD_USER;
      properties.ProvSubType = SERIAL_SP_RS232;
      properties.SettableBaud = SERIAL_BAUD_9600 | SERIAL_BAUD_115200;
      properties.CurrentRxQueue = 4096;
      return Answer(irp, properties);
    }
    // Accepted without any effect on the port; the log entry is the only trace, and it is what the
    // tests look at.
    case IOCTL_SERIAL_PURGE:
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_RESET_DEVICE:
      break;
    default: ok = false; break;
  }
  lock.unlock();
  return Finish(irp, ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}

inline NTSTATUS NTAPI DispatchFake(PDEVICE_OBJECT device, PIRP irp) {
  FakePort& port = Port(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  {
    // The block ends before the switch because create, close, write and Control lock the same
    // mutex, which is not recursive.
    std::lock_guard lock(port.mutex);
    LoggedRequest entry;
    entry.major = stack->MajorFunction;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      entry.code = stack->Parameters.DeviceIoControl.IoControlCode;
      // The bytes are copied now, since the answer will reuse the same buffer. It is null when the
      // request has neither input nor output, and the entry's input then stays empty.
      auto* bytes = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      if (bytes != nullptr) {
        entry.input.assign(bytes, bytes + stack->Parameters.DeviceIoControl.InputBufferLength);
      }
    }
    if (stack->MajorFunction == IRP_MJ_CREATE) entry.createOptions = stack->Parameters.Create.Options;
    port.log.push_back(std::move(entry));
  }
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      std::lock_guard lock(port.mutex);
      // One opener at a time: a second create fails with access denied until the close request
      // resets the flag.
      if (port.open) {
        irp->IoStatus.Status = STATUS_ACCESS_DENIED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_ACCESS_DENIED;
      }
      port.open = true;
      break;
    }
    case IRP_MJ_CLEANUP:
      // Cleanup arrives when the last handle is closed, while parked requests may still be
      // outstanding; they have to end before the close request can follow.
      CancelAllPending(port);
      break;
    case IRP_MJ_CLOSE: {
      std::lock_guard lock(port.mutex);
      port.open = false;
      break;
    }
    case IRP_MJ_READ:
      // An empty read has nothing to wait for and completes at once with zero bytes.
      if (stack->Parameters.Read.Length == 0) break;
      return Pend(port, irp);
    case IRP_MJ_WRITE: {
      std::unique_lock lock(port.mutex);
      if (port.holdWrites) {
        lock.unlock();
        return Pend(port, irp);
      }
      auto* bytes = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      port.written.insert(port.written.end(), bytes, bytes + stack->Parameters.Write.Length);
      lock.unlock();
      return Finish(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
    }
    case IRP_MJ_DEVICE_CONTROL:
      return Control(port, irp);
    default:
      break;
  }
  return Finish(irp, STATUS_SUCCESS);
}

class FakePortTest : public emu_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    driver_ = emu::CreateDriverObject(u"\\Driver\\FakeSerial");
    // Every major function goes to the same routine, which completes those it does not handle with
    // success.
    for (auto& routine : driver_->MajorFunction) routine = DispatchFake;
    std::u16string name = u"\\Device\\FakeSerial0";
    // Both lengths are in bytes without a terminator: 19 characters give 38.
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                        name.data()};
    ASSERT_EQ(IoCreateDevice(driver_.get(), sizeof(FakePort), &text, FILE_DEVICE_SERIAL_PORT, 0, FALSE,
                             &device_),
              STATUS_SUCCESS);
    // The list head must be initialised separately after this, because an empty list points at
    // itself, not at null.
    new (device_->DeviceExtension) FakePort{};
    InitializeListHead(&Port(device_).pending);
    // Selects system buffers for reads and writes, on which the write case and Deliver depend.
    device_->Flags |= DO_BUFFERED_IO;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    // The link is made last, so the name COM9 leads only to a device that is ready.
    ASSERT_EQ(emu::CreateSymbolicLink(u"\\DosDevices\\COM9", name, true), STATUS_SUCCESS);
  }

  // The link goes first so that nothing new can open the port, then parked requests are completed
  // while the FakePort they are linked to still exists. Its destructor must run before
  // IoDeleteDevice releases the memory. A null device_ means SetUp never got that far.
  void TearDown() override {
    if (device_ != nullptr) {
      emu::DeleteSymbolicLink(u"\\DosDevices\\COM9");
      CancelAllPending(Port(device_));
      Port(device_).~FakePort();
      IoDeleteDevice(device_);
      device_ = nullptr;
    }
    driver_.reset();
    KernelTest::TearDown();
  }

  FakePort& port() { return Port(device_); }

  // Returns a copy, so Codes and LastInput can walk it without holding the mutex.
  std::vector<LoggedRequest> Log() {
    std::lock_guard lock(port().mutex);
    return port().log;
  }
  void ClearLog() {
    std::lock_guard lock(port().mutex);
    port().log.clear();
  }
  // Control codes sent since the log was cleared, in order.
  std::vector<ULONG> Codes() {
    std::vector<ULONG> codes;
    for (const auto& entry : Log()) {
      if (entry.major == IRP_MJ_DEVICE_CONTROL) codes.push_back(entry.code);
    }
    return codes;
  }
  // The input of the last control request with that code.
  template <class T>
  T LastInput(ULONG code) {
    // Stays zeroed when no logged request matches. Requests with fewer bytes than T are passed
    // over, and later matches overwrite earlier ones.
    T value{};
    for (const auto& entry : Log()) {
      if (entry.major == IRP_MJ_DEVICE_CONTROL && entry.code == code && entry.input.size() >= sizeof(T)) {
        std::memcpy(&value, entry.input.data(), sizeof(T));
      }
    }
    return value;
  }

  // Answers the oldest pending read with these bytes and status.
  void Deliver(std::vector<uint8_t> bytes, NTSTATUS status = STATUS_SUCCESS) {
    PIRP irp = TakePending(port(), IRP_MJ_READ);
    ASSERT_NE(irp, nullptr) << "no read is pending";
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // Bytes beyond the read's length are dropped: delivering 10 to a read of 4 hands over the
    // first 4.
    size_t count = std::min<size_t>(length, bytes.size());
    std::memcpy(irp->AssociatedIrp.SystemBuffer, bytes.data(), count);
    Finish(irp, status, count);
  }
  // Ends the pending WAIT_ON_MASK with these events.
  void RaiseEvents(ULONG events) {
    // The events are not compared with the wait mask, so a test decides itself what the wait
    // reports.
    PIRP irp = TakePending(port(), IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK);
    ASSERT_NE(irp, nullptr) << "no wait is pending";
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &events, sizeof events);
    Finish(irp, STATUS_SUCCESS, sizeof events);
  }
  size_t PendingCount() {
    size_t count = 0;
    KIRQL irql;
    // The list changes under this lock, so it is held for the whole walk.
    IoAcquireCancelSpinLock(&irql);
    for (PLIST_ENTRY e = port().pending.Flink; e != &port().pending; e = e->Flink) ++count;
    IoReleaseCancelSpinLock(irql);
    return count;
  }

  // Owns the driver object and is reset after the device has been deleted, as the device belongs
  // to it.
  emu::DriverObjectPtr driver_;
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace frontdoor_test
