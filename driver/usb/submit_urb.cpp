// Sending USB request blocks to the lower device: synchronously with the
// one-second limit, synchronously without limit, and the pipe requests.
#include "usb/usb_transport.h"

namespace {

// A NULL Limit waits until the lower driver completes the request. The completion event lives on
// this stack frame, so a pending packet must complete before the function may return.
NTSTATUS SendAndWait(PPORT_RECORD Port, PURB Urb, PLARGE_INTEGER Limit) {
  KEVENT done;
  KeInitializeEvent(&done, SynchronizationEvent, FALSE);
  PDEVICE_OBJECT lower = Port->LowerDeviceObject;
  PIRP irp = IoAllocateIrp((CCHAR)(lower->StackSize + 1), FALSE);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;

  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = Urb;
  IoSetCompletionRoutine(irp, SyncCompletion, &done, TRUE, TRUE, TRUE);

  NTSTATUS status = IoCallDriver(lower, irp);
  // Any other status means the completion routine has already run, so there is nothing to wait
  // for.
  if (status == STATUS_PENDING) {
    NTSTATUS wait = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, Limit);
    if (wait == STATUS_TIMEOUT) {
      // The packet may only be freed once the lower driver has given it back.
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
      // Reported even when the transfer finished just before the cancel took effect.
      status = STATUS_IO_TIMEOUT;
    } else {
      status = irp->IoStatus.Status;
    }
  }
  IoFreeIrp(irp);
  return status;
}

// Gives two results: the return value says only whether the request block could be allocated, and
// SubmitStatus receives the outcome of sending it. After a failed allocation SubmitStatus is left
// unset, so callers test the return value first.
NTSTATUS SendPipeRequest(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe, USHORT Function,
                         PNTSTATUS SubmitStatus) {
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST),
                                         USB_POOL_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = Function;
  urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
  *SubmitStatus = SubmitUrbSync(Port, urb);
  ExFreePoolWithTag(urb, USB_POOL_TAG);
  return STATUS_SUCCESS;
}

}  // namespace

// The returned status stops further completion processing and leaves the packet to SendAndWait,
// which may free it as soon as the event is set. Irp must therefore not be touched after
// KeSetEvent.
NTSTATUS NTAPI SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SubmitUrbSync(PPORT_RECORD Port, PURB Urb) {
  // The wait below is not allowed at DISPATCH_LEVEL: refuse before sending.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_UNSUCCESSFUL;
  LARGE_INTEGER limit;
  // The limit is negative, which the kernel wait reads as an interval from now rather than an
  // absolute time.
  limit.QuadPart = USB_REQUEST_LIMIT;
  return SendAndWait(Port, Urb, &limit);
}

// Has no IRQL check, so the caller must be below DISPATCH_LEVEL. The transmit thread sends through
// here, and a stuck transfer ends only when the pipe is aborted.
NTSTATUS SubmitUrbWait(PPORT_RECORD Port, PURB Urb) { return SendAndWait(Port, Urb, NULL); }

PURB BuildTransferUrb(PUSB_LINK Link, PVOID Buffer, ULONG Kind, ULONG Length) {
  if (Kind > PIPE_KIND_BULK_OUT) return NULL;
  const ULONG size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, USB_POOL_TAG);
  if (urb == NULL) return NULL;
  FormatTransferUrb(urb, Link, Buffer, Kind, Length);
  return urb;
}

VOID FormatTransferUrb(PURB Urb, PUSB_LINK Link, PVOID Buffer, ULONG Kind, ULONG Length) {
  PUSBD_PIPE_INFORMATION pipe;
  ULONG flags;
  switch (Kind) {
    case PIPE_KIND_INTERRUPT:
      pipe = &Link->InterruptPipe;
      flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
      break;
    case PIPE_KIND_BULK_IN:
      pipe = &Link->BulkInPipe;
      flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
      break;
    case PIPE_KIND_BULK_OUT:
      pipe = &Link->BulkOutPipe;
      flags = USBD_SHORT_TRANSFER_OK;
      break;
    default:
      return;
  }
  const ULONG size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  RtlZeroMemory(Urb, size);
  UsbBuildInterruptOrBulkTransferRequest(Urb, size, pipe->PipeHandle, Buffer, NULL, Length, flags,
                                         NULL);
}

NTSTATUS AbortPipe(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe) {
  NTSTATUS abortStatus;
  NTSTATUS status = SendPipeRequest(Port, Pipe, URB_FUNCTION_ABORT_PIPE, &abortStatus);
  if (status != STATUS_SUCCESS) return status;
  // Version 5.1 leaves the pipe halted after an abort; 5.0 does not. The
  // reset that clears it must start the device's data toggle again with the
  // host's, or the first packet after it is taken for a repeat and lost.
  if (OsVersion == 51) return ClearPipeHalt(Port, Pipe);
  return STATUS_SUCCESS;
}

// Resets the host's side of the pipe only; a stalled endpoint on the device needs ClearPipeHalt.
NTSTATUS ResetPipe(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe) {
  NTSTATUS resetStatus;
  NTSTATUS status = SendPipeRequest(Port, Pipe, URB_FUNCTION_SYNC_RESET_PIPE, &resetStatus);
  return status != STATUS_SUCCESS ? status : resetStatus;
}

// Also clears the stall on the device's endpoint, which takes a request over the bus.
NTSTATUS ClearPipeHalt(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe) {
  NTSTATUS resetStatus;
  NTSTATUS status = SendPipeRequest(Port, Pipe, URB_FUNCTION_RESET_PIPE, &resetStatus);
  return status != STATUS_SUCCESS ? status : resetStatus;
}
