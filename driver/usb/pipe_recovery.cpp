// Recovery of a bulk pipe the device stalled. The host marks the pipe halted
// at the stall and fails every later transfer on it until it is reset, and
// the device keeps its endpoint stalled until it is told to clear it; one
// reset request does both. It is sent at PASSIVE_LEVEL once nothing of the
// port is left on the pipe: the bulk-IN pipe from the read restart's work
// item or at open, the bulk-OUT pipe from the transmit thread or at open.
#include "core/control_requests.h"
#include "usb/usb_transport.h"

BOOLEAN TransferHaltsPipe(USBD_STATUS Status) {
  return (BOOLEAN)(!USBD_SUCCESS(Status) && Status != USBD_STATUS_CANCELED &&
                   Status != USBD_STATUS_DEVICE_GONE);
}

NTSTATUS ResetStalledPipe(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe) {
  if (Pipe->PipeHandle == NULL) {
    return STATUS_SUCCESS;
  }
  // A transfer still queued on the pipe would make the reset fail.
  AbortPipe(Port, Pipe);
  return ClearPipeHalt(Port, Pipe);
}

VOID RecoverHaltedPipes(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN inHalted = (BOOLEAN)(link->BulkInHalted != 0);
  BOOLEAN outHalted = (BOOLEAN)(link->BulkOutHalted != 0);
  // A new open gives a device that stalled every read another chance.
  link->BulkInResets = 0;
  ReleasePortLock(Port, irql);

  if (inHalted && NT_SUCCESS(ResetStalledPipe(Port, &link->BulkInPipe))) {
    AcquirePortLock(Port, &irql);
    link->BulkInHalted = 0;
    ReleasePortLock(Port, irql);
  }
  if (outHalted && NT_SUCCESS(ResetStalledPipe(Port, &link->BulkOutPipe))) {
    AcquirePortLock(Port, &irql);
    link->BulkOutHalted = 0;
    ReleasePortLock(Port, irql);
  }
}

VOID RecoverBulkOut(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  link->BulkOutHalted = 1;
  ReleasePortLock(Port, irql);
  // The transmit thread has one transfer at a time and it has ended: the
  // pipe is free to be reset. If the reset fails, the next open tries again.
  if (NT_SUCCESS(ResetStalledPipe(Port, &link->BulkOutPipe))) {
    AcquirePortLock(Port, &irql);
    link->BulkOutHalted = 0;
    ReleasePortLock(Port, irql);
  }
}
