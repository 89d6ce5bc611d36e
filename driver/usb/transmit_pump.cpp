// The transmit pump: one system thread per open port that takes the transmit
// ring out in chunks of at most 1024 bytes and sends each as one bulk-OUT
// transfer, woken by writers and by a 3 ms poll, raising the emulated CTS
// again once the ring has drained.
#include "core/control_requests.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

const UCHAR MSR_CTS = 0x10;
const UCHAR MSR_DELTA_CTS = 0x01;

// The port is being stopped: Stopped is set and the stop event signalled, or
// about to be. The thread looks at the event, which the stop signals after
// setting the flag, rather than at the flag the stop changes without a lock;
// a kick seen in between is served as an ordinary pass, whose poll and
// transfer the thread's own exit and the stop's repeated abort take care of.
BOOLEAN StopRequested(PUSB_LINK Link) {
  return (BOOLEAN)(KeReadStateEvent(&Link->TxStopEvent) != 0);
}

// Bytes handed over for output were lost on the way: a transfer failed (the
// device is gone or refused them) or the stop dropped them. While the current
// write is still being handed over, transmission is shut, so that the write
// ends cancelled instead of reporting as written bytes that never left; its
// completion lifts the shut again. A write already handed over whole may be
// completing right now (its slot is still set while the next one is taken),
// and nothing would lift a shut set then, so it is left alone.
VOID ShutForLostOutput(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  BOOLEAN shut = FALSE;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
  if (Port->CurrentWrite != NULL && Port->WriteRemaining != 0 && !link->TxShut) {
    link->TxShut = 1;
    // The service's next transmit pass ends the write.
    link->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
    shut = TRUE;
  }
  BOOLEAN writer = shut ? ClaimWaitingWriter(link) : FALSE;
  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  IoReleaseCancelSpinLock(cancelIrql);
  ReleaseWriter(link, writer);
  if (shut) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
}

// Takes the next chunk out of the ring and sends it; the writer waiting for
// room is released before the chunk travels, so the ring refills meanwhile.
VOID SendNextChunk(PPORT_RECORD Port, PUCHAR Chunk) {
  PUSB_LINK link = Port->UsbLink;
  PRING_BUFFER ring = &link->TxRing;
  BOOLEAN ctsRaised = FALSE;

  KIRQL irql;
  AcquirePortLock(Port, &irql);
  ULONG taken = RingGet(ring, Chunk, TX_TRANSFER_SIZE);
  ULONG left = ring->Count;
  if (taken != 0 && (link->Msr & MSR_CTS) == 0 &&
      left < (ULONG)(((ULONGLONG)ring->Size * 20) / 100)) {
    link->Msr |= (UCHAR)(MSR_CTS | MSR_DELTA_CTS);
    link->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
    ctsRaised = TRUE;
  }
  // Also when nothing was taken: a ring emptied under a waiting writer (a
  // transmit clear) has room for it now.
  BOOLEAN writer = ClaimWaitingWriter(link);
  ReleasePortLock(Port, irql);

  if (ctsRaised) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
  ReleaseWriter(link, writer);
  if (taken == 0) {
    return;
  }

  PURB urb = BuildTransferUrb(link, Chunk, PIPE_KIND_BULK_OUT, taken);
  if (urb == NULL) {
    // The chunk is lost, as a failed transfer would lose it.
    ShutForLostOutput(Port);
    return;
  }
  // A stop that began while the chunk was taken may already have looked at
  // TxBusy and found it clear: such a chunk is not sent, so that no transfer
  // is left outstanding behind the stop's back. Both sides use PortLock, so
  // either the stop sees TxBusy or this sees Stopped.
  AcquirePortLock(Port, &irql);
  link->TxBusy = 1;
  BOOLEAN stopping = (BOOLEAN)(link->Stopped != 0);
  ReleasePortLock(Port, irql);
  // A failed chunk is not sent again; a chunk not sent because of the stop is
  // lost as well.
  BOOLEAN lost = TRUE;
  if (!stopping && !StopRequested(link)) {
    // A transfer cancelled by a transmit-abort purge lost only what the purge
    // meant to drop; one cancelled by the stop lost output like a failed one.
    NTSTATUS status = SubmitUrbWait(Port, urb);
    lost = (BOOLEAN)(!NT_SUCCESS(status) && (status != STATUS_CANCELLED || StopRequested(link)));
  }
  AcquirePortLock(Port, &irql);
  link->TxBusy = 0;
  ReleasePortLock(Port, irql);
  if (!stopping && TransferHaltsPipe(urb->UrbHeader.Status)) {
    RecoverBulkOut(Port);
  }
  ExFreePoolWithTag(urb, USB_POOL_TAG);
  if (lost) {
    ShutForLostOutput(Port);
  }
}

// The stop: at most one more chunk is taken out and dropped, and a writer
// still waiting is let go.
VOID DropOnStop(PPORT_RECORD Port, PUCHAR Chunk) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  ULONG dropped = RingGet(&link->TxRing, Chunk, TX_TRANSFER_SIZE);
  BOOLEAN writer = ClaimWaitingWriter(link);
  ReleasePortLock(Port, irql);
  ReleaseWriter(link, writer);
  if (dropped != 0) {
    ShutForLostOutput(Port);
  }
}

}  // namespace

BOOLEAN ClaimWaitingWriter(PUSB_LINK Link) {
  if (!Link->WriterWaiting) {
    return FALSE;
  }
  Link->WriterWaiting = 0;
  return TRUE;
}

VOID ReleaseWriter(PUSB_LINK Link, BOOLEAN Claimed) {
  if (Claimed) {
    KeSetEvent(&Link->TxSpaceEvent, IO_NO_INCREMENT, FALSE);
  }
}

VOID NTAPI TransmitThread(PVOID Context) {
  PPORT_RECORD port = (PPORT_RECORD)Context;
  PUSB_LINK link = port->UsbLink;
  UCHAR chunk[TX_TRANSFER_SIZE];

  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  RtlZeroMemory(chunk, sizeof(chunk));
  KeSetEvent(&link->TxStartedEvent, 1, FALSE);

  PVOID objects[2] = {&link->TxKickEvent, &link->TxStopEvent};
  for (;;) {
    NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                               NULL, NULL);
    KeCancelTimer(&link->TxTimer);

    if (status == STATUS_WAIT_0) {
      if (StopRequested(link)) {
        // Stopping: a writer still waiting is let go and, finding the port
        // stopped, gives up its data (a current write then ends shut). The
        // shut is not set here for a writer without a write, where nothing
        // would ever lift it again.
        KIRQL irql;
        AcquirePortLock(port, &irql);
        BOOLEAN writer = ClaimWaitingWriter(link);
        ReleasePortLock(port, irql);
        ReleaseWriter(link, writer);
        continue;
      }
      SendNextChunk(port, chunk);
      if (!StopRequested(link)) {
        LARGE_INTEGER due;
        due.QuadPart = TX_POLL_PERIOD;
        KeSetTimer(&link->TxTimer, due, &link->TxTimerDpc);
      }
      continue;
    }

    if (status == STATUS_WAIT_1) {
      DropOnStop(port, chunk);
      // A poll armed just as the stop began must not outlive the thread.
      KeCancelTimer(&link->TxTimer);
      KeSetEvent(&link->TxExitedEvent, 1, FALSE);
      PsTerminateSystemThread(STATUS_SUCCESS);
      return;
    }
  }
}
