// The receive pump: the notification read on the interrupt pipe that feeds the
// emulated MSR and LSR, the bulk read that fills RxRing, the restart of a
// paused or cancelled bulk read, and the interrupt emulation thread that runs
// the interrupt service whenever the USB side raises a source.
#include "core/control_requests.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "usb/usb_transport.h"

namespace {

// 3 ms, relative, in 100-ns units.
const LONGLONG READ_RESTART_DELAY = -30000;
const ULONG BULK_READ_GRANULE = 64;
// Resets of a stalling bulk-IN pipe tried before reception is given up on
// until the next open.
const UCHAR BULK_IN_RESET_LIMIT = 3;
// A stop or a reset waiting for the bulk read to end sends its abort again
// this often (10 ms, relative).
const LONGLONG BULK_READ_END_RECHECK = -100000;

const UCHAR MSR_DELTA_DSR = 0x02;
const UCHAR MSR_RING_CHANGED = 0x04;
const UCHAR MSR_DELTA_DCD = 0x08;
const UCHAR MSR_DSR = 0x20;
const UCHAR MSR_RI = 0x40;
const UCHAR MSR_DCD = 0x80;

const UCHAR LSR_OVERRUN = 0x02;
const UCHAR LSR_PARITY = 0x04;
const UCHAR LSR_FRAMING = 0x08;
const UCHAR LSR_BREAK = 0x10;

// Serial-state bitmap bits.
const USHORT STATE_DCD = 0x01;
const USHORT STATE_DSR = 0x02;
const USHORT STATE_BREAK = 0x04;
const USHORT STATE_RING = 0x08;
const USHORT STATE_FRAMING = 0x10;
const USHORT STATE_PARITY = 0x20;
const USHORT STATE_OVERRUN = 0x40;

VOID FreeChain(PIRP Irp, PTRANSFER_CONTEXT Context) {
  if (Context->Urb != NULL) {
    ExFreePoolWithTag(Context->Urb, USB_POOL_TAG);
    Context->Urb = NULL;
  }
  IoFreeIrp(Irp);
  ExFreePoolWithTag(Context, USB_POOL_TAG);
}

NTSTATUS PostTransfer(PPORT_RECORD Port, PIRP Irp, PTRANSFER_CONTEXT Context,
                      PIO_COMPLETION_ROUTINE Completion) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = Context->Urb;
  IoSetCompletionRoutine(Irp, Completion, Context, TRUE, TRUE, TRUE);
  return IoCallDriver(Port->LowerDeviceObject, Irp);
}

// Frees the URB just completed and posts the chain's IRP again with a new one.
// Returns FALSE when no URB could be built (the chain must end).
BOOLEAN Repost(PPORT_RECORD Port, PIRP Irp, PTRANSFER_CONTEXT Context, PVOID Buffer, ULONG Kind,
               ULONG Length, PIO_COMPLETION_ROUTINE Completion) {
  ExFreePoolWithTag(Context->Urb, USB_POOL_TAG);
  Context->Urb = BuildTransferUrb(Port->UsbLink, Buffer, Kind, Length);
  if (Context->Urb == NULL) {
    return FALSE;
  }
  IoReuseIrp(Irp, STATUS_SUCCESS);
  PostTransfer(Port, Irp, Context, Completion);
  return TRUE;
}

// Starts a chain: URB, context and IRP, each freed again when a later one
// cannot be had. Returns NULL for lack of resources.
PTRANSFER_CONTEXT NewChain(PPORT_RECORD Port, PVOID Buffer, ULONG Kind, ULONG Length,
                           PIRP* Irp) {
  PURB urb = BuildTransferUrb(Port->UsbLink, Buffer, Kind, Length);
  if (urb == NULL) {
    return NULL;
  }
  PTRANSFER_CONTEXT context = (PTRANSFER_CONTEXT)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(TRANSFER_CONTEXT), USB_POOL_TAG);
  if (context == NULL) {
    ExFreePoolWithTag(urb, USB_POOL_TAG);
    return NULL;
  }
  context->Port = Port;
  context->Urb = urb;
  *Irp = IoAllocateIrp((CCHAR)(Port->LowerDeviceObject->StackSize + 1), FALSE);
  if (*Irp == NULL) {
    ExFreePoolWithTag(urb, USB_POOL_TAG);
    ExFreePoolWithTag(context, USB_POOL_TAG);
    return NULL;
  }
  return context;
}

UCHAR SetBit(UCHAR Value, UCHAR Bit, BOOLEAN On) {
  return On ? (UCHAR)(Value | Bit) : (UCHAR)(Value & ~Bit);
}

// Counted like every timer of the port: close and removal wait for its
// routine, which reads the link and may post a read.
VOID ArmReadRestart(PPORT_RECORD Port) {
  SetPortTimer(&Port->UsbLink->ReadRestartTimer, READ_RESTART_DELAY, &Port->UsbLink->ReadRestartDpc,
               Port);
}

// Ends the bulk read's chain whose claim on BulkReadPosted the caller has
// already given up under PortLock. The stop waiting for the chain is told;
// the count goes last: after it the removal may free the link.
VOID EndBulkChain(PPORT_RECORD Port, PIRP Irp, PTRANSFER_CONTEXT Context) {
  PUSB_LINK link = Port->UsbLink;
  FreeChain(Irp, Context);
  KeSetEvent(&link->BulkReadEndedEvent, IO_NO_INCREMENT, FALSE);
  ReleaseRequest(Port);
}

// The bulk read is started again 3 ms from now: directly (Retry), or through
// the work item that resets a halted pipe first. PortLock held.
VOID RestartBulkReadLater(PPORT_RECORD Port, BOOLEAN Retry) {
  PUSB_LINK link = Port->UsbLink;
  if (link->Stopped) {
    return;
  }
  link->ReadRetry = Retry ? 1 : 0;
  ArmReadRestart(Port);
}

}  // namespace

ULONG BulkReadLength(ULONG Count) {
  ULONG room = RX_RING_SIZE - Count;
  if (room > BULK_IN_BUFFER_SIZE) {
    return BULK_IN_BUFFER_SIZE;
  }
  // Below a whole buffer, whole packets only, so a read never asks for more
  // than the ring can take.
  return room & ~(BULK_READ_GRANULE - 1);
}

NTSTATUS StartNotificationRead(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN standing = (BOOLEAN)(link->NotificationPosted != 0);
  link->NotificationPosted = 1;
  ReleasePortLock(Port, irql);
  if (standing) {
    // The chain that stands goes on; a second would share its buffer.
    return STATUS_SUCCESS;
  }
  PIRP irp = NULL;
  PTRANSFER_CONTEXT context =
      NewChain(Port, link->Notification, PIPE_KIND_INTERRUPT, NOTIFICATION_SIZE, &irp);
  if (context == NULL) {
    AcquirePortLock(Port, &irql);
    link->NotificationPosted = 0;
    ReleasePortLock(Port, irql);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The chain is a request inside the driver until it ends.
  InterlockedIncrement(&Port->PendingRequests);
  return PostTransfer(Port, irp, context, NotificationComplete);
}

NTSTATUS NTAPI NotificationComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PTRANSFER_CONTEXT context = (PTRANSFER_CONTEXT)Context;
  PPORT_RECORD port = context->Port;
  PUSB_LINK link = port->UsbLink;

  if (USBD_SUCCESS(context->Urb->UrbHeader.Status) &&
      context->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength < NOTIFICATION_SIZE) {
    // Too short to carry the serial-state bitmap: what stands in bytes 8 and 9
    // is the previous notification's, and its one-shot errors must not be
    // reported twice. The chain goes on.
    if (Repost(port, Irp, context, link->Notification, PIPE_KIND_INTERRUPT, NOTIFICATION_SIZE,
               NotificationComplete)) {
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  } else if (USBD_SUCCESS(context->Urb->UrbHeader.Status)) {
    // Every other successful transfer is taken for a serial-state notification.
    USHORT state = (USHORT)(link->Notification[8] | (link->Notification[9] << 8));
    KIRQL irql;
    AcquirePortLock(port, &irql);
    link->SerialState = state;

    // Delta bits and error bits are events: like the UART's, they stay set
    // until the register is read (UartReadMsr, UartReadLsr), so that several
    // notifications before the service runs each leave theirs. A later
    // notification without the bit does not take back what one before it
    // reported.
    UCHAR oldMsr = link->Msr;
    UCHAR msr = oldMsr;
    msr = SetBit(msr, MSR_DCD, (BOOLEAN)((state & STATE_DCD) != 0));
    msr = SetBit(msr, MSR_DSR, (BOOLEAN)((state & STATE_DSR) != 0));
    msr = SetBit(msr, MSR_RI, (BOOLEAN)((state & STATE_RING) != 0));
    if ((msr ^ oldMsr) & MSR_DSR) {
      msr |= MSR_DELTA_DSR;
    }
    if ((msr ^ oldMsr) & MSR_RI) {
      msr |= MSR_RING_CHANGED;
    }
    if ((msr ^ oldMsr) & MSR_DCD) {
      msr |= MSR_DELTA_DCD;
    }
    link->Msr = msr;

    UCHAR oldLsr = link->Lsr;
    UCHAR lsr = oldLsr;
    if (state & STATE_OVERRUN) {
      lsr |= LSR_OVERRUN;
    }
    if (state & STATE_PARITY) {
      lsr |= LSR_PARITY;
    }
    if (state & STATE_FRAMING) {
      lsr |= LSR_FRAMING;
    }
    if (state & STATE_BREAK) {
      lsr |= LSR_BREAK;
    }
    link->Lsr = lsr;

    BOOLEAN raise = FALSE;
    if (msr != oldMsr) {
      link->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
      raise = TRUE;
    }
    if (lsr != oldLsr) {
      link->PendingInterrupts |= UART_SOURCE_LINE_STATUS;
      raise = TRUE;
    }
    ReleasePortLock(port, irql);
    if (raise) {
      KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
    }

    if (Repost(port, Irp, context, link->Notification, PIPE_KIND_INTERRUPT, NOTIFICATION_SIZE,
               NotificationComplete)) {
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  }

  // A failed transfer (normally the abort of the interrupt pipe) ends the
  // chain for good, and with it the chain's count on the port's requests.
  FreeChain(Irp, context);
  KIRQL endIrql;
  AcquirePortLock(port, &endIrql);
  link->NotificationPosted = 0;
  ReleasePortLock(port, endIrql);
  ReleaseRequest(port);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS StartBulkRead(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // One bulk read per port, on every path: a restart that meets a read
  // already at the bus, or an open that meets a restart, adds none.
  if (link->Stopped || link->BulkReadPosted) {
    ReleasePortLock(Port, irql);
    return STATUS_SUCCESS;
  }
  link->ReadActive = 1;
  // A halted pipe fails every transfer: it is reset first, from the work
  // item, which then starts the read.
  if (link->BulkInHalted) {
    RestartBulkReadLater(Port, FALSE);
    ReleasePortLock(Port, irql);
    return STATUS_SUCCESS;
  }
  link->ReadRetry = 0;
  ULONG length = BulkReadLength(link->RxRing.Count);
  if (length == 0) {
    link->ReadHeld = 1;
    ReleasePortLock(Port, irql);
    return STATUS_SUCCESS;
  }
  // Posting ends any pause: a pause left from an earlier open or restart
  // must not start a second read beside this one.
  link->ReadHeld = 0;
  link->BulkReadPosted = 1;
  ReleasePortLock(Port, irql);

  // The buffer is this read's from here on.
  RtlZeroMemory(link->BulkInBuffer, sizeof(link->BulkInBuffer));
  PIRP irp = NULL;
  PTRANSFER_CONTEXT context = NewChain(Port, link->BulkInBuffer, PIPE_KIND_BULK_IN, length, &irp);
  if (context == NULL) {
    // No chain stands: nothing for a stop or a restart to abort.
    AcquirePortLock(Port, &irql);
    link->ReadActive = 0;
    link->BulkReadPosted = 0;
    ReleasePortLock(Port, irql);
    KeSetEvent(&link->BulkReadEndedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A stop that has begun meanwhile gets no new read to chase. Otherwise the
  // chain holds a count on PendingRequests until it ends, so that a stop or a
  // removal waits for its completion before the link may go.
  AcquirePortLock(Port, &irql);
  BOOLEAN stopped = (BOOLEAN)(link->Stopped != 0);
  if (!stopped) {
    InterlockedIncrement(&Port->PendingRequests);
  } else {
    link->ReadActive = 0;
    link->BulkReadPosted = 0;
  }
  ReleasePortLock(Port, irql);
  if (stopped) {
    FreeChain(irp, context);
    KeSetEvent(&link->BulkReadEndedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
  }
  // Whatever the bus answers now, the chain's completion deals with it (a
  // halted pipe is reset and the read started again): the read has started.
  PostTransfer(Port, irp, context, BulkReadComplete);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI BulkReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PTRANSFER_CONTEXT context = (PTRANSFER_CONTEXT)Context;
  PPORT_RECORD port = context->Port;
  PUSB_LINK link = port->UsbLink;
  USBD_STATUS status = context->Urb->UrbHeader.Status;
  // The stop sets Stopped under PortLock.
  KIRQL irql;
  AcquirePortLock(port, &irql);
  BOOLEAN ends = (BOOLEAN)(!USBD_SUCCESS(status) || link->Stopped);
  if (ends) {
    link->ReadActive = 0;
    link->BulkReadPosted = 0;
    if (status == USBD_STATUS_CANCELED) {
      // Cancelled while the port runs (a restart's abort): start afresh soon.
      RestartBulkReadLater(port, TRUE);
    } else if (TransferHaltsPipe(status)) {
      // A stall leaves the pipe halted: reset it and go on, or, once the
      // port is closed, at the next open.
      link->BulkInHalted = 1;
      if (link->BulkInResets < BULK_IN_RESET_LIMIT) {
        RestartBulkReadLater(port, FALSE);
      }
    }
  }
  ReleasePortLock(port, irql);
  if (ends) {
    EndBulkChain(port, Irp, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  ULONG received = context->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (received > BULK_IN_BUFFER_SIZE) {
    received = BULK_IN_BUFFER_SIZE;
  }

  AcquirePortLock(port, &irql);
  link->BulkInResets = 0;
  ULONG stored = RingPut(&link->RxRing, link->BulkInBuffer, received);
  if (stored < received) {
    link->ReadActive = 0;
    link->BulkReadPosted = 0;
    ReleasePortLock(port, irql);
    EndBulkChain(port, Irp, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  ULONG next = BulkReadLength(link->RxRing.Count);
  if (port->RxHoldReasons & RX_HOLD_RTS) {
    next = 0;
  }
  // Marked before the service is woken, so that the run which drains the
  // ring sees the pause and schedules the restart; the chain gives up its
  // claim in the same step, so that restart finds no read standing.
  if (next == 0) {
    link->ReadHeld = 1;
    link->BulkReadPosted = 0;
  }
  link->Lsr |= UART_LSR_DATA_READY;
  link->PendingInterrupts |= UART_SOURCE_RECEIVED_DATA;
  ReleasePortLock(port, irql);
  KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);

  if (next == 0) {
    EndBulkChain(port, Irp, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // The stop may have begun since the first look: it waits for this chain,
  // and a read it cannot see must not be posted behind its abort.
  AcquirePortLock(port, &irql);
  BOOLEAN stopped = (BOOLEAN)(link->Stopped != 0);
  if (stopped) {
    link->ReadActive = 0;
    link->BulkReadPosted = 0;
  }
  ReleasePortLock(port, irql);
  if (stopped) {
    EndBulkChain(port, Irp, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  RtlZeroMemory(link->BulkInBuffer, sizeof(link->BulkInBuffer));
  if (!Repost(port, Irp, context, link->BulkInBuffer, PIPE_KIND_BULK_IN, next,
              BulkReadComplete)) {
    // No URB for the next read: the chain ends, and a fresh one is tried
    // again shortly rather than leaving the port deaf until the next open.
    AcquirePortLock(port, &irql);
    link->BulkReadPosted = 0;
    RestartBulkReadLater(port, TRUE);
    ReleasePortLock(port, irql);
    EndBulkChain(port, Irp, context);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID ScheduleReadRestart(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (!link->ReadHeld) {
    return;
  }
  link->ReadHeld = 0;
  link->ReadRetry = 1;
  ArmReadRestart(Port);
}

namespace {

VOID RestartFromTimer(PDEVICE_OBJECT device) {
  PPORT_RECORD port = (PPORT_RECORD)device->DeviceExtension;
  PUSB_LINK link = port->UsbLink;
  // A restart armed just before the port stopped must not post a read on a
  // closed port.
  KIRQL irql;
  AcquirePortLock(port, &irql);
  BOOLEAN stopped = (BOOLEAN)(link->Stopped != 0);
  BOOLEAN retry = (BOOLEAN)(link->ReadRetry != 0 && !link->BulkInHalted);
  ReleasePortLock(port, irql);
  if (stopped) {
    return;
  }
  if (retry) {
    if (StartBulkRead(port) == STATUS_INSUFFICIENT_RESOURCES) {
      // Out of memory for now: try again rather than end reception.
      AcquirePortLock(port, &irql);
      RestartBulkReadLater(port, TRUE);
      ReleasePortLock(port, irql);
    }
    return;
  }
  // A halted pipe is reset, or a read that may already be outstanding (an
  // open met a restart) is aborted and starts afresh; both from a worker
  // thread. One work item at a time: while one is queued, it does the work
  // for this expiry too.
  if (link->ReadRestartWorkItem != NULL) {
    return;
  }
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  if (item == NULL) {
    AcquirePortLock(port, &irql);
    RestartBulkReadLater(port, FALSE);
    ReleasePortLock(port, irql);
    return;
  }
  if (InterlockedCompareExchangePointer((PVOID volatile*)&link->ReadRestartWorkItem, item, NULL) !=
      NULL) {
    IoFreeWorkItem(item);
    return;
  }
  // The queued work holds a count on PendingRequests until it has run, so
  // that a removal does not free the link under it.
  InterlockedIncrement(&port->PendingRequests);
  IoQueueWorkItem(item, ReadRestartWorkRoutine, CriticalWorkQueue, port);
}

}  // namespace

VOID NTAPI ReadRestartDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2) {
  PDEVICE_OBJECT device = (PDEVICE_OBJECT)DeferredContext;
  RestartFromTimer(device);
  // Last: once the count is back, removal may free the link and the port.
  PortDpcFinished((PPORT_RECORD)device->DeviceExtension);
}

namespace {

// Waits until no bulk read of the port is left at the bus. A read posted
// just as an abort went out escapes it, so the abort is sent again while one
// stands; Abort FALSE waits for a chain that ends by itself.
VOID WaitForBulkReadEnd(PPORT_RECORD Port, BOOLEAN Abort) {
  PUSB_LINK link = Port->UsbLink;
  for (;;) {
    KeClearEvent(&link->BulkReadEndedEvent);
    KIRQL irql;
    AcquirePortLock(Port, &irql);
    BOOLEAN posted = (BOOLEAN)(link->BulkReadPosted != 0);
    ReleasePortLock(Port, irql);
    if (!posted) {
      return;
    }
    if (Abort && link->BulkInPipe.PipeHandle != NULL) {
      AbortPipe(Port, &link->BulkInPipe);
    }
    LARGE_INTEGER recheck;
    recheck.QuadPart = BULK_READ_END_RECHECK;
    KeWaitForSingleObject(&link->BulkReadEndedEvent, Executive, KernelMode, FALSE, &recheck);
  }
}

// Resets the halted bulk-IN pipe and starts the read again; a device that
// keeps stalling is given up on after a few rounds, until the next open.
VOID RecoverBulkIn(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  // The failed read's chain has ended, and no read is posted while the
  // pipe is halted: nothing is pending on it, as the reset requires.
  WaitForBulkReadEnd(Port, TRUE);
  NTSTATUS status = ResetStalledPipe(Port, &link->BulkInPipe);
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (NT_SUCCESS(status)) {
    link->BulkInHalted = 0;
  }
  link->BulkInResets++;
  if (link->BulkInResets <= BULK_IN_RESET_LIMIT) {
    RestartBulkReadLater(Port, (BOOLEAN)NT_SUCCESS(status));
  }
  ReleasePortLock(Port, irql);
}

}  // namespace

VOID StopBulkRead(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  WaitForBulkReadEnd(Port, TRUE);
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // Nothing of this open's reception carries over to the next.
  link->ReadHeld = 0;
  link->ReadRetry = 0;
  ReleasePortLock(Port, irql);
}

VOID NTAPI ReadRestartWorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  PPORT_RECORD port = (PPORT_RECORD)Context;
  PUSB_LINK link = port->UsbLink;
  KIRQL irql;
  AcquirePortLock(port, &irql);
  BOOLEAN stopped = (BOOLEAN)(link->Stopped != 0);
  BOOLEAN halted = (BOOLEAN)(link->BulkInHalted != 0);
  BOOLEAN reading = (BOOLEAN)(link->BulkReadPosted != 0);
  ReleasePortLock(port, irql);
  if (stopped) {
    // Closed meanwhile: a halted pipe is reset by the next open.
  } else if (halted) {
    RecoverBulkIn(port);
  } else if (reading && link->BulkInPipe.PipeHandle != NULL) {
    // The read then pending ends with USBD_STATUS_CANCELED and its
    // completion schedules a fresh start.
    AbortPipe(port, &link->BulkInPipe);
  }
  // The item that queued this routine is the one in the link; taking it out
  // before freeing it lets the next expiry queue a fresh one.
  PIO_WORKITEM item =
      (PIO_WORKITEM)InterlockedExchangePointer((PVOID volatile*)&link->ReadRestartWorkItem, NULL);
  if (item != NULL) {
    IoFreeWorkItem(item);
  }
  ReleaseRequest(port);
}

VOID NTAPI InterruptEmulationThread(PVOID Context) {
  PPORT_RECORD port = (PPORT_RECORD)Context;
  PUSB_LINK link = port->UsbLink;
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  KeSetEvent(&link->InterruptStartedEvent, 1, FALSE);

  PVOID objects[2] = {&link->InterruptEvent, &link->InterruptStopEvent};
  for (;;) {
    NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                               NULL, NULL);
    if (status == STATUS_WAIT_0) {
      ServiceInterrupt(NULL, port);
    } else if (status == STATUS_WAIT_0 + 1) {
      KeSetEvent(&link->InterruptExitedEvent, 1, FALSE);
      PsTerminateSystemThread(STATUS_SUCCESS);
      return;
    }
  }
}
