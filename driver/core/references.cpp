// Completion of a current request by the last of its holders: the interrupt
// service, its cancel routine and its timers each hold one bit of the
// request's reference word, and whoever clears the last bit completes it.
#include "core/requests.h"

VOID RundownCurrentReferences(PIRP* CurrentSlot, PKTIMER IntervalTimer, PKTIMER TotalTimer,
                              PPORT_RECORD Port) {
  PIRP irp = *CurrentSlot;

  // Removing the cancel routine under the cancel lock means it can no longer
  // run, so its reference goes with it.
  if (IoSetCancelRoutine(irp, NULL) != NULL) {
    ClearRequestReference(irp, REF_CANCEL);
  }
  // A timer stopped before it fired gives up its reference here; one whose
  // DPC is already queued or running keeps it and drops it itself.
  if (IntervalTimer != NULL && CancelPortTimer(IntervalTimer, Port)) {
    ClearRequestReference(irp, REF_INTERVAL_TIMER);
  }
  if (TotalTimer != NULL && CancelPortTimer(TotalTimer, Port)) {
    ClearRequestReference(irp, REF_TOTAL_TIMER);
  }
}

VOID DropCurrentReference(PPORT_RECORD Port, PPORT_TAKE_BACK_ROUTINE TakeBack, KIRQL OldIrql,
                          NTSTATUS Status, PIRP* CurrentSlot, PLIST_ENTRY Queue,
                          PKTIMER IntervalTimer, PKTIMER TotalTimer, PPORT_START_ROUTINE Start,
                          PPORT_GET_NEXT_ROUTINE GetNext, ULONG ReferenceBit) {
  PIRP irp = *CurrentSlot;

  ClearRequestReference(irp, ReferenceBit);
  if (TakeBack != NULL) {
    TakeBack(Port);
  }
  RundownCurrentReferences(CurrentSlot, IntervalTimer, TotalTimer, Port);

  if (RequestReferences(irp) != 0) {
    // Someone still holds the request; the last holder completes it.
    IoReleaseCancelSpinLock(OldIrql);
    return;
  }

  irp->IoStatus.Status = Status;
  if (Status == STATUS_CANCELLED) {
    irp->IoStatus.Information = 0;
  }

  if (GetNext != NULL) {
    IoReleaseCancelSpinLock(OldIrql);
    PIRP next = NULL;
    GetNext(CurrentSlot, Queue, &next, TRUE, Port);
    if (next != NULL && Start != NULL) {
      Start(Port);
    }
    return;
  }

  *CurrentSlot = NULL;
  IoReleaseCancelSpinLock(OldIrql);
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
  ReleaseRequest(Port);
}
