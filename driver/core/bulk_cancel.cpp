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
    // The write is not cancelled: shutting transmission makes the service drop
    // its bytes, and the write's completion ends it as cancelled.
    // The transmit pass and the pump look at both flags under PortLock.
    IoReleaseCancelSpinLock(cancelIrql);
    KIRQL irql;
    AcquirePortLock(port, &irql);
    port->UsbLink->TxShut = 1;
    BOOLEAN writer = ClaimWaitingWriter(port->UsbLink);
    ReleasePortLock(port, irql);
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

VOID CancelAllRequests(PDEVICE_OBJECT DeviceObject) {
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

  // The immediate character and a counting XOFF counter end on their own,
  // by transmission or by their timeout.
  CancelAllParked(DeviceObject);
}
