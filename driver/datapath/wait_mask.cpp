// Wait-on-mask requests and the serial events: SET_WAIT_MASK and WAIT_ON_MASK
// on the mask queue, the one waiting WAIT_ON_MASK with its answer slot, and
// the transmit-empty event.
#include "core/control_requests.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"

namespace {

const ULONG WAIT_ANSWER_LENGTH = sizeof(ULONG);

}  // namespace

// The status returned is that of the first request served. Requests taken from the queue after it
// report theirs only through their own IoStatus.
NTSTATUS StartMaskRequest(PPORT_RECORD Port) {
  BOOLEAN first = TRUE;
  NTSTATUS firstStatus = STATUS_SUCCESS;

  for (;;) {
    PIRP irp = Port->CurrentMask;
    PIRP next = NULL;
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS status;
    BOOLEAN armed = FALSE;

    if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
      ApplyWaitMask(Port);
      status = STATUS_SUCCESS;
    } else {
      KIRQL irql;
      // The cancel lock is held from the test of irp->Cancel until the wait is armed. Otherwise a
      // cancel arriving in between would find no cancel routine and the wait would stay.
      IoAcquireCancelSpinLock(&irql);
      KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
      ULONG mask = Port->WaitMask;
      KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
      // With an empty mask no event could end the wait, and there is one slot for a waiting
      // request, so a second wait is refused.
      if (mask == 0 || Port->CurrentWait != NULL) {
        IoReleaseCancelSpinLock(irql);
        status = STATUS_INVALID_PARAMETER;
      } else if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        status = STATUS_CANCELLED;
      } else {
        if (first) {
          IoMarkIrpPending(irp);
        }
        status = STATUS_PENDING;
        // ArmWait finds the request through CurrentWait, so the slot is filled first.
        Port->CurrentWait = irp;
        SetRequestReferences(irp, 0);
        IoSetCancelRoutine(irp, CancelCurrentWait);
        AddRequestReference(irp, REF_CANCEL);
        ArmWait(Port);
        // The wait leaves the mask queue at once, so a SET_WAIT_MASK behind
        // it is served while it waits.
        Port->CurrentMask = NULL;
        TakeNextRequestLocked(&Port->CurrentMask, &Port->MaskQueue, &next, FALSE, Port, irql);
        armed = TRUE;
      }
    }

    // An armed wait has already left the queue and may be completed by now, so its IRP is not
    // touched here.
    if (!armed) {
      irp->IoStatus.Status = status;
      if (status != STATUS_SUCCESS) {
        irp->IoStatus.Information = 0;
      }
      TakeNextRequest(&Port->CurrentMask, &Port->MaskQueue, &next, TRUE, Port);
    }
    if (first) {
      firstStatus = status;
      first = FALSE;
    }
    if (next == NULL) {
      return firstStatus;
    }
  }
}

VOID ApplyWaitMask(PPORT_RECORD Port) {
  ULONG mask = *(PULONG)Port->CurrentMask->AssociatedIrp.SystemBuffer;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (Port->WaitResultSlot != NULL) {
    // A new mask answers the waiting request with no events.
    *Port->WaitResultSlot = 0;
    // A non-null slot means the wait is still unanswered. Clearing it under the port lock keeps a
    // second answer from being given; the service's reference stays until WaitCompleteDpc drops
    // it.
    Port->WaitResultSlot = NULL;
    Port->CurrentWait->IoStatus.Information = WAIT_ANSWER_LENGTH;
    QueuePortDpc(&Port->WaitCompleteDpc, NULL, NULL, Port);
  }
  // Recorded events outside the new mask are forgotten: a history of 0x5 under a mask of 0x4
  // leaves 0x4.
  Port->EventHistory &= mask;
  Port->WaitMask = mask;
  ReleasePortLock(Port, irql);
}

// Runs with the cancel lock held, so already at DISPATCH_LEVEL, as the port lock calls here
// require.
VOID ArmWait(PPORT_RECORD Port) {
  PIRP irp = Port->CurrentWait;
  PULONG answer = (PULONG)irp->AssociatedIrp.SystemBuffer;
  AddRequestReference(irp, REF_SERVICE);
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
  if (Port->EventHistory == 0) {
    // CheckTransmitEmpty needs this nonzero, so a transmitter already idle when the wait begins
    // does not end it.
    Port->SentSinceWait = 0;
    Port->WaitResultSlot = answer;
  } else {
    // Events seen before the wait are its answer at once.
    *answer = Port->EventHistory;
    Port->EventHistory = 0;
    irp->IoStatus.Information = WAIT_ANSWER_LENGTH;
    irp->IoStatus.Status = STATUS_SUCCESS;
    QueuePortDpc(&Port->WaitCompleteDpc, NULL, NULL, Port);
  }
  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
}

// Takes the wait back only while it is unanswered. Once the slot is null, the queued
// WaitCompleteDpc owns the service's reference, and clearing it here too would release it twice.
VOID GrabWaitFromService(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (Port->WaitResultSlot != NULL) {
    *Port->WaitResultSlot = 0;
    Port->WaitResultSlot = NULL;
    Port->CurrentWait->IoStatus.Information = WAIT_ANSWER_LENGTH;
    ClearRequestReference(Port->CurrentWait, REF_SERVICE);
  }
  ReleasePortLock(Port, irql);
}

VOID NTAPI WaitCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                     PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // The wait may have ended between the queuing of this DPC and its run.
  if (port->CurrentWait == NULL) {
    IoReleaseCancelSpinLock(irql);
  } else {
    DropCurrentReference(port, NULL, irql, STATUS_SUCCESS, &port->CurrentWait, NULL, NULL, NULL,
                         NULL, NULL, REF_SERVICE);
  }
  PortDpcFinished(port);
}

// The system calls this with the cancel lock held; Irp->CancelIrql is the level to restore on its
// release.
VOID NTAPI CancelCurrentWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  DropCurrentReference(port, GrabWaitFromService, Irp->CancelIrql, STATUS_CANCELLED,
                       &port->CurrentWait, NULL, NULL, NULL, NULL, NULL, REF_CANCEL);
}

// Called with the cancel lock held, which keeps CurrentWrite and the write queue steady while they
// are tested.
VOID CheckTransmitEmpty(PPORT_RECORD Port) {
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
  BOOLEAN empty = (BOOLEAN)((Port->WaitMask & SERIAL_EV_TXEMPTY) && Port->SentSinceWait &&
                            !Port->ImmediatePending && Port->CurrentWrite == NULL &&
                            IsListEmpty(&Port->WriteQueue));
  if (empty) {
    Port->EventHistory |= SERIAL_EV_TXEMPTY;
    CompleteWaitFromHistory(Port);
  }
  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  if (empty) {
    // Nothing is left to send: under transmit toggling RTS may come down.
    TryLowerRtsCancelLockHeld(Port);
  }
}
