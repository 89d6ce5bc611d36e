// Cancelling everything on a queue and its current request at once: used by
// cleanup, purge, error abort and removal.
#include "core/requests.h"
#include "core/control_requests.h"
#include "datapath/transmit_path.h"

namespace {

// Runs a cancel routine the way the I/O manager does: the routine has been
// taken out of the request, the cancel lock is held on entry and the routine
// releases it.
VOID CallCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDRIVER_CANCEL Routine,
                       KIRQL CancelIrql) {
  Irp->CancelIrql = CancelIrql;
  Irp->Cancel = TRUE;
  Routine(DeviceObject, Irp);
}

}  // namespace

VOID CancelQueueAndCurrent(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* CurrentSlot,
                           BOOLEAN AbortTransmission) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);

  // Newest first: a completing current request that takes the next one takes
  // it from the head, the other end.
  while (!IsListEmpty(Queue)) {
    PLIST_ENTRY entry = RemoveTailList(Queue);
    // Self-linked, so the routine's own unlink leaves the queue alone.
    InitializeListHead(entry);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    CallCancelRoutine(DeviceObject, irp, IoSetCancelRoutine(irp, NULL), cancelIrql);
    IoAcquireCancelSpinLock(&cancelIrql);
  }

  PIRP current = *CurrentSlot;
  if (current == NULL) {
    IoReleaseCancelSpinLock(cancelIrql);
    return;
  }

  if (AbortTransmission && current == port->CurrentWrite) {
    // The write is not cancelled: shutting transmission makes the service hand
    // nothing more of it over, and the write's completion ends it as
    // cancelled. The shut is set under the cancel lock, where the write's
    // leaving its slot lifts it, so it always belongs to the write seen here.
    KeAcquireSpinLockAtDpcLevel(&port->PortLock);
    port->UsbLink->TxShut = TX_SHUT_ABORT;
    BOOLEAN writer = ClaimWaitingWriter(port->UsbLink);
    KeReleaseSpinLockFromDpcLevel(&port->PortLock);
    IoReleaseCancelSpinLock(cancelIrql);
    ReleaseWriter(port->UsbLink, writer);
    return;
  }

  current->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(current, NULL);
  if (routine != NULL) {
    CallCancelRoutine(DeviceObject, current, routine, cancelIrql);
  } else {
    // Whoever removed the routine is already completing the request.
    IoReleaseCancelSpinLock(cancelIrql);
  }
}

namespace {

// The immediate character and the counting XOFF counter. With Unbounded only
// those that nothing else will end: one without a write timeout (a break or a
// handshake can hold it for ever) and a counter without a timeout (it counts
// until characters arrive); those with a timer end by themselves.
VOID CancelOutputCharacters(PDEVICE_OBJECT DeviceObject, BOOLEAN Unbounded) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  PIRP* slots[] = {&port->CurrentImmediate, &port->CurrentXoffCounter};
  for (PIRP* slot : slots) {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP current = *slot;
    if (current == NULL ||
        (Unbounded && (RequestReferences(current) & REF_TOTAL_TIMER) != 0)) {
      IoReleaseCancelSpinLock(cancelIrql);
      continue;
    }
    current->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(current, NULL);
    if (routine != NULL) {
      CallCancelRoutine(DeviceObject, current, routine, cancelIrql);
    } else {
      IoReleaseCancelSpinLock(cancelIrql);
    }
  }
}

VOID CancelEveryQueue(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;

  CancelQueueAndCurrent(DeviceObject, &port->WriteQueue, &port->CurrentWrite, FALSE);
  CancelQueueAndCurrent(DeviceObject, &port->ReadQueue, &port->CurrentRead, FALSE);
  CancelQueueAndCurrent(DeviceObject, &port->PurgeQueue, &port->CurrentPurge, FALSE);
  CancelQueueAndCurrent(DeviceObject, &port->MaskQueue, &port->CurrentMask, FALSE);

  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  PIRP wait = port->CurrentWait;
  PDRIVER_CANCEL routine = NULL;
  if (wait != NULL) {
    wait->Cancel = TRUE;
    routine = IoSetCancelRoutine(wait, NULL);
  }
  if (routine != NULL) {
    CallCancelRoutine(DeviceObject, wait, routine, cancelIrql);
  } else {
    IoReleaseCancelSpinLock(cancelIrql);
  }

}

}  // namespace

VOID CancelAllRequests(PDEVICE_OBJECT DeviceObject) {
  CancelEveryQueue(DeviceObject);
  // The device is going: nothing will send the character or count for the
  // counter any more.
  CancelOutputCharacters(DeviceObject, FALSE);
  CancelAllParked(DeviceObject);
}

VOID CancelHandleRequests(PDEVICE_OBJECT DeviceObject) {
  CancelEveryQueue(DeviceObject);
  // The request keeps the handle open until it ends: only one bounded by its
  // timer is left to finish by itself.
  CancelOutputCharacters(DeviceObject, TRUE);
  CancelAllParked(DeviceObject);
}
