// Read requests: answered first from the receive buffer, then by the interrupt
// service filling the read's own buffer until it is full or one of its
// timeouts ends it; and the receive-buffer resize that waits its turn in the
// read queue.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "usb/usb_transport.h"

namespace {

// Runs each read from dispatch until it is finished or waiting. StartRead works through
// CurrentRead and stops at the first request that has to wait. Characters already in the circular
// receive buffer are copied out first, and only then do FillBuffer, FillPointer and FillLast turn
// to the read's own memory, which keeps the characters in order. A waiting read holds one
// reference each for the service, its cancel routine and any timer it armed; each ending drops its
// own through DropCurrentReference and LastReadCount carries the reason to the interval poll.
// Where both locks are held, the cancel spin lock is taken before PortLock.
const ULONG MAXULONG_VALUE = 0xFFFFFFFFu;

// Relative due time of a total timeout of this many milliseconds. Totals too
// large for the 64-bit due time wait as long as it can express rather than
// wrapping into an expiry at once.
LONGLONG RelativeMilliseconds(ULONGLONG Milliseconds) {
  const ULONGLONG limit = 0x7FFFFFFFFFFFFFFFull / 10000;
  if (Milliseconds > limit) {
    Milliseconds = limit;
  }
  // Due times count in units of 100 ns and a negative one is relative to now: 50 ms gives -500000.
  return -(LONGLONG)(Milliseconds * 10000);
}

PUCHAR ReadBuffer(PIRP Irp) { return (PUCHAR)Irp->AssociatedIrp.SystemBuffer; }

ULONG ReadLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length; }

// Copies Count characters from RxFirst on, in two pieces when they wrap past
// the end of the receive buffer, and moves RxFirst past them. PortLock held.
VOID CopyOutOfRing(PPORT_RECORD Port, PUCHAR Destination, ULONG Count) {
  // With a 16-byte buffer, RxFirst at offset 12 and Count 6, toEnd is 4: four bytes come from the
  // end, two from the start, and RxFirst lands on offset 2. RxBufferCount is left alone, so the
  // caller has to account for what was taken.
  ULONG toEnd = (ULONG)(Port->RxBuffer + Port->RxBufferSize - Port->RxFirst);
  ULONG first = Count < toEnd ? Count : toEnd;
  RtlCopyMemory(Destination, Port->RxFirst, first);
  if (Count > first) {
    RtlCopyMemory(Destination + first, Port->RxBuffer, Count - first);
    Port->RxFirst = Port->RxBuffer + (Count - first);
  } else {
    Port->RxFirst += first;
    // A copy that ends exactly at the end of the buffer wraps here, so RxFirst never rests one
    // past the last byte.
    if (Port->RxFirst == Port->RxBuffer + Port->RxBufferSize) {
      Port->RxFirst = Port->RxBuffer;
    }
  }
}

// Which timeouts a read runs under, decided from SERIAL_TIMEOUTS when it starts.
struct READ_PLAN {
  BOOLEAN UseInterval;
  BOOLEAN UseTotal;
  BOOLEAN ReturnNow;
  BOOLEAN ReturnOnAny;
  BOOLEAN AskOne;
  LONGLONG TotalDue;
};

// Takes PortLock itself, so the caller must not hold it, and needs ReadRemaining already set
// because the total depends on it. The timeouts are copied in one hold so that the values belong
// together.
READ_PLAN PlanRead(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  SERIAL_TIMEOUTS timeouts = Port->Timeouts;
  ReleasePortLock(Port, irql);

  ULONG interval = timeouts.ReadIntervalTimeout;
  ULONG multiplier = timeouts.ReadTotalTimeoutMultiplier;
  ULONG constant = timeouts.ReadTotalTimeoutConstant;
  READ_PLAN plan = {};

  if (interval != 0 && interval != MAXULONG_VALUE) {
    plan.UseInterval = TRUE;
    // The interval is kept in 100 ns units to compare with system time: 20 ms becomes 200000.
    // IntervalPeriod is only how often the timer polls, chosen by whether the interval lies below
    // the cut-over.
    Port->IntervalTime = (ULONGLONG)interval * 10000;
    Port->IntervalPeriod = Port->IntervalTime < (ULONGLONG)Port->IntervalCutOver
                               ? &Port->ShortIntervalPeriod
                               : &Port->LongIntervalPeriod;
  }

  // An interval of MAXULONG selects a mode instead of a time. With constant and multiplier both
  // zero the read returns at once with what is buffered; with a constant below MAXULONG it returns
  // as soon as the buffer has given it something, else it waits for the total. A multiplier of
  // MAXULONG as well asks for a single character and leaves the constant alone as the total.
  if (interval == MAXULONG_VALUE) {
    if (constant == 0 && multiplier == 0) {
      plan.ReturnNow = TRUE;
    } else if (constant != MAXULONG_VALUE) {
      plan.ReturnOnAny = TRUE;
      plan.UseTotal = TRUE;
      if (multiplier == MAXULONG_VALUE) {
        plan.AskOne = TRUE;
        multiplier = 0;
      }
    }
    // A constant of MAXULONG: no timeout at all, the read waits until full.
  } else if (multiplier != 0 || constant != 0) {
    plan.UseTotal = TRUE;
  }

  if (plan.UseTotal) {
    // For 100 characters still wanted, a multiplier of 2 and a constant of 50 this gives 250 ms.
    // The cast makes the product 64 bits wide, so a long read does not wrap it.
    ULONGLONG milliseconds = (ULONGLONG)Port->ReadRemaining * multiplier + constant;
    plan.TotalDue = RelativeMilliseconds(milliseconds);
  }
  return plan;
}

// Runs the read in CurrentRead. Returns TRUE when it went on in the service
// (pending); otherwise its final status is stored in it.
BOOLEAN StartOneRead(PPORT_RECORD Port, PIRP Irp) {
  Port->ReadRemaining = ReadLength(Irp);
  // A timer left from an earlier read must not fire into this one.
  CancelPortTimer(&Port->ReadTotalTimer, Port);
  CancelPortTimer(&Port->ReadIntervalTimer, Port);

  READ_PLAN plan = PlanRead(Port);

  KIRQL irql;
  AcquirePortLock(Port, &irql);
  ULONG copied = CopyFromRxBuffer(Port);
  ConsumeRxBuffer(Port, copied);
  // A read that is already satisfied ends here, before it has references, timers or a cancel
  // routine to undo.
  if (plan.ReturnNow || Port->ReadRemaining == 0 ||
      (plan.ReturnOnAny && Irp->IoStatus.Information != 0)) {
    ReleasePortLock(Port, irql);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return FALSE;
  }
  ReleasePortLock(Port, irql);

  SetRequestReferences(Irp, 0);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);

  // Tested under the cancel lock, which stays held until the cancel routine is set. A cancel that
  // came earlier found no routine to call, so without this test the read would go on waiting.
  if (Irp->Cancel) {
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    IoReleaseCancelSpinLock(cancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    return FALSE;
  }

  // Reached only when the first copy found nothing, since ReturnOnAny would have ended the read
  // otherwise. Length and ReadRemaining shrink together because their difference is the offset of
  // the next character; changing only one would misplace it.
  if (plan.AskOne) {
    Port->ReadRemaining = 1;
    IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length = 1;
  }

  // PortLock was free for a moment after the first copy, so characters may have arrived since;
  // this second attempt can fill the read after all.
  if (GiveReadToService(Port)) {
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    IoReleaseCancelSpinLock(cancelIrql);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return FALSE;
  }

  if (plan.UseTotal) {
    // Each reference is added before its timer is set. The expiry routines begin by taking the
    // cancel lock held here, so they cannot act on a half-prepared read.
    AddRequestReference(Irp, REF_TOTAL_TIMER);
    SetPortTimer(&Port->ReadTotalTimer, plan.TotalDue, &Port->ReadTotalTimeoutDpc, Port);
  }
  if (plan.UseInterval) {
    AddRequestReference(Irp, REF_INTERVAL_TIMER);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Port->LastReadTime = now.QuadPart;
    SetPortTimer(&Port->ReadIntervalTimer, *Port->IntervalPeriod, &Port->ReadIntervalTimeoutDpc,
                 Port);
  }
  // Marked before the locks are dropped: from then on a timeout, a cancel or the service may
  // finish the request, and it must not be touched here again.
  IoMarkIrpPending(Irp);
  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  IoReleaseCancelSpinLock(cancelIrql);
  return TRUE;
}

VOID RearmIntervalTimer(PPORT_RECORD Port) {
  SetPortTimer(&Port->ReadIntervalTimer, *Port->IntervalPeriod, &Port->ReadIntervalTimeoutDpc,
               Port);
}

// Ends the current read from the interval poll with the given status.
VOID EndReadFromInterval(PPORT_RECORD Port, KIRQL OldIrql, NTSTATUS Status) {
  DropCurrentReference(Port, GrabReadFromService, OldIrql, Status, &Port->CurrentRead,
                       &Port->ReadQueue, &Port->ReadIntervalTimer, &Port->ReadTotalTimer,
                       StartRead, TakeNextRequest, REF_INTERVAL_TIMER);
}

}  // namespace

NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status = AdmitRequest(Irp, port);
  if (status == STATUS_PENDING) {
    return status;
  }
  if (status != STATUS_SUCCESS) {
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return status;
  }
  // On this result the request is neither completed nor released here, unlike the failure above.
  if (FailOnLineError(DeviceObject, Irp) == STATUS_CANCELLED) {
    return STATUS_CANCELLED;
  }

  // CopyFromRxBuffer adds to this count and GiveReadToService uses it as an offset, so it has to
  // start at zero.
  Irp->IoStatus.Information = 0;
  // An empty read never reaches the service, where FillLast would point one byte before its
  // buffer.
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length == 0) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_SUCCESS;
  }
  return EnqueueOrStart(port, Irp, &port->ReadQueue, &port->CurrentRead, StartRead);
}

// Returns the outcome of the first request only, the one the caller started; those taken from the
// queue afterwards carry their own status. When a read stays pending the loop stops, and the
// endings pass StartRead to DropCurrentReference to carry the queue on.
NTSTATUS StartRead(PPORT_RECORD Port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = Port->CurrentRead;
  IoReleaseCancelSpinLock(irql);

  BOOLEAN first = TRUE;
  NTSTATUS firstStatus = STATUS_PENDING;
  while (irp != NULL) {
    BOOLEAN pending;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
      // A receive-buffer resize: its turn in the queue means no read is in
      // the service while the buffers are swapped.
      ResizeRxBuffer(Port);
      pending = FALSE;
    } else {
      pending = StartOneRead(Port, irp);
    }
    if (first) {
      // Read before TakeNextRequest moves this request out of CurrentRead.
      firstStatus = pending ? STATUS_PENDING : irp->IoStatus.Status;
      first = FALSE;
    }
    if (pending) {
      break;
    }
    PIRP next = NULL;
    TakeNextRequest(&Port->CurrentRead, &Port->ReadQueue, &next, TRUE, Port);
    irp = next;
  }
  return firstStatus;
}

// PortLock held. Appends to what the read already has: with a length of 100 and 60 remaining,
// copying starts at offset 40. RxBufferCount is not reduced here, so ConsumeRxBuffer must follow
// with the returned count under the same hold.
ULONG CopyFromRxBuffer(PPORT_RECORD Port) {
  PIRP read = Port->CurrentRead;
  ULONG count = Port->RxBufferCount < Port->ReadRemaining ? Port->RxBufferCount
                                                          : Port->ReadRemaining;
  if (count != 0) {
    PUCHAR destination = ReadBuffer(read) + (ReadLength(read) - Port->ReadRemaining);
    CopyOutOfRing(Port, destination, count);
    Port->ReadRemaining -= count;
    read->IoStatus.Information += count;
  }
  return count;
}

VOID ConsumeRxBuffer(PPORT_RECORD Port, ULONG Count) {
  Port->RxBufferCount -= Count;
  // The hold is released first because ResumeReceiveFromRing does nothing while RX_HOLD_RTS is
  // set.
  ReleaseReceiveHold(Port);
  if (Count != 0) {
    ResumeReceiveFromRing(Port);
  }
}

// Called with the cancel lock and PortLock held. Returns TRUE when the buffered characters
// completed the read; otherwise the receive buffer is now empty and new characters can go straight
// to the read without overtaking older ones.
BOOLEAN GiveReadToService(PPORT_RECORD Port) {
  PIRP read = Port->CurrentRead;
  ULONG copied = CopyFromRxBuffer(Port);
  ConsumeRxBuffer(Port, copied);
  if (Port->ReadRemaining == 0) {
    return TRUE;
  }

  Port->LastReadCount = (LONG)read->IoStatus.Information;
  Port->ServiceReadCount = 0;
  PUCHAR buffer = ReadBuffer(read);
  // FillBuffer differing from RxBuffer is what marks a read as being in the service;
  // GrabReadFromService and DiscardRxBuffer test for it. For a length of 10 with 4 delivered,
  // FillPointer is at offset 4 and FillLast, the last usable byte, at offset 9.
  Port->FillBuffer = buffer;
  Port->FillPointer = buffer + read->IoStatus.Information;
  Port->FillLast = buffer + ReadLength(read) - 1;

  IoSetCancelRoutine(read, CancelCurrentRead);
  AddRequestReference(read, REF_SERVICE | REF_CANCEL);
  return FALSE;
}

VOID GrabReadFromService(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // Once the pointers are back on the receive buffer a second call changes nothing, so more than
  // one ending may call this.
  if (Port->FillBuffer != Port->RxBuffer) {
    PIRP read = Port->CurrentRead;
    // Every character delivered, by the copies or by the service.
    read->IoStatus.Information = (ULONG_PTR)(Port->FillPointer - ReadBuffer(read));
    Port->RxBufferCount = 0;
    Port->FillBuffer = Port->RxBuffer;
    Port->FillPointer = Port->RxBuffer;
    Port->RxFirst = Port->RxBuffer;
    Port->FillLast = Port->RxBuffer + Port->RxBufferSize - 1;
    ClearRequestReference(read, REF_SERVICE);
  }
  ReleasePortLock(Port, irql);
}

VOID SnapshotReadCount(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->LastReadCount = (LONG)Port->ServiceReadCount;
  Port->ServiceReadCount = 0;
  ReleasePortLock(Port, irql);
}

VOID NTAPI ReadCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                     PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  port->LastReadCount = LAST_READ_COMPLETE;
  // Passes NULL where the other endings pass GrabReadFromService, and drops REF_SERVICE, the
  // reference that routine would clear.
  DropCurrentReference(port, NULL, irql, STATUS_SUCCESS, &port->CurrentRead, &port->ReadQueue,
                       &port->ReadIntervalTimer, &port->ReadTotalTimer, StartRead,
                       TakeNextRequest, REF_SERVICE);
  PortDpcFinished(port);
}

VOID NTAPI ReadTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                         PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Stored before the reference is dropped, so an interval poll that runs later ends with
  // STATUS_TIMEOUT too.
  port->LastReadCount = LAST_READ_TOTAL;
  DropCurrentReference(port, GrabReadFromService, irql, STATUS_TIMEOUT, &port->CurrentRead,
                       &port->ReadQueue, &port->ReadIntervalTimer, &port->ReadTotalTimer,
                       StartRead, TakeNextRequest, REF_TOTAL_TIMER);
  PortDpcFinished(port);
}

// Polls for a gap between characters. Branches that rearm the timer keep its reference and release
// the cancel lock themselves; those that end the read hand the lock's old IRQL to
// DropCurrentReference.
VOID NTAPI ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                            PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);

  LONG last = port->LastReadCount;
  if (last == LAST_READ_TOTAL) {
    EndReadFromInterval(port, irql, STATUS_TIMEOUT);
  } else if (last == LAST_READ_COMPLETE) {
    EndReadFromInterval(port, irql, STATUS_SUCCESS);
  } else if (last == LAST_READ_CANCEL) {
    EndReadFromInterval(port, irql, STATUS_CANCELLED);
  } else {
    // ServiceReadCount is moved under PortLock by SnapshotReadCount; reading
    // it here under the cancel lock only decides whether to look closer.
    KeAcquireSpinLockAtDpcLevel(&port->PortLock);
    BOOLEAN arrived = (BOOLEAN)(port->ServiceReadCount != 0);
    KeReleaseSpinLockFromDpcLevel(&port->PortLock);

    LARGE_INTEGER now;
    if (arrived) {
      // PortLock had to be released first, since SnapshotReadCount takes it. The time recorded is
      // that of this poll, not of the character's arrival, so a gap may run somewhat past the
      // interval before it is noticed.
      SnapshotReadCount(port);
      KeQuerySystemTime(&now);
      port->LastReadTime = now.QuadPart;
      RearmIntervalTimer(port);
      IoReleaseCancelSpinLock(irql);
    } else if (last == 0) {
      // The interval does not run before the first character.
      RearmIntervalTimer(port);
      IoReleaseCancelSpinLock(irql);
    } else {
      KeQuerySystemTime(&now);
      // For a 20 ms interval IntervalTime is 200000: a poll 15 ms after LastReadTime sees 150000
      // and rearms, one at 25 ms sees 250000 and ends the read.
      if ((ULONGLONG)(now.QuadPart - port->LastReadTime) >= port->IntervalTime) {
        EndReadFromInterval(port, irql, STATUS_TIMEOUT);
      } else {
        RearmIntervalTimer(port);
        IoReleaseCancelSpinLock(irql);
      }
    }
  }
  PortDpcFinished(port);
}

// The I/O manager calls this with the cancel spin lock held; CancelIrql is the level to return to
// when it is released.
VOID NTAPI CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  port->LastReadCount = LAST_READ_CANCEL;
  DropCurrentReference(port, GrabReadFromService, Irp->CancelIrql, STATUS_CANCELLED,
                       &port->CurrentRead, &port->ReadQueue, &port->ReadIntervalTimer,
                       &port->ReadTotalTimer, StartRead, TakeNextRequest, REF_CANCEL);
}

NTSTATUS ResizeRxBuffer(PPORT_RECORD Port) {
  PIRP irp = Port->CurrentRead;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PUCHAR newBuffer = (PUCHAR)stack->Parameters.DeviceIoControl.Type3InputBuffer;
  // Taking the pointer out of the request makes this routine its owner: it is either freed below
  // or becomes the receive buffer.
  stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_SUCCESS;

  ULONG newSize = ((PSERIAL_QUEUE_SIZE)irp->AssociatedIrp.SystemBuffer)->InSize;
  if (newBuffer == NULL) {
    return STATUS_SUCCESS;
  }
  // The receive buffer never shrinks: an earlier resize may already have
  // made it as large.
  if (newSize <= Port->RxBufferSize) {
    ExFreePool(newBuffer);
    return STATUS_SUCCESS;
  }

  KIRQL irql;
  AcquirePortLock(Port, &irql);
  PUCHAR oldBuffer = Port->RxBuffer;
  // Drain and switch share one hold of PortLock, so no character can slip in between. The size
  // test above guarantees that everything buffered fits.
  ULONG moved = DrainRxBuffer(Port, newBuffer);
  SwitchRxBuffer(Port, oldBuffer, newBuffer, newSize, moved);
  ReleasePortLock(Port, irql);
  if (oldBuffer != NULL) {
    ExFreePool(oldBuffer);
  }
  return STATUS_SUCCESS;
}

ULONG DrainRxBuffer(PPORT_RECORD Port, PUCHAR Destination) {
  ULONG count = Port->RxBufferCount;
  if (count != 0) {
    CopyOutOfRing(Port, Destination, count);
  }
  return count;
}

VOID SwitchRxBuffer(PPORT_RECORD Port, PUCHAR OldBuffer, PUCHAR NewBuffer, ULONG NewSize,
                    ULONG Moved) {
  ULONG count = Port->RxBufferCount;
  // With 13 buffered and 10 moved, the count becomes 3 for the second drain, which writes at
  // offset 10; RxFirst already stands past the first 10. The full 13 is restored afterwards.
  if (count > Moved) {
    // Characters that arrived after the first drain follow the ones moved.
    Port->RxBufferCount = count - Moved;
    DrainRxBuffer(Port, NewBuffer + Moved);
  }
  Port->RxBufferCount = count;
  Port->RxBuffer = NewBuffer;
  Port->FillBuffer = NewBuffer;
  Port->RxFirst = NewBuffer;
  Port->FillLast = NewBuffer + NewSize - 1;
  Port->RxBufferSize = NewSize;
  Port->FillPointer = NewBuffer + count;
  // The limits scale with the new size: 4096 bytes give an XoffLimit of 512, an XonLimit of 2048
  // and an Rx80Mark of 3328. They are set before ReleaseReceiveHold, which measures the count
  // against XonLimit.
  Port->Handflow.XoffLimit = (LONG)(NewSize / 8);
  Port->Handflow.XonLimit = (LONG)(NewSize / 2);
  Port->Rx80Mark = 3 * (NewSize / 4) + NewSize / 16;
  ReleaseReceiveHold(Port);
  ResumeReceiveFromRing(Port);
}
