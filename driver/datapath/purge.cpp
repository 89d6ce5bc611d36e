// IOCTL_SERIAL_PURGE: aborting the read and write queues and emptying the
// receive buffer and the transmit ring, always in the order receive abort,
// receive clear, transmit abort, transmit clear.
#include "core/control_requests.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

// A purge waiting for an aborted write looks again this often, whatever
// signals it.
const LONGLONG SHUT_RECHECK_PERIOD = -10000000;  // one second

// Drops the chunk of output the transmit thread has taken but not yet sent
// and, with EmptyRing, every byte TxRing holds: the application asked for it,
// so none of it reaches the device, and the next write does not pay for
// output lost before.
VOID DiscardTransmitOutput(PPORT_RECORD Port, BOOLEAN EmptyRing) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN ctsRaised = FALSE;
  if (EmptyRing) {
    ctsRaised = EmptyTxRing(link);
  } else {
    link->TxDiscards++;  // only the chunk on its way
  }
  Port->OutputLost = 0;
  // A writer waiting for room has it now; the transmit thread, finding the
  // ring empty, would have nothing to take before telling it.
  BOOLEAN writer = ClaimWaitingWriter(link);
  ReleasePortLock(Port, irql);
  if (ctsRaised) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
  ReleaseWriter(link, writer);
  AbortDiscardedTransfer(Port);
}

// Waits until the write that a transmit abort shut has ended, that is until
// it is no longer current (its leaving the slot lifts the shut). A purge that
// shut nothing does not wait. The service is woken so that a write held by
// flow control still ends; several purges may wait for the same write, so a
// waiter that was woken passes the signal on.
VOID WaitForShutWrite(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (KeGetCurrentIrql() > APC_LEVEL) {
    return;
  }
  PIRP shutWrite = NULL;
  BOOLEAN first = TRUE;
  BOOLEAN signalled = FALSE;
  for (;;) {
    BOOLEAN done = FALSE;
    BOOLEAN writer = FALSE;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    if (first) {
      shutWrite = link->TxShut ? Port->CurrentWrite : NULL;
      first = FALSE;
    }
    if (shutWrite == NULL || !link->TxShut || Port->CurrentWrite != shutWrite) {
      done = TRUE;
    } else if (link->Stopped) {
      // Nothing transmits any more; the write ends with the requests.
      done = TRUE;
    } else {
      link->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
      writer = ClaimWaitingWriter(link);
    }
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    IoReleaseCancelSpinLock(cancelIrql);
    if (done) {
      if (signalled) {
        KeSetEvent(&link->TxShutClearedEvent, IO_NO_INCREMENT, FALSE);
      }
      return;
    }
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
    ReleaseWriter(link, writer);
    LARGE_INTEGER period;
    period.QuadPart = SHUT_RECHECK_PERIOD;
    signalled = (BOOLEAN)(KeWaitForSingleObject(&link->TxShutClearedEvent, Executive, KernelMode,
                                                FALSE, &period) == STATUS_SUCCESS);
  }
}

}  // namespace

NTSTATUS StartPurge(PPORT_RECORD Port) {
  PDEVICE_OBJECT device = Port->DeviceObject;
  BOOLEAN aborted = FALSE;

  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = Port->CurrentPurge;
    IoReleaseCancelSpinLock(irql);
    ULONG mask = *(PULONG)irp->AssociatedIrp.SystemBuffer;

    if (mask & SERIAL_PURGE_RXABORT) {
      CancelQueueAndCurrent(device, &Port->ReadQueue, &Port->CurrentRead, FALSE);
    }
    if (mask & SERIAL_PURGE_RXCLEAR) {
      AcquirePortLock(Port, &irql);
      DiscardRxBuffer(Port);
      ReleasePortLock(Port, irql);
    }
    BOOLEAN shut = FALSE;
    if (mask & SERIAL_PURGE_TXABORT) {
      CancelQueueAndCurrent(device, &Port->WriteQueue, &Port->CurrentWrite, TRUE);
      CancelQueueAndCurrent(device, &Port->WriteQueue, &Port->CurrentXoffCounter, FALSE);
      AcquirePortLock(Port, &irql);
      shut = (BOOLEAN)(Port->UsbLink->TxShut != 0);
      ReleasePortLock(Port, irql);
      aborted = TRUE;
    }
    // The transfer in progress is ended; a shut write's bytes already in the
    // ring go with it (the shut has always dropped what the ring held), and a
    // clear drops them all the same.
    if (mask & (SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR)) {
      DiscardTransmitOutput(Port, (BOOLEAN)(shut || (mask & SERIAL_PURGE_TXCLEAR)));
    }

    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    PIRP next = NULL;
    TakeNextRequest(&Port->CurrentPurge, &Port->PurgeQueue, &next, TRUE, Port);
    if (next == NULL) {
      break;
    }
  }

  if (aborted) {
    WaitForShutWrite(Port);
  }
  return STATUS_SUCCESS;
}

VOID DiscardRxBuffer(PPORT_RECORD Port) {
  if (Port->FillBuffer != Port->RxBuffer) {
    // The service fills a read directly; the receive buffer is already empty
    // and the read keeps what it has.
    return;
  }
  Port->RxBufferCount = 0;
  Port->FillPointer = Port->RxBuffer;
  Port->RxFirst = Port->RxBuffer;
  Port->FillLast = Port->RxBuffer + Port->RxBufferSize - 1;
  ReleaseReceiveHold(Port);
  // What RxRing holds survives the purge and follows it.
  ResumeReceiveFromRing(Port);
}
