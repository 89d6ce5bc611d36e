// WAITING FOR THE DATA-PATH WORK: stand-ins for the data-path operations that
// the control and minor requests hand work to (declared in datapath_entry.h).
// Each does the least that keeps the port sound: a request that reaches a
// queue's start routine is completed with STATUS_NOT_IMPLEMENTED (a pending
// receive buffer is freed, counted output is given back), a flush completes
// as soon as it becomes current, a new handflow is only stored, and an
// immediate character waits until it is cancelled. Each definition is removed
// here when the data path defines the real operation.
#include "core/datapath_entry.h"
#include "core/requests.h"

namespace {

VOID ForgetRequest(PPORT_RECORD Port, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (stack->MajorFunction == IRP_MJ_WRITE) {
    Port->QueuedOutputChars -= stack->Parameters.Write.Length;
  } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
             stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_XOFF_COUNTER) {
    Port->QueuedOutputChars -= 1;
  }
  IoReleaseCancelSpinLock(irql);
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_QUEUE_SIZE &&
      stack->Parameters.DeviceIoControl.Type3InputBuffer != NULL) {
    ExFreePool(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
  }
}

// Completes the current request of a queue and every one made current behind it.
NTSTATUS FinishUnimplemented(PPORT_RECORD Port, PIRP* CurrentSlot, PLIST_ENTRY Queue) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = *CurrentSlot;
  IoReleaseCancelSpinLock(irql);
  while (irp != NULL) {
    ForgetRequest(Port, irp);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    PIRP next = NULL;
    TakeNextRequest(CurrentSlot, Queue, &next, TRUE, Port);
    irp = next;
  }
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

NTSTATUS StartWrite(PPORT_RECORD Port) {
  return FinishUnimplemented(Port, &Port->CurrentWrite, &Port->WriteQueue);
}

NTSTATUS StartFlush(PPORT_RECORD Port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP flush = Port->CurrentWrite;
  IoReleaseCancelSpinLock(irql);
  flush->IoStatus.Status = STATUS_SUCCESS;
  PIRP next = NULL;
  TakeNextRequest(&Port->CurrentWrite, &Port->WriteQueue, &next, TRUE, Port);
  if (next != NULL) {
    StartWrite(Port);
  }
  return STATUS_SUCCESS;
}

NTSTATUS StartMaskRequest(PPORT_RECORD Port) {
  return FinishUnimplemented(Port, &Port->CurrentMask, &Port->MaskQueue);
}

NTSTATUS StartPurge(PPORT_RECORD Port) {
  return FinishUnimplemented(Port, &Port->CurrentPurge, &Port->PurgeQueue);
}

VOID ApplyHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow) {
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  Port->Handflow = *Handflow;
  KeReleaseSpinLock(&Port->PortLock, irql);
}

VOID TryLowerRts(PPORT_RECORD Port) {}

VOID GiveImmediateToService(PPORT_RECORD Port) {}

VOID CancelCurrentImmediate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  port->QueuedOutputChars -= 1;
  DropCurrentReference(port, NULL, Irp->CancelIrql, STATUS_CANCELLED, &port->CurrentImmediate, NULL,
                       NULL, &port->ImmediateTotalTimer, NULL, NULL, REF_CANCEL);
}
