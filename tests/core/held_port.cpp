#include "held_port.h"

#include <mutex>

namespace core_test {

namespace {

// Shared by all ports using this driver and replaced by each InstallHeldDriver call. A due time of
// 0 means the timer is not set.
HeldTimeouts g_timeouts;
std::mutex g_dispatchedMutex;
std::vector<PIRP> g_dispatched;

// What differs between the queues the held driver runs.
struct QueueParts {
  PLIST_ENTRY queue;
  // Points to the port's field for the current request, so code using it sees the change when the
  // next request takes over.
  PIRP* slot;
  PKTIMER intervalTimer;  // null: none
  PKTIMER totalTimer;     // null: none
  PKDPC intervalDpc;
  PKDPC totalDpc;
  LONGLONG intervalDue;
  LONGLONG totalDue;
  PULONG serviceHold;  // under PortLock; null: the service never holds it
  PPORT_START_ROUTINE start;
  PPORT_GET_NEXT_ROUTINE getNext;
  PDRIVER_CANCEL cancel;
  // Null for the mask and purge queues, whose requests are never handed to the service.
  PPORT_TAKE_BACK_ROUTINE takeBack;
};

enum class Kind { Read, Write, Mask, Purge };

NTSTATUS StartHeldWrite(PPORT_RECORD port);
NTSTATUS StartHeldMask(PPORT_RECORD port);
NTSTATUS StartHeldPurge(PPORT_RECORD port);
VOID CancelHeldRead(PDEVICE_OBJECT device, PIRP irp);
VOID CancelHeldWrite(PDEVICE_OBJECT device, PIRP irp);
VOID CancelHeldMask(PDEVICE_OBJECT device, PIRP irp);
VOID CancelHeldPurge(PDEVICE_OBJECT device, PIRP irp);
VOID TakeWriteFromService(PPORT_RECORD port);
VOID TakeNextHeldWrite(PIRP* slot, PLIST_ENTRY queue, PIRP* next, BOOLEAN complete,
                       PPORT_RECORD port);

// Returns pointers into the port record together with the timeouts as they stand now, so each
// caller fetches a fresh set instead of keeping one.
QueueParts PartsOf(PPORT_RECORD port, Kind kind) {
  switch (kind) {
    case Kind::Read:
      // ReadRemaining serves as the hold flag here, and WriteRemaining does the same for writes: 1
      // while the service has the request, 0 once it has let go. It is not a byte count in this
      // driver.
      return {&port->ReadQueue, &port->CurrentRead, &port->ReadIntervalTimer,
              &port->ReadTotalTimer, &port->ReadIntervalTimeoutDpc, &port->ReadTotalTimeoutDpc,
              g_timeouts.readInterval, g_timeouts.readTotal, &port->ReadRemaining,
              StartHeldRead, TakeNextRequest, CancelHeldRead, TakeReadFromService};
    case Kind::Write:
      return {&port->WriteQueue, &port->CurrentWrite, nullptr, &port->WriteTotalTimer, nullptr,
              &port->WriteTotalTimeoutDpc, 0, g_timeouts.writeTotal, &port->WriteRemaining,
              StartHeldWrite, TakeNextHeldWrite, CancelHeldWrite, TakeWriteFromService};
    case Kind::Mask:
      return {&port->MaskQueue, &port->CurrentMask, nullptr, nullptr, nullptr, nullptr, 0, 0,
              nullptr, StartHeldMask, TakeNextRequest, CancelHeldMask, nullptr};
    case Kind::Purge:
      // Purge leaves the switch for the return below it, which gives the function a result on
      // every path.
      break;
  }
  return {&port->PurgeQueue, &port->CurrentPurge, nullptr, nullptr, nullptr, nullptr, 0, 0,
          nullptr, StartHeldPurge, TakeNextRequest, CancelHeldPurge, nullptr};
}

PPORT_RECORD PortOf(PDEVICE_OBJECT device) {
  return static_cast<PPORT_RECORD>(device->DeviceExtension);
}

// The start routine of every queue: the current request (and each one behind
// it that ends at once) gets its references; a cancelled one ends here.
NTSTATUS StartHeld(PPORT_RECORD port, Kind kind) {
  QueueParts parts = PartsOf(port, kind);
  // The caller is told only about the request it started with. Requests that follow in the loop
  // may end too, but their status goes into their own IRPs.
  NTSTATUS firstStatus = STATUS_PENDING;
  bool first = true;
  for (;;) {
    PIRP irp = *parts.slot;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Resizes share the read queue, so a request that becomes current there may be one of them and
    // not a read.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_QUEUE_SIZE) {
      // A resize takes its buffer and ends when it becomes current.
      ExFreePool(stack->Parameters.DeviceIoControl.Type3InputBuffer);
      // The pointer is cleared with the buffer gone, so that completion or cleanup cannot find it
      // and free it twice.
      stack->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
      irp->IoStatus.Status = STATUS_SUCCESS;
      if (first) firstStatus = STATUS_SUCCESS;
      first = false;
      PIRP next = nullptr;
      // Completes the request in the slot and moves the next one in. A null next means the queue
      // is empty; otherwise the loop starts the new current request.
      parts.getNext(parts.slot, parts.queue, &next, TRUE, port);
      if (next == nullptr) return firstStatus;
      continue;
    }
    // Starts the request with no references. They are added below under the cancel lock, which the
    // cancel, timer and service paths must take before they can drop one.
    SetRequestReferences(irp, 0);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Checked under the cancel lock so that no cancel is missed: it either set the flag before
    // this point or will find the cancel routine installed below.
    if (irp->Cancel) {
      // Released before getNext, because TakeNextHeldWrite takes the cancel lock itself and would
      // otherwise deadlock.
      IoReleaseCancelSpinLock(irql);
      irp->IoStatus.Status = STATUS_CANCELLED;
      irp->IoStatus.Information = 0;
      if (first) firstStatus = STATUS_CANCELLED;
      first = false;
      PIRP next = nullptr;
      parts.getNext(parts.slot, parts.queue, &next, TRUE, port);
      if (next == nullptr) return firstStatus;
      continue;
    }
    // A dispatch routine that returns STATUS_PENDING must have marked the IRP. It is done before
    // the lock is released, since the request may be completed by another path from then on.
    if (first) IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, parts.cancel);
    AddRequestReference(irp, REF_CANCEL);
    if (parts.totalTimer != nullptr && parts.totalDue != 0) {
      // The reference comes before the timer is set, so the timer's DPC finds a reference to drop
      // however soon it runs.
      AddRequestReference(irp, REF_TOTAL_TIMER);
      SetPortTimer(parts.totalTimer, parts.totalDue, parts.totalDpc, port);
    }
    if (parts.intervalTimer != nullptr && parts.intervalDue != 0) {
      AddRequestReference(irp, REF_INTERVAL_TIMER);
      SetPortTimer(parts.intervalTimer, parts.intervalDue, parts.intervalDpc, port);
    }
    if (parts.serviceHold != nullptr) {
      // Cancel lock before PortLock, as the data path hands a request over.
      KeAcquireSpinLockAtDpcLevel(&port->PortLock);
      *parts.serviceHold = 1;
      KeReleaseSpinLockFromDpcLevel(&port->PortLock);
      // PortLock is already free, so the service could end the request before this line. Its DPC
      // must wait for the cancel lock, still held here, so the reference is in place before it can
      // be dropped.
      AddRequestReference(irp, REF_SERVICE);
    }
    IoReleaseCancelSpinLock(irql);
    return firstStatus;
  }
}

VOID Drop(PPORT_RECORD port, Kind kind, KIRQL irql, NTSTATUS status, ULONG bit,
          bool takeBack) {
  // Called with the cancel lock held; irql is the level to restore when DropCurrentReference
  // releases it. The bit names the party giving up its claim, and the request completes once no
  // other party still holds one.
  QueueParts parts = PartsOf(port, kind);
  DropCurrentReference(port, takeBack ? parts.takeBack : nullptr, irql, status, parts.slot,
                       parts.queue, parts.intervalTimer, parts.totalTimer, parts.start,
                       parts.getNext, bit);
}

NTSTATUS StartHeldWrite(PPORT_RECORD port) { return StartHeld(port, Kind::Write); }
NTSTATUS StartHeldMask(PPORT_RECORD port) { return StartHeld(port, Kind::Mask); }
NTSTATUS StartHeldPurge(PPORT_RECORD port) { return StartHeld(port, Kind::Purge); }

VOID CancelHeldRead(PDEVICE_OBJECT device, PIRP irp) {
  // The I/O manager calls a cancel routine with the cancel lock held and the previous level saved
  // in CancelIrql, so the lock is passed on and not taken again.
  Drop(PortOf(device), Kind::Read, irp->CancelIrql, STATUS_CANCELLED, REF_CANCEL, true);
}
VOID CancelHeldWrite(PDEVICE_OBJECT device, PIRP irp) {
  Drop(PortOf(device), Kind::Write, irp->CancelIrql, STATUS_CANCELLED, REF_CANCEL, true);
}
VOID CancelHeldMask(PDEVICE_OBJECT device, PIRP irp) {
  // No take-back, since a mask request is never held by the service.
  Drop(PortOf(device), Kind::Mask, irp->CancelIrql, STATUS_CANCELLED, REF_CANCEL, false);
}
VOID CancelHeldPurge(PDEVICE_OBJECT device, PIRP irp) {
  Drop(PortOf(device), Kind::Purge, irp->CancelIrql, STATUS_CANCELLED, REF_CANCEL, false);
}

// Cancel lock held: the service lets go of the request if it still has it.
VOID TakeBack(PPORT_RECORD port, Kind kind) {
  QueueParts parts = PartsOf(port, kind);
  KeAcquireSpinLockAtDpcLevel(&port->PortLock);
  // If the flag is already 0, ServiceEnds has claimed the request and queued its DPC. That DPC
  // will drop REF_SERVICE, so clearing it here as well would drop it twice.
  if (*parts.serviceHold != 0) {
    *parts.serviceHold = 0;
    ClearRequestReference(*parts.slot, REF_SERVICE);
  }
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);
}

VOID TakeWriteFromService(PPORT_RECORD port) { TakeBack(port, Kind::Write); }

// Like the write path's: a finished write gives its characters back.
VOID TakeNextHeldWrite(PIRP* slot, PLIST_ENTRY queue, PIRP* next, BOOLEAN complete,
                       PPORT_RECORD port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Must happen while the finished write is still in the slot, since the next call replaces it.
  // The slot may be empty, in which case there is nothing to give back.
  if (*slot != nullptr) port->QueuedOutputChars -= ::OutputCharsOf(*slot);
  // The cancel lock is passed on with its saved level, so the count and the slot change under one
  // hold of the lock.
  TakeNextRequestLocked(slot, queue, next, complete, port, irql);
}

VOID ServiceDoneDpc(Kind kind, PVOID context) {
  auto* port = static_cast<PPORT_RECORD>(context);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // No take-back is needed: ServiceEnds cleared the hold flag before it queued this DPC, and the
  // service reference is the one being dropped.
  Drop(port, kind, irql, STATUS_SUCCESS, REF_SERVICE, false);
  // Pairs with the count that QueuePortDpc added, and comes last because the port may be
  // considered idle afterwards.
  PortDpcFinished(port);
}

VOID TimeoutDpc(Kind kind, ULONG bit, PVOID context) {
  auto* port = static_cast<PPORT_RECORD>(context);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // With a timeout the service may still have the request, so it is taken back first. Otherwise
  // its reference would keep the timed-out request from completing.
  Drop(port, kind, irql, STATUS_TIMEOUT, bit, true);
  PortDpcFinished(port);
}

VOID ReadCompleteDpc(PKDPC, PVOID context, PVOID, PVOID) { ServiceDoneDpc(Kind::Read, context); }
VOID WriteCompleteDpc(PKDPC, PVOID context, PVOID, PVOID) { ServiceDoneDpc(Kind::Write, context); }
VOID ReadTotalTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  TimeoutDpc(Kind::Read, REF_TOTAL_TIMER, context);
}
VOID ReadIntervalTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  TimeoutDpc(Kind::Read, REF_INTERVAL_TIMER, context);
}
VOID WriteTotalTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  TimeoutDpc(Kind::Write, REF_TOTAL_TIMER, context);
}

bool ServiceEnds(PPORT_RECORD port, Kind kind, PKDPC dpc) {
  QueueParts parts = PartsOf(port, kind);
  KIRQL irql;
  KeAcquireSpinLock(&port->PortLock, &irql);
  // The flag is tested, cleared and followed by the queuing under one hold of PortLock. The
  // service and TakeBack can therefore not both claim the request, and a second call returns false
  // without queuing a DPC.
  bool held = *parts.serviceHold != 0;
  if (held) {
    *parts.serviceHold = 0;
    QueuePortDpc(dpc, nullptr, nullptr, port);
  }
  KeReleaseSpinLock(&port->PortLock, irql);
  return held;
}

NTSTATUS CompleteAtOnce(PPORT_RECORD port, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  // The IRP may be gone after this call, so only the port and the saved status are used below. The
  // count is released after completion, so a drained count means the request has really ended.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

NTSTATUS DispatchControl(PPORT_RECORD port, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_XOFF_COUNTER:
      // Immediate characters are treated as ordinary entries of the write queue here; the port's
      // separate immediate slot is not used.
      return EnqueueOrStart(port, irp, &port->WriteQueue, &port->CurrentWrite, StartHeldWrite);
    case IOCTL_SERIAL_SET_QUEUE_SIZE: {
      // The new receive buffer travels with the request until it is current.
      PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, 256, 0x584D4F43);  // "COMX"
      if (buffer == nullptr) return CompleteAtOnce(port, irp, STATUS_INSUFFICIENT_RESOURCES);
      stack->Parameters.DeviceIoControl.Type3InputBuffer = buffer;
      return EnqueueOrStart(port, irp, &port->ReadQueue, &port->CurrentRead, StartHeldRead);
    }
    case IOCTL_SERIAL_SET_WAIT_MASK:
    case IOCTL_SERIAL_WAIT_ON_MASK:
      return EnqueueOrStart(port, irp, &port->MaskQueue, &port->CurrentMask, StartHeldMask);
    case IOCTL_SERIAL_PURGE:
      return EnqueueOrStart(port, irp, &port->PurgeQueue, &port->CurrentPurge, StartHeldPurge);
    case IOCTL_SERIAL_GET_COMMSTATUS: {
      KIRQL irql;
      KeAcquireSpinLock(&port->PortLock, &irql);
      // Clearing the errors is all that is done; no status record is written and Information stays
      // 0. It is what lets later requests past FailOnLineError.
      port->LineErrors = 0;
      KeReleaseSpinLock(&port->PortLock, irql);
      return CompleteAtOnce(port, irp, STATUS_SUCCESS);
    }
    default:
      return CompleteAtOnce(port, irp, STATUS_SUCCESS);
  }
}

NTSTATUS DispatchHeld(PDEVICE_OBJECT device, PIRP irp) {
  {
    std::lock_guard<std::mutex> lock(g_dispatchedMutex);
    // Recorded before admission, so requests that are then parked or refused appear in the list
    // too.
    g_dispatched.push_back(irp);
  }
  PPORT_RECORD port = PortOf(device);
  NTSTATUS status = AdmitRequest(irp, port);
  // The request has been parked and may already be cancelled or restarted elsewhere, so neither it
  // nor the count is touched again.
  if (status == STATUS_PENDING) return status;
  if (status != STATUS_SUCCESS) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // A refused request was still counted by AdmitRequest, so it must be released here. A parked
    // one returns above without a release.
    ReleaseRequest(port);
    return status;
  }
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  // Plug and Play and power requests must work whatever the line state, so they skip the error
  // check.
  if (major != IRP_MJ_PNP && major != IRP_MJ_POWER) {
    status = FailOnLineError(device, irp);
    // On failure the request has already been completed and its count given back, so completing it
    // here would do both twice.
    if (status != STATUS_SUCCESS) return status;
  }
  irp->IoStatus.Information = 0;
  switch (major) {
    case IRP_MJ_READ:
      return EnqueueOrStart(port, irp, &port->ReadQueue, &port->CurrentRead, StartHeldRead);
    case IRP_MJ_WRITE:
      return EnqueueOrStart(port, irp, &port->WriteQueue, &port->CurrentWrite, StartHeldWrite);
    case IRP_MJ_DEVICE_CONTROL:
      return DispatchControl(port, irp);
    default:
      return CompleteAtOnce(port, irp, STATUS_SUCCESS);
  }
}

}  // namespace

NTSTATUS StartHeldRead(PPORT_RECORD port) { return StartHeld(port, Kind::Read); }
VOID TakeReadFromService(PPORT_RECORD port) { TakeBack(port, Kind::Read); }

void InstallHeldDriver(PDRIVER_OBJECT driver, PPORT_RECORD port, HeldTimeouts timeouts) {
  // Set before the dispatch routines are replaced, so the first request already starts with the
  // new timeouts.
  g_timeouts = timeouts;
  {
    std::lock_guard<std::mutex> lock(g_dispatchedMutex);
    g_dispatched.clear();
  }
  // Every major function goes to the same routine, which sorts them itself and completes those it
  // does not queue with success.
  for (auto& routine : driver->MajorFunction) routine = DispatchHeld;
  KeInitializeDpc(&port->ReadCompleteDpc, ReadCompleteDpc, port);
  KeInitializeDpc(&port->WriteCompleteDpc, WriteCompleteDpc, port);
  KeInitializeDpc(&port->ReadTotalTimeoutDpc, ReadTotalTimeoutDpc, port);
  KeInitializeDpc(&port->ReadIntervalTimeoutDpc, ReadIntervalTimeoutDpc, port);
  // Mask and purge requests have no timers and no service, so they need no DPC and end by being
  // cancelled or replaced.
  KeInitializeDpc(&port->WriteTotalTimeoutDpc, WriteTotalTimeoutDpc, port);
}

bool ServiceEndsRead(PPORT_RECORD port) {
  // True means the read was held and its completion DPC is now queued, not that it has completed.
  // Wait for idle before checking its status.
  return ServiceEnds(port, Kind::Read, &port->ReadCompleteDpc);
}
bool ServiceEndsWrite(PPORT_RECORD port) {
  return ServiceEnds(port, Kind::Write, &port->WriteCompleteDpc);
}

std::vector<PIRP> DispatchedRequests() {
  std::lock_guard<std::mutex> lock(g_dispatchedMutex);
  // Returns a copy made under the lock, so the caller can walk it while requests still arrive. The
  // list does not keep the IRPs alive, so use the pointers for comparison only.
  return g_dispatched;
}

}  // namespace core_test
