// Write requests, flushes and XOFF counters on the write queue, and the
// immediate character: dispatch, start, hand-over to the interrupt service and
// take-back, and every way each of them ends (handed over, timed out,
// cancelled, shut).
#include "core/control_requests.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

BOOLEAN IsWrite(PIRP Irp) {
  return (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_WRITE);
}

BOOLEAN IsFlush(PIRP Irp) {
  return (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS);
}

PSERIAL_XOFF_COUNTER XoffCounterOf(PIRP Irp) {
  return (PSERIAL_XOFF_COUNTER)Irp->AssociatedIrp.SystemBuffer;
}

// Milliseconds as a relative due time. Timeouts too long for the 64-bit clock
// are cut to the longest it can hold instead of wrapping into a due time in
// the past.
LONGLONG RelativeDueTime(ULONGLONG Milliseconds) {
  const ULONGLONG longest = (ULONGLONG)0x3FFFFFFFFFFFFFFFLL / 10000;
  if (Milliseconds > longest) {
    Milliseconds = longest;
  }
  return -(LONGLONG)(Milliseconds * 10000);
}

}  // namespace

NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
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
  if (FailOnLineError(DeviceObject, Irp) != STATUS_SUCCESS) {
    return STATUS_CANCELLED;
  }
  Irp->IoStatus.Information = 0;
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length == 0) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_SUCCESS;
  }
  return EnqueueOrStart(port, Irp, &port->WriteQueue, &port->CurrentWrite, StartWrite);
}

NTSTATUS StartWrite(PPORT_RECORD Port) {
  BOOLEAN first = TRUE;
  NTSTATUS firstStatus = STATUS_SUCCESS;

  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = Port->CurrentWrite;
    PIRP counter = Port->CurrentXoffCounter;
    if (counter != NULL && RequestReferences(counter) != 0) {
      // Any new output ends a counting XOFF counter.
      AddRequestReference(counter, REF_XOFF_COUNTER);
      counter->IoStatus.Information = 0;
      DropCurrentReference(Port, GrabXoffCounterFromService, irql, STATUS_SERIAL_MORE_WRITES,
                           &Port->CurrentXoffCounter, NULL, NULL, &Port->XoffCounterTimer, NULL,
                           NULL, REF_XOFF_COUNTER);
    } else {
      IoReleaseCancelSpinLock(irql);
    }

    AcquirePortLock(Port, &irql);
    SERIAL_TIMEOUTS timeouts = Port->Timeouts;
    ReleasePortLock(Port, irql);
    BOOLEAN useTimer = (BOOLEAN)(timeouts.WriteTotalTimeoutMultiplier != 0 ||
                                 timeouts.WriteTotalTimeoutConstant != 0);
    LONGLONG dueTime = 0;
    if (useTimer) {
      ULONGLONG milliseconds =
          (ULONGLONG)OutputCharsOf(irp) * timeouts.WriteTotalTimeoutMultiplier +
          timeouts.WriteTotalTimeoutConstant;
      dueTime = RelativeDueTime(milliseconds);
    }

    SetRequestReferences(irp, 0);
    IoAcquireCancelSpinLock(&irql);

    if (irp->Cancel) {
      IoReleaseCancelSpinLock(irql);
      irp->IoStatus.Status = STATUS_CANCELLED;
      irp->IoStatus.Information = 0;
      if (first) {
        firstStatus = STATUS_CANCELLED;
        first = FALSE;
      }
      PIRP next = NULL;
      TakeNextWrite(&Port->CurrentWrite, &Port->WriteQueue, &next, TRUE, Port);
      if (next == NULL) {
        return firstStatus;
      }
      continue;
    }

    if (first) {
      IoMarkIrpPending(irp);
      firstStatus = STATUS_PENDING;
      first = FALSE;
    }
    IoSetCancelRoutine(irp, CancelCurrentWrite);
    AddRequestReference(irp, REF_CANCEL);
    if (useTimer) {
      SetPortTimer(&Port->WriteTotalTimer, dueTime, &Port->WriteTotalTimeoutDpc, Port);
      AddRequestReference(irp, REF_TOTAL_TIMER);
    }
    GiveWriteToService(Port);
    IoReleaseCancelSpinLock(irql);
    return firstStatus;
  }
}

NTSTATUS StartFlush(PPORT_RECORD Port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP flush = Port->CurrentWrite;
  IoReleaseCancelSpinLock(irql);
  flush->IoStatus.Status = STATUS_SUCCESS;
  PIRP next = NULL;
  TakeNextWrite(&Port->CurrentWrite, &Port->WriteQueue, &next, TRUE, Port);
  if (next != NULL) {
    StartWrite(Port);
  }
  return STATUS_SUCCESS;
}

VOID TakeNextWrite(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                   BOOLEAN CompleteCurrent, PPORT_RECORD Port) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = *CurrentSlot;
    if (irp != NULL && !IsFlush(irp)) {
      Port->QueuedOutputChars -= OutputCharsOf(irp);
      if (!IsWrite(irp) && irp->IoStatus.Status == STATUS_SUCCESS) {
        // An XOFF counter whose XOFF character is in the ring.
        if (irp->Cancel) {
          irp->IoStatus.Status = STATUS_CANCELLED;
          irp->IoStatus.Information = 0;
        } else {
          // It now waits for received characters, not for the transmitter.
          irp->IoStatus.Information = 0;
          IoSetCancelRoutine(irp, CancelCurrentXoffCounter);
          CompleteCurrent = FALSE;
          AddRequestReference(irp, REF_CANCEL);
          Port->CurrentXoffCounter = irp;
          GiveXoffCounterToService(Port);
          ULONG timeout = XoffCounterOf(irp)->Timeout;
          if (timeout != 0) {
            SetPortTimer(&Port->XoffCounterTimer, RelativeDueTime(timeout),
                         &Port->XoffCounterTimeoutDpc, Port);
            AddRequestReference(irp, REF_TOTAL_TIMER);
          }
        }
      }
    }

    TakeNextRequestLocked(CurrentSlot, Queue, NextRequest, CompleteCurrent, Port, irql);

    PIRP next = *NextRequest;
    if (next != NULL && IsFlush(next)) {
      // Every write queued before the flush has been handed over.
      next->IoStatus.Status = STATUS_SUCCESS;
      CompleteCurrent = TRUE;
      continue;
    }
    if (next == NULL) {
      IoAcquireCancelSpinLock(&irql);
      CheckTransmitEmpty(Port);
      IoReleaseCancelSpinLock(irql);
    }
    return;
  }
}

VOID GiveWriteToService(PPORT_RECORD Port) {
  PIRP irp = Port->CurrentWrite;
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (IsWrite(irp)) {
    Port->WriteRemaining = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    Port->WriteNext = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
  } else {
    Port->WriteRemaining = 1;
    Port->WriteNext = &XoffCounterOf(irp)->XoffChar;
  }
  AddRequestReference(irp, REF_SERVICE);
  BOOLEAN wake = FALSE;
  if (!Port->ImmediatePending && Port->TransmitterEmpty) {
    link->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
    wake = TRUE;
  }
  if ((Port->Handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) {
    // At DISPATCH_LEVEL only the image changes; it is changed under PortLock,
    // where the transmit pass looks at it.
    SetRts(Port);
  }
  ReleasePortLock(Port, irql);
  if (wake) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
}

VOID GrabWriteFromService(PPORT_RECORD Port) {
  PIRP irp = Port->CurrentWrite;
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (Port->WriteRemaining != 0) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information =
        IsWrite(irp) ? stack->Parameters.Write.Length - Port->WriteRemaining : 0;
    ClearRequestReference(irp, REF_SERVICE);
    // The request may be completed as soon as this returns: from here on the
    // service finds nothing of it to hand over, even one waiting for room.
    Port->WriteRemaining = 0;
    if (link->TxShut) {
      // The aborted write ends here rather than through its completion; the
      // caller releases the purge waiting for it once the write is complete.
      link->TxShut = 0;
    }
  }
  InterlockedExchange(&Port->WriteGrabbed, 1);
  // A service waiting for room for this write returns and finds nothing.
  BOOLEAN writer = ClaimWaitingWriter(link);
  ReleasePortLock(Port, irql);
  ReleaseWriter(link, writer);
}

VOID NTAPI WriteCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                      PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  PUSB_LINK link = port->UsbLink;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = port->CurrentWrite;
  if (irp == NULL) {
    IoReleaseCancelSpinLock(irql);
    PortDpcFinished(port);
    return;
  }

  KeAcquireSpinLockAtDpcLevel(&port->PortLock);
  BOOLEAN shut = link->TxShut;
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);

  if (!shut) {
    irp->IoStatus.Information = OutputCharsOf(irp);
    DropCurrentReference(port, NULL, irql, STATUS_SUCCESS, &port->CurrentWrite, &port->WriteQueue,
                         NULL, &port->WriteTotalTimer, StartWrite, TakeNextWrite, REF_SERVICE);
    PortDpcFinished(port);
    return;
  }

  // Transmission was shut under the write: it ends as cancelled. The shut is
  // lifted first, so that the write queued behind it (queued after the purge
  // emptied the queue) is started normally instead of staying queued for good,
  // and the queued-output count loses exactly this write's characters.
  DbgPrint(" !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
  ClearRequestReference(irp, REF_SERVICE);
  KeAcquireSpinLockAtDpcLevel(&port->PortLock);
  link->TxShut = 0;
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);
  DropCurrentReference(port, NULL, irql, STATUS_CANCELLED, &port->CurrentWrite, &port->WriteQueue,
                       NULL, &port->WriteTotalTimer, StartWrite, TakeNextWrite, REF_CANCEL);
  KeSetEvent(&link->TxShutClearedEvent, IO_NO_INCREMENT, FALSE);
  PortDpcFinished(port);
}

VOID NTAPI WriteTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (port->CurrentWrite == NULL) {
    IoReleaseCancelSpinLock(irql);
    PortDpcFinished(port);
    return;
  }
  DropCurrentReference(port, GrabWriteFromService, irql, STATUS_TIMEOUT, &port->CurrentWrite,
                       &port->WriteQueue, NULL, &port->WriteTotalTimer, StartWrite, TakeNextWrite,
                       REF_TOTAL_TIMER);
  InterlockedExchange(&port->WriteGrabbed, 0);
  // A purge waiting for a shut write it ended looks again, now that the write
  // is complete.
  KeSetEvent(&port->UsbLink->TxShutClearedEvent, IO_NO_INCREMENT, FALSE);
  PortDpcFinished(port);
}

VOID NTAPI CancelCurrentWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  DropCurrentReference(port, GrabWriteFromService, Irp->CancelIrql, STATUS_CANCELLED,
                       &port->CurrentWrite, &port->WriteQueue, NULL, &port->WriteTotalTimer,
                       StartWrite, TakeNextWrite, REF_CANCEL);
  InterlockedExchange(&port->WriteGrabbed, 0);
  KeSetEvent(&port->UsbLink->TxShutClearedEvent, IO_NO_INCREMENT, FALSE);
}

// ---- XOFF counter -------------------------------------------------------------

VOID GiveXoffCounterToService(PPORT_RECORD Port) {
  PIRP irp = Port->CurrentXoffCounter;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->XoffCountdown = XoffCounterOf(irp)->Counter;
  ReleasePortLock(Port, irql);
  AddRequestReference(irp, REF_SERVICE);
}

VOID GrabXoffCounterFromService(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (Port->XoffCountdown != 0) {
    Port->XoffCountdown = 0;
    ClearRequestReference(Port->CurrentXoffCounter, REF_SERVICE);
  }
  ReleasePortLock(Port, irql);
}

VOID NTAPI XoffCounterCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                            PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (port->CurrentXoffCounter == NULL) {
    IoReleaseCancelSpinLock(irql);
  } else {
    DropCurrentReference(port, NULL, irql, STATUS_SUCCESS, &port->CurrentXoffCounter, NULL, NULL,
                         &port->XoffCounterTimer, NULL, NULL, REF_SERVICE);
  }
  PortDpcFinished(port);
}

VOID NTAPI XoffCounterTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (port->CurrentXoffCounter == NULL) {
    IoReleaseCancelSpinLock(irql);
  } else {
    DropCurrentReference(port, GrabXoffCounterFromService, irql, STATUS_SERIAL_COUNTER_TIMEOUT,
                         &port->CurrentXoffCounter, NULL, NULL, NULL, NULL, NULL,
                         REF_TOTAL_TIMER);
  }
  PortDpcFinished(port);
}

VOID NTAPI CancelCurrentXoffCounter(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  DropCurrentReference(port, GrabXoffCounterFromService, Irp->CancelIrql, STATUS_CANCELLED,
                       &port->CurrentXoffCounter, NULL, NULL, &port->XoffCounterTimer, NULL, NULL,
                       REF_CANCEL);
}

// ---- immediate character ---------------------------------------------------------

VOID GiveImmediateToService(PPORT_RECORD Port) {
  PIRP irp = Port->CurrentImmediate;
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->ImmediatePending = 1;
  Port->ImmediateChar = *(PUCHAR)irp->AssociatedIrp.SystemBuffer;
  // Raised even while a write is under way: a write held by XOFF gets no
  // further transmit pass of its own, and the character goes out ahead of it.
  BOOLEAN wake = FALSE;
  if (Port->TransmitterEmpty) {
    link->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
    wake = TRUE;
  }
  ReleasePortLock(Port, irql);
  AddRequestReference(irp, REF_SERVICE);
  if (wake) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
}

VOID GrabImmediateFromService(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (Port->ImmediatePending) {
    Port->ImmediatePending = 0;
    ClearRequestReference(Port->CurrentImmediate, REF_SERVICE);
  }
  ReleasePortLock(Port, irql);
}

VOID TakeNextImmediate(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                       BOOLEAN CompleteCurrent, PPORT_RECORD Port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  Port->QueuedOutputChars -= 1;
  PIRP old = Port->CurrentImmediate;
  Port->CurrentImmediate = NULL;
  *NextRequest = NULL;
  CheckTransmitEmpty(Port);
  IoReleaseCancelSpinLock(irql);
  if (old != NULL) {
    IoCompleteRequest(old, IO_SERIAL_INCREMENT);
    ReleaseRequest(Port);
  }
}

VOID NTAPI ImmediateCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (port->CurrentImmediate == NULL) {
    IoReleaseCancelSpinLock(irql);
  } else {
    DropCurrentReference(port, NULL, irql, STATUS_SUCCESS, &port->CurrentImmediate, NULL, NULL,
                         &port->ImmediateTotalTimer, NULL, TakeNextImmediate, REF_SERVICE);
  }
  PortDpcFinished(port);
}

VOID NTAPI ImmediateTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                         PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (port->CurrentImmediate == NULL) {
    IoReleaseCancelSpinLock(irql);
  } else {
    DropCurrentReference(port, GrabImmediateFromService, irql, STATUS_TIMEOUT,
                         &port->CurrentImmediate, NULL, NULL, &port->ImmediateTotalTimer, NULL,
                         TakeNextImmediate, REF_TOTAL_TIMER);
  }
  PortDpcFinished(port);
}

VOID NTAPI CancelCurrentImmediate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  DropCurrentReference(port, GrabImmediateFromService, Irp->CancelIrql, STATUS_CANCELLED,
                       &port->CurrentImmediate, NULL, NULL, &port->ImmediateTotalTimer, NULL,
                       TakeNextImmediate, REF_CANCEL);
}
