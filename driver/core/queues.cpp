// The four request queues of the port and their current slots: queuing or
// starting a request, cancelling a queued one, and moving the next request of
// a queue into its slot.
#include "core/requests.h"

ULONG OutputCharsOf(PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MajorFunction == IRP_MJ_WRITE) {
    return stack->Parameters.Write.Length;
  }
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_SERIAL_IMMEDIATE_CHAR || code == IOCTL_SERIAL_XOFF_COUNTER) {
      return 1;
    }
  }
  return 0;
}

namespace {

// A resize request carries the new receive buffer it allocated at dispatch; a
// request that never becomes current must give it back.
VOID FreeQueueSizeBuffer(PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_QUEUE_SIZE &&
      stack->Parameters.DeviceIoControl.Type3InputBuffer != NULL) {
    ExFreePool(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
  }
}

}  // namespace

NTSTATUS EnqueueOrStart(PPORT_RECORD Port, PIRP Irp, PLIST_ENTRY Queue, PIRP* CurrentSlot,
                        PPORT_START_ROUTINE Start) {
  KIRQL oldIrql;
  IoAcquireCancelSpinLock(&oldIrql);

  ULONG outputChars = OutputCharsOf(Irp);
  Port->QueuedOutputChars += outputChars;

  if (IsListEmpty(Queue) && *CurrentSlot == NULL) {
    // Nothing ahead of it: it becomes current at once. A request already
    // cancelled is started too; its start routine finishes it.
    *CurrentSlot = Irp;
    IoReleaseCancelSpinLock(oldIrql);
    return Start(Port);
  }

  if (Irp->Cancel) {
    // Cancelled before it could wait: it leaves the output count as it found it.
    Port->QueuedOutputChars -= outputChars;
    IoReleaseCancelSpinLock(oldIrql);
    FreeQueueSizeBuffer(Irp);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(Port);
    return STATUS_CANCELLED;
  }

  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(Irp, CancelQueuedRequest);
  IoReleaseCancelSpinLock(oldIrql);
  return STATUS_PENDING;
}

VOID NTAPI CancelQueuedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;

  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_CANCELLED;
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  port->QueuedOutputChars -= OutputCharsOf(Irp);
  IoReleaseCancelSpinLock(Irp->CancelIrql);

  FreeQueueSizeBuffer(Irp);
  IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

VOID TakeNextRequestLocked(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                           BOOLEAN CompleteCurrent, PPORT_RECORD Port, KIRQL OldIrql) {
  PIRP oldRequest = *CurrentSlot;

  if (!IsListEmpty(Queue)) {
    PLIST_ENTRY head = RemoveHeadList(Queue);
    PIRP next = CONTAINING_RECORD(head, IRP, Tail.Overlay.ListEntry);
    // A current request has no cancel routine until its start routine
    // installs its own.
    IoSetCancelRoutine(next, NULL);
    *CurrentSlot = next;
  } else {
    *CurrentSlot = NULL;
  }
  *NextRequest = *CurrentSlot;
  IoReleaseCancelSpinLock(OldIrql);

  if (CompleteCurrent && oldRequest != NULL) {
    // Its status was set by whoever finished it.
    IoCompleteRequest(oldRequest, IO_SERIAL_INCREMENT);
    ReleaseRequest(Port);
  }
}

VOID TakeNextRequest(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                     BOOLEAN CompleteCurrent, PPORT_RECORD Port) {
  KIRQL oldIrql;
  IoAcquireCancelSpinLock(&oldIrql);
  TakeNextRequestLocked(CurrentSlot, Queue, NextRequest, CompleteCurrent, Port, oldIrql);
}
