// Open, cleanup and close of the port. The port opens in one handle at a time.
// Opening prepares the receive buffer and the per-open state, brings the
// emulated UART and the control lines into their open condition and starts
// the USB side; cleanup cancels the handle's requests; close undoes the open
// and waits until no deferred routine of the port can still run.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

namespace {

// 5 ms, relative: the time close gives the transmit thread to send what is
// still in the transmit ring.
const LONGLONG CLOSE_DRAIN_PAUSE = -50000;

// How long close waits for its XON to leave before it stops the transmit side
// whatever the device does (relative): the one-second request limit.
const LONGLONG CLOSE_XON_LIMIT = USB_REQUEST_LIMIT;

const UCHAR MSR_DELTA_CTS = 0x01;
const UCHAR MSR_CTS = 0x10;

NTSTATUS CompleteNow(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// The emulated CTS line changes with its delta bit and a modem-status source,
// as a UART would report it.
VOID ChangeEmulatedCts(PPORT_RECORD Port, BOOLEAN Up) {
  PUSB_LINK link = Port->UsbLink;
  if (link == NULL) {
    return;  // removed: the link went with the device's USB side
  }
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (Up) {
    link->Msr |= (UCHAR)(MSR_CTS | MSR_DELTA_CTS);
  } else {
    link->Msr = (UCHAR)((link->Msr & ~MSR_CTS) | MSR_DELTA_CTS);
  }
  link->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
  ReleasePortLock(Port, irql);
  KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
}

// Open raises the emulated CTS and takes the modem status in at once, before
// the open completes and while no wait mask is set: the change belongs to the
// open condition, so a wait the application arms after open returns must not
// hear of it, and the output holds follow the raised line from the start.
VOID RaiseEmulatedCtsAtOpen(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->UsbLink->Msr |= (UCHAR)(MSR_CTS | MSR_DELTA_CTS);
  ProcessModemStatus(Port, FALSE);
  ReleasePortLock(Port, irql);
}

VOID EmptyRings(PPORT_RECORD Port) {
  if (Port->UsbLink == NULL) {
    return;
  }
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  RingReset(&Port->UsbLink->RxRing);
  RingReset(&Port->UsbLink->TxRing);
  ReleasePortLock(Port, irql);
}

VOID FreeRxBuffer(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  PUCHAR buffer = Port->RxBuffer;
  Port->RxBufferSize = 0;
  Port->RxBuffer = NULL;
  ReleasePortLock(Port, irql);
  if (buffer != NULL) {
    ExFreePool(buffer);
  }
}

BOOLEAN AllocateRxBuffer(PPORT_RECORD Port) {
  Port->RxBufferSize = RX_BUFFER_DEFAULT_SIZE;
  Port->RxBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Port->RxBufferSize, USB_POOL_TAG);
  if (Port->RxBuffer == NULL) {
    Port->RxBufferSize = RX_BUFFER_FALLBACK_SIZE;
    Port->RxBuffer =
        (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Port->RxBufferSize, USB_POOL_TAG);
  }
  if (Port->RxBuffer == NULL) {
    Port->RxBufferSize = 0;
    return FALSE;
  }
  return TRUE;
}

// What each open starts from; the settings made by control requests (timeouts,
// special characters, the handflow apart from its limits, baud rate and line
// control) stay as they were.
VOID ResetPerOpenState(PPORT_RECORD Port) {
  ULONG size = Port->RxBufferSize;
  RtlZeroMemory(Port->RxBuffer, size);
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->FillBuffer = Port->RxBuffer;
  Port->FillPointer = Port->RxBuffer;
  Port->RxFirst = Port->RxBuffer;
  Port->FillLast = Port->RxBuffer + size - 1;
  Port->RxBufferCount = 0;
  Port->Handflow.XoffLimit = (LONG)(size / 8);
  Port->Handflow.XonLimit = (LONG)(size / 2);
  Port->Rx80Mark = 3 * (size / 4) + size / 16;
  Port->WakeRequested = 0;
  Port->WaitResultSlot = NULL;
  Port->EventHistory = 0;
  Port->WaitMask = 0;
  Port->SendXonPending = 0;
  Port->SendXoffPending = 0;
  RtlZeroMemory(&Port->PerfStats, sizeof(Port->PerfStats));
  Port->EscapeChar = 0;
  Port->OutputLost = 0;
  Port->RtsLowerUnsent = 0;
  // Close emptied the transmit ring: the stream's counts start level.
  Port->UsbLink->TxTakenCount = Port->UsbLink->TxPutCount;
  Port->UsbLink->TxLossReportedTo = Port->UsbLink->TxPutCount;
  ReleasePortLock(Port, irql);

  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  Port->QueuedOutputChars = 0;
  IoReleaseCancelSpinLock(cancelIrql);
}

NTSTATUS StartSystemThread(PKSTART_ROUTINE Routine, PPORT_RECORD Port, PKEVENT Started) {
  HANDLE handle = NULL;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Routine, Port);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  ZwClose(handle);
  KeWaitForSingleObject(Started, Executive, KernelMode, FALSE, NULL);
  return STATUS_SUCCESS;
}

// Starts the interrupt emulation thread, then the transmit thread. On failure
// nothing of the two is left running.
NTSTATUS StartUsbSide(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  link->Stopped = 0;
  NTSTATUS status =
      StartSystemThread(InterruptEmulationThread, Port, &link->InterruptStartedEvent);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = StartSystemThread(TransmitThread, Port, &link->TxStartedEvent);
  if (!NT_SUCCESS(status)) {
    KeSetEvent(&link->InterruptStopEvent, 1, FALSE);
    KeWaitForSingleObject(&link->InterruptExitedEvent, Executive, KernelMode, FALSE, NULL);
    return status;
  }
  return STATUS_SUCCESS;
}

// The open is undone after the USB side could not be started. The handflow
// raised DTR and RTS at the open; a port that never opened must not leave
// them up on the device.
VOID UndoOpen(PPORT_RECORD Port) {
  FreeRxBuffer(Port);
  MarkPortClosed(Port);
  Port->UsbLink->Stopped = 1;
  ClearDtr(Port);
  ClearRts(Port);
  InterlockedDecrement(&Port->OpenCount);
}

VOID PauseForTransmitRing(PPORT_RECORD Port) {
  if (Port->UsbLink == NULL) {
    return;
  }
  // The ring's count is PortLock's, like the rest of the ring.
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN empty = (BOOLEAN)(Port->UsbLink->TxRing.Count == 0);
  ReleasePortLock(Port, irql);
  if (empty) {
    return;
  }
  KEVENT never;
  KeInitializeEvent(&never, SynchronizationEvent, FALSE);
  LARGE_INTEGER pause;
  pause.QuadPart = CLOSE_DRAIN_PAUSE;
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &pause);
}

// Close while the device is being removed: the USB side stops and the buffers
// go, whatever state the open left. A removal that has already run frees the
// USB link while the handle is still open, so its close finds none. The
// caller holds CloseMutex and releases it.
NTSTATUS CloseRefused(PPORT_RECORD Port, PIRP Irp, NTSTATUS Status) {
  ChangeEmulatedCts(Port, FALSE);
  UsbLinkStop(Port);
  EmptyRings(Port);
  if (Status == STATUS_DELETE_PENDING) {
    FreeRxBuffer(Port);
    Status = STATUS_SUCCESS;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
  }
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ReleaseRequest(Port);
  InterlockedDecrement(&Port->OpenCount);
  Port->WriteRemaining = 0;
  return Status;
}

}  // namespace

VOID MarkPortOpen(PPORT_RECORD Port) {
  InitUartState(Port);
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  SERIAL_HANDFLOW handflow = Port->Handflow;
  ReleasePortLock(Port, irql);
  ApplyHandflow(Port, &handflow);
  AcquirePortLock(Port, &irql);
  Port->LineErrors = 0;
  Port->PortOpen = 1;
  ReleasePortLock(Port, irql);
}

VOID MarkPortClosed(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->PortOpen = 0;
  ReleasePortLock(Port, irql);
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  if (port->PnpState != PNP_STATE_STARTED) {
    return CompleteNow(Irp, STATUS_INSUFFICIENT_RESOURCES);
  }

  ExAcquireFastMutex(&port->OpenMutex);
  NTSTATUS status = AdmitRequest(Irp, port);
  if (status == STATUS_PENDING) {
    ExReleaseFastMutex(&port->OpenMutex);
    return status;
  }
  if (status != STATUS_SUCCESS) {
    ExReleaseFastMutex(&port->OpenMutex);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return status;
  }

  if (InterlockedIncrement(&port->OpenCount) != 1) {
    ExReleaseFastMutex(&port->OpenMutex);
    InterlockedDecrement(&port->OpenCount);
    CompleteNow(Irp, STATUS_ACCESS_DENIED);
    ReleaseRequest(port);
    return STATUS_ACCESS_DENIED;
  }
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options & FILE_DIRECTORY_FILE) {
    ExReleaseFastMutex(&port->OpenMutex);
    InterlockedDecrement(&port->OpenCount);
    CompleteNow(Irp, STATUS_NOT_A_DIRECTORY);
    ReleaseRequest(port);
    return STATUS_NOT_A_DIRECTORY;
  }
  if (!AllocateRxBuffer(port)) {
    ExReleaseFastMutex(&port->OpenMutex);
    InterlockedDecrement(&port->OpenCount);
    CompleteNow(Irp, STATUS_INSUFFICIENT_RESOURCES);
    ReleaseRequest(port);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ResetPerOpenState(port);
  MarkPortOpen(port);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  ExReleaseFastMutex(&port->OpenMutex);
  Irp->IoStatus.Information = 0;

  status = StartUsbSide(port);
  if (!NT_SUCCESS(status)) {
    UndoOpen(port);
    CompleteNow(Irp, STATUS_INSUFFICIENT_RESOURCES);
    ReleaseRequest(port);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  RaiseEmulatedCtsAtOpen(port);
  SetPortTimer(&port->UsbLink->TxTimer, TX_POLL_PERIOD, &port->UsbLink->TxTimerDpc, port);
  // A stall seen before this open left its pipe halted: reset it first.
  RecoverHaltedPipes(port);
  status = StartBulkRead(port);
  if (!NT_SUCCESS(status)) {
    // A port that can never receive is no open at all: take it all back and
    // let the application see why.
    UsbLinkStop(port);
    ChangeEmulatedCts(port, FALSE);
    EmptyRings(port);
    UndoOpen(port);
    CompleteNow(Irp, status);
    ReleaseRequest(port);
    return status;
  }

  CompleteNow(Irp, STATUS_SUCCESS);
  ReleaseRequest(port);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status = AdmitRequest(Irp, port);
  if (status == STATUS_PENDING) {
    return status;
  }
  if (status == STATUS_DELETE_PENDING) {
    // The handle goes whatever the device is doing.
    status = STATUS_SUCCESS;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
  } else if (status == STATUS_SUCCESS) {
    CancelHandleRequests(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
  }
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  PauseForTransmitRing(port);

  ExAcquireFastMutex(&port->CloseMutex);
  NTSTATUS status = AdmitRequest(Irp, port);
  if (status == STATUS_PENDING) {
    ExReleaseFastMutex(&port->CloseMutex);
    return status;
  }
  if (status == STATUS_CANCELLED) {
    // Turned away because a flush is being dispatched. The handle is gone
    // whatever a close answers, so this one closes the port all the same.
    status = STATUS_SUCCESS;
  }
  if (status != STATUS_SUCCESS) {
    status = CloseRefused(port, Irp, status);
    ExReleaseFastMutex(&port->CloseMutex);
    return status;
  }
  if (InterlockedCompareExchange(&port->OpenCount, 0, 0) != 1) {
    ExReleaseFastMutex(&port->CloseMutex);
    CompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST);
    ReleaseRequest(port);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  MarkPortClosed(port);
  BreakOff(port);

  KIRQL irql;
  AcquirePortLock(port, &irql);
  BOOLEAN sentXoff = (BOOLEAN)((port->RxHoldReasons & RX_HOLD_XOFF) != 0);
  UCHAR xon = port->SpecialChars.XonChar;
  ReleasePortLock(port, irql);
  if (sentXoff) {
    // The other side must not stay stopped by an XOFF nobody will take back:
    // the stop waits until the XON has left, but not for a device that takes
    // nothing.
    SendBeforeStop(port, &xon, 1, CLOSE_XON_LIMIT);
  }
  port->WakeRequested = 0;

  // Cleanup left an immediate character or XOFF counter that its timer would
  // end; the port is closing, so nothing of the handle may outlive it (its
  // timer would keep the wait for the port's deferred routines below going).
  CancelAllRequests(DeviceObject);

  UsbLinkStop(port);
  ClearDtr(port);
  ClearRts(port);
  ChangeEmulatedCts(port, FALSE);

  AcquirePortLock(port, &irql);
  port->RxHoldReasons = 0;
  port->TxHoldReasons = 0;
  ReleasePortLock(port, irql);
  EmptyRings(port);

  CompleteNow(Irp, STATUS_SUCCESS);
  ReleaseRequest(port);

  // Give up the base count and wait until no deferred routine of the port
  // can still run; the caller does not wait for this, its close is complete.
  // The receive buffer goes only then: a timer routine that fires in the
  // wait (the lowering of a toggled RTS reads the line status) may still
  // store an error character into it.
  if (InterlockedDecrement(&port->OutstandingDpcs) != 0) {
    KeWaitForSingleObject(&port->DpcsDrained, Executive, KernelMode, FALSE, NULL);
  }
  FreeRxBuffer(port);
  ExReleaseFastMutex(&port->CloseMutex);
  InterlockedIncrement(&port->OutstandingDpcs);
  InterlockedDecrement(&port->OpenCount);
  port->WriteRemaining = 0;
  return STATUS_SUCCESS;
}
