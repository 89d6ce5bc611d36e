// Requests parked between a query-stop and the stop: cancelled where they wait,
// or handed back to the driver's dispatch routines after a restart.
#include "core/requests.h"

VOID NTAPI CancelParkedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_CANCELLED;
  // A power request ends like any other power request: the next one of its
  // kind may go.
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
    PoStartNextPowerIrp(Irp);
  }
  // A parked request gave its count back when it was parked.
  IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}

VOID CancelAllParked(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  while (!IsListEmpty(&port->ParkedQueue)) {
    PLIST_ENTRY entry = RemoveTailList(&port->ParkedQueue);
    // Self-linked, so the routine's own unlink leaves the queue alone.
    InitializeListHead(entry);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    irp->CancelIrql = cancelIrql;
    irp->Cancel = TRUE;
    routine(DeviceObject, irp);
    IoAcquireCancelSpinLock(&cancelIrql);
  }
  IoReleaseCancelSpinLock(cancelIrql);
}

VOID RedispatchParked(PPORT_RECORD Port) {
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  // Oldest first: the requests come back in the order they arrived.
  while (!IsListEmpty(&Port->ParkedQueue)) {
    PLIST_ENTRY entry = RemoveHeadList(&Port->ParkedQueue);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, NULL);
    IoReleaseCancelSpinLock(cancelIrql);

    // Exactly as the I/O manager calls the driver; admission counts it again.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT device = stack->DeviceObject;
    device->DriverObject->MajorFunction[stack->MajorFunction](device, irp);

    IoAcquireCancelSpinLock(&cancelIrql);
  }
  IoReleaseCancelSpinLock(cancelIrql);
}
