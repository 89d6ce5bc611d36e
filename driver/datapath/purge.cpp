// IOCTL_SERIAL_PURGE: aborting the read and write queues and emptying the
// receive buffer and the transmit ring, always in the order receive abort,
// receive clear, transmit abort, transmit clear.
#include "core/control_requests.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

// A purge waiting for an aborted write looks again this often.
const LONGLONG SHUT_RECHECK_PERIOD = -10000000;  // one second

VOID ClearTransmitRing(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN ctsRaised = EmptyTxRing(link);
  // A writer waiting for room has it now; the transmit thread, finding the
  // ring empty, would have nothing to take before telling it.
  BOOLEAN writer = ClaimWaitingWriter(link);
  ReleasePortLock(Port, irql);
  if (ctsRaised) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
  ReleaseWriter(link, writer);
}

// Waits until the write that a transmit abort shut has ended. Every ending
// of that write lifts the shut (its completion, its timeout, its cancel), the
// service is woken so that a write held by flow control still ends, and a
// shut left behind by a write that completed just before the abort is lifted
// here, so the purge never waits for ever.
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
    BOOLEAN kick = FALSE;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    if (first) {
      shutWrite = Port->CurrentWrite;
      first = FALSE;
    }
    if (!link->TxShut) {
      // Whatever ends the shut write lifts the shut before the write is
      // completed, and signals the event only once it is: the purge returns
      // after the write has ended, not while its completion is under way.
      done = (BOOLEAN)(shutWrite == NULL || signalled || link->Stopped);
    } else if (Port->CurrentWrite == NULL) {
      link->TxShut = 0;
      done = TRUE;
    } else if (link->Stopped) {
      // Nothing transmits any more; the write ends with the requests.
      done = TRUE;
    } else {
      link->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
      writer = ClaimWaitingWriter(link);
      kick = TRUE;
    }
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    IoReleaseCancelSpinLock(cancelIrql);
    if (done) {
      return;
    }
    if (kick) {
      KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
      ReleaseWriter(link, writer);
    }
    LARGE_INTEGER period;
    period.QuadPart = SHUT_RECHECK_PERIOD;
    signalled = (BOOLEAN)(KeWaitForSingleObject(&link->TxShutClearedEvent, Executive, KernelMode,
                                                FALSE, &period) == STATUS_SUCCESS);
  }
}

}  // namespace

NTSTATUS StartPurge(PPORT_RECORD Port) {
  PDEVICE_OBJECT device = Port->DeviceObject;
  PUSB_LINK link = Port->UsbLink;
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
    if (mask & SERIAL_PURGE_TXABORT) {
      // Only the ending of the write shut from here may release the wait below.
      KeClearEvent(&link->TxShutClearedEvent);
      CancelQueueAndCurrent(device, &Port->WriteQueue, &Port->CurrentWrite, TRUE);
      CancelQueueAndCurrent(device, &Port->WriteQueue, &Port->CurrentXoffCounter, FALSE);
      AcquirePortLock(Port, &irql);
      BOOLEAN busy = (BOOLEAN)(link->TxBusy != 0);
      ReleasePortLock(Port, irql);
      if (busy && link->BulkOutPipe.PipeHandle != NULL) {
        AbortPipe(Port, &link->BulkOutPipe);
      }
      aborted = TRUE;
    }
    if (mask & SERIAL_PURGE_TXCLEAR) {
      ClearTransmitRing(Port);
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
