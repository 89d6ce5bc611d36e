// Admission of requests to the port and the count of requests inside the
// driver, which Plug and Play waits on before it stops or removes the port.
#include "core/control_requests.h"
#include "core/requests.h"

NTSTATUS AdmitRequest(PIRP Irp, PPORT_RECORD Port) {
  // Counted before any test, so every refusal is balanced by the caller's
  // ReleaseRequest; only a parked request gives its count back here.
  InterlockedIncrement(&Port->PendingRequests);

  BOOLEAN isPnp = (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_PNP);

  // While a flush is being dispatched nothing else may slip into the write
  // queue ahead of it. Plug and Play requests never go near that queue and
  // must always reach the bus driver: a removal refused here would be lost.
  if (!isPnp && InterlockedCompareExchange(&Port->FlushInProgress, 0, 0) != 0) {
    Irp->IoStatus.Status = STATUS_CANCELLED;
    return STATUS_CANCELLED;
  }

  KIRQL oldIrql;
  KeAcquireSpinLock(&Port->FlagsLock, &oldIrql);
  ULONG reasons = Port->IoBlockReasons;
  KeReleaseSpinLock(&Port->FlagsLock, oldIrql);

  if (reasons == 0) {
    return STATUS_SUCCESS;
  }

  if (reasons & (IO_BLOCK_REMOVE | IO_BLOCK_SURPRISE_REMOVED)) {
    if (isPnp) {
      return STATUS_SUCCESS;
    }
    Irp->IoStatus.Status = STATUS_DELETE_PENDING;
    return STATUS_DELETE_PENDING;
  }

  if (reasons & IO_BLOCK_STALL) {
    if (isPnp) {
      return STATUS_SUCCESS;
    }
    // Between query-stop and stop: park the request until the restart.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (Irp->Cancel) {
      IoReleaseCancelSpinLock(cancelIrql);
      Irp->IoStatus.Status = STATUS_CANCELLED;
      return STATUS_CANCELLED;
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    InsertTailList(&Port->ParkedQueue, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, CancelParkedRequest);
    IoReleaseCancelSpinLock(cancelIrql);
    // A parked request must not hold up the stop's drain; it is counted again
    // when it is dispatched anew.
    ReleaseRequest(Port);
    return STATUS_PENDING;
  }

  // Only IO_BLOCK_STOPPED: a port whose stop has completed takes requests.
  return STATUS_SUCCESS;
}

VOID ReleaseRequest(PPORT_RECORD Port) {
  if (InterlockedDecrement(&Port->PendingRequests) == 0) {
    KeSetEvent(&Port->PendingDrained, IO_NO_INCREMENT, FALSE);
  }
}

NTSTATUS FailOnLineError(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  // The service records line errors and GET_COMMSTATUS clears them under
  // PortLock, and SET_HANDFLOW changes the handshake under it, all on other
  // processors than this dispatch.
  KIRQL irql;
  AcquirePortLock(port, &irql);
  BOOLEAN abort = (BOOLEAN)((port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 &&
                            port->LineErrors != 0);
  ReleasePortLock(port, irql);
  if (!abort) {
    return STATUS_SUCCESS;
  }
  // GET_COMMSTATUS reads and clears the errors, so it must get through.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS) {
    return STATUS_SUCCESS;
  }
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return STATUS_CANCELLED;
}
