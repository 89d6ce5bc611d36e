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

    // Output lost on its way to the device after its write was reported
    // written is reported on the next write, which is not sent: the
    // application learns that what it wrote did not all arrive.
    NTSTATUS refusal = STATUS_SUCCESS;
    if (irp->Cancel) {
      refusal = STATUS_CANCELLED;
    } else if (IsWrite(irp)) {
      KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
      if (Port->OutputLost) {
        Port->OutputLost = 0;
        refusal = STATUS_IO_DEVICE_ERROR;
      }
      KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    }
    if (refusal != STATUS_SUCCESS) {
      IoReleaseCancelSpinLock(irql);
      irp->IoStatus.Status = refusal;
      irp->IoStatus.Information = 0;
      if (first) {
        firstStatus = refusal;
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

// An XOFF counter whose count or timeout ended while its completion was still
// queued can be in CurrentXoffCounter when the next counter arrives for the
// slot. Its last holders are those queued routines; they are taken over here
// and the counter is completed by the caller (returned), so that the slot is
// free and the routines, finding the next counter there, leave it alone.
// Cancel lock held.
PIRP TakeOverFinishedCounter(PPORT_RECORD Port) {
  PIRP old = Port->CurrentXoffCounter;
  if (old == NULL) {
    return NULL;
  }
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
  BOOLEAN counted = (BOOLEAN)(Port->XoffCountdown == 0);
  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  old->IoStatus.Status = counted ? STATUS_SUCCESS : STATUS_SERIAL_COUNTER_TIMEOUT;
  old->IoStatus.Information = 0;
  SetRequestReferences(old, 0);
  Port->CurrentXoffCounter = NULL;
  return old;
}

VOID TakeNextWrite(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                   BOOLEAN CompleteCurrent, PPORT_RECORD Port) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = *CurrentSlot;
    PIRP finishedCounter = NULL;
    BOOLEAN shutLifted = FALSE;
    if (irp != NULL) {
      // A shut belongs to the write it was set for: it is lifted as that write
      // leaves the slot, before the next one is given to the service.
      KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
      shutLifted = (BOOLEAN)(Port->UsbLink->TxShut != 0);
      Port->UsbLink->TxShut = 0;
      KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    }
    if (irp != NULL && !IsFlush(irp)) {
      Port->QueuedOutputChars -= OutputCharsOf(irp);
      if (!IsWrite(irp) && irp->IoStatus.Status == STATUS_SUCCESS) {
        // An XOFF counter whose XOFF character is in the ring.
        if (irp->Cancel) {
          irp->IoStatus.Status = STATUS_CANCELLED;
          irp->IoStatus.Information = 0;
        } else {
          // It now waits for received characters, not for the transmitter.
          finishedCounter = TakeOverFinishedCounter(Port);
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
    if (finishedCounter != NULL) {
      IoCompleteRequest(finishedCounter, IO_SERIAL_INCREMENT);
      ReleaseRequest(Port);
    }
    if (shutLifted) {
      // A purge waiting for the shut write looks again.
      KeSetEvent(&Port->UsbLink->TxShutClearedEvent, IO_NO_INCREMENT, FALSE);
    }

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
  // Under transmit toggling RTS is raised by the transmit pass, at
  // PASSIVE_LEVEL where the device is told, before the first byte; from here
  // (DISPATCH_LEVEL) only the image would change. While this write is current
  // nothing lowers it.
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
  UCHAR shut = link->TxShut;
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);

  if (!shut) {
    irp->IoStatus.Information = OutputCharsOf(irp);
    DropCurrentReference(port, NULL, irql, STATUS_SUCCESS, &port->CurrentWrite, &port->WriteQueue,
                         NULL, &port->WriteTotalTimer, StartWrite, TakeNextWrite, REF_SERVICE);
    PortDpcFinished(port);
    return;
  }

  // Transmission was shut under the write: it ends cancelled by a purge or
  // the stop, with a device error when its output was lost on the way. The
  // shut is lifted as the write leaves its slot, before the write queued
  // behind it starts.
  DbgPrint(" !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
  NTSTATUS status = shut == TX_SHUT_LOST ? STATUS_IO_DEVICE_ERROR : STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  ClearRequestReference(irp, REF_SERVICE);
  DropCurrentReference(port, NULL, irql, status, &port->CurrentWrite, &port->WriteQueue, NULL,
                       &port->WriteTotalTimer, StartWrite, TakeNextWrite, REF_CANCEL);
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
  PortDpcFinished(port);
}

VOID NTAPI CancelCurrentWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  DropCurrentReference(port, GrabWriteFromService, Irp->CancelIrql, STATUS_CANCELLED,
                       &port->CurrentWrite, &port->WriteQueue, NULL, &port->WriteTotalTimer,
                       StartWrite, TakeNextWrite, REF_CANCEL);
  InterlockedExchange(&port->WriteGrabbed, 0);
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
  KeAcquireSpinLockAtDpcLevel(&port->PortLock);
  // A counter still counting is a later one: the one whose count ended was
  // completed when that one took the slot.
  BOOLEAN counted = (BOOLEAN)(port->XoffCountdown == 0);
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);
  if (port->CurrentXoffCounter == NULL || !counted) {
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
  // A counter without a timer of its own, or whose timer was set again since
  // it fired, is a later one: the counter the timer fired for was completed
  // when that one took the slot.
  PIRP counter = port->CurrentXoffCounter;
  if (counter == NULL || (RequestReferences(counter) & REF_TOTAL_TIMER) == 0 ||
      !KeReadStateTimer(&port->XoffCounterTimer)) {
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
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN writer = FALSE;
  if (Port->ImmediatePending) {
    Port->ImmediatePending = 0;
    ClearRequestReference(Port->CurrentImmediate, REF_SERVICE);
    // A service waiting for room for the character returns and finds it gone.
    writer = ClaimWaitingWriter(link);
  }
  ReleasePortLock(Port, irql);
  ReleaseWriter(link, writer);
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
