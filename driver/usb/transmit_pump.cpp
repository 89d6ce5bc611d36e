// The transmit pump: one system thread per open port that takes the transmit
// ring out in chunks of at most 1024 bytes and sends each as one bulk-OUT
// transfer, woken by writers and by a 3 ms poll, raising the emulated CTS
// again once the ring has drained.
#include "core/control_requests.h"
#include "core/requests.h"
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

// Bytes handed over for output were lost on the way: the device refused a
// transfer, or the stop or the device's departure dropped them. The
// application is told: the write still being handed over ends (cancelled at
// a stop or a departure, whose removal ends every request the same way; with
// a device error otherwise) instead of reporting as written bytes that never
// left; when the lost bytes belonged to writes already reported written, the
// next write ends with the device error instead. Bytes behind the lost chunk
// are still sent. One report covers everything handed over until then: a
// later loss of those bytes (ChunkEnd, in the stream's count of bytes taken)
// is not reported again.
VOID ShutForLostOutput(PPORT_RECORD Port, BOOLEAN AtStop, ULONG ChunkEnd) {
  PUSB_LINK link = Port->UsbLink;
  BOOLEAN shut = FALSE;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
  if (!AtStop && (LONG)(ChunkEnd - link->TxLossReportedTo) <= 0) {
    // Already told.
  } else if (Port->CurrentWrite != NULL && Port->WriteRemaining != 0) {
    if (!link->TxShut) {
      link->TxShut = AtStop ? TX_SHUT_ABORT : TX_SHUT_LOST;
      // The service's next transmit pass ends the write.
      link->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
      shut = TRUE;
    }
  } else if (!AtStop) {
    Port->OutputLost = 1;
  }
  if (!AtStop) {
    link->TxLossReportedTo = link->TxPutCount;
  }
  BOOLEAN writer = shut ? ClaimWaitingWriter(link) : FALSE;
  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  IoReleaseCancelSpinLock(cancelIrql);
  ReleaseWriter(link, writer);
  if (shut) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
}

// Whether the USB side is being stopped: the stop sets Stopped under PortLock
// before it aborts the pipe, and signals the thread's stop event only after.
BOOLEAN Stopping(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN stopping = (BOOLEAN)(link->Stopped != 0);
  ReleasePortLock(Port, irql);
  return (BOOLEAN)(stopping || StopRequested(link));
}

// Whether a purge has discarded the output on its way since the chunk was
// taken (Discards: the count at the take).
BOOLEAN ChunkDiscarded(PPORT_RECORD Port, ULONG Discards) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN discarded = (BOOLEAN)(Port->UsbLink->TxDiscards != Discards);
  ReleasePortLock(Port, irql);
  return discarded;
}

// Sends one chunk taken from the ring, in as many transfers as it takes, and
// says whether output was lost on the way (AtStop: lost to the stop or to the
// device's departure, which the removal ends the requests for; Submitted: a
// transfer reached the bus, Urb holds the last one).
//
// A stop that began while the chunk was taken, or a purge that discarded the
// output since, may already have aborted the pipe before this transfer
// existed: such a chunk is not sent. Both sides use PortLock, so either this
// sees the stop or the discard, or they see TxBusy and abort again until it
// has ended. A transfer cancelled by a purge lost only what the purge meant
// to drop. A purge aborts while the chunk it discarded travels, and that
// chunk may end just before the abort reaches the pipe: a transfer cancelled
// with nothing discarded and no stop was ended by an abort meant for an
// earlier chunk, and what it did not move goes again.
BOOLEAN SendChunk(PPORT_RECORD Port, PURB Urb, PUCHAR Chunk, ULONG Taken, ULONG Discards,
                  PBOOLEAN AtStop, PBOOLEAN Submitted) {
  PUSB_LINK link = Port->UsbLink;
  ULONG moved = 0;
  for (BOOLEAN again = FALSE;; again = TRUE) {
    if (ChunkDiscarded(Port, Discards)) {
      return FALSE;  // the application dropped it
    }
    if (Stopping(Port)) {
      *AtStop = TRUE;
      return TRUE;
    }
    if (again) {
      // The bus has written its results into the ended transfer.
      FormatTransferUrb(Urb, link, Chunk + moved, PIPE_KIND_BULK_OUT, Taken - moved);
    }
    NTSTATUS status = SubmitUrbWait(Port, Urb);
    *Submitted = TRUE;
    if (NT_SUCCESS(status)) {
      return FALSE;
    }
    BOOLEAN discarded = ChunkDiscarded(Port, Discards);
    BOOLEAN stopping = Stopping(Port);
    USBD_STATUS usbd = Urb->UrbHeader.Status;
    if (discarded && !stopping) {
      return FALSE;
    }
    if (stopping || usbd == USBD_STATUS_DEVICE_GONE) {
      // A sensor that left the bus is removed next; the removal ends the
      // requests, as the stop does.
      *AtStop = TRUE;
      return TRUE;
    }
    if (usbd != USBD_STATUS_CANCELED) {
      return TRUE;  // the device failed it
    }
    ULONG part = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    moved += part < Taken - moved ? part : Taken - moved;
    if (moved == Taken) {
      return FALSE;
    }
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
  ULONG discards = link->TxDiscards;
  link->TxTakenCount += taken;
  ULONG chunkEnd = link->TxTakenCount;
  if (taken != 0) {
    // On its way from this moment: a purge or a close looking now sees it.
    link->TxBusy = 1;
    link->TxBusyDiscards = discards;
  }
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
  BOOLEAN lost = TRUE;
  BOOLEAN atStop = FALSE;
  BOOLEAN submitted = FALSE;
  if (urb != NULL) {
    lost = SendChunk(Port, urb, Chunk, taken, discards, &atStop, &submitted);
  }
  AcquirePortLock(Port, &irql);
  link->TxBusy = 0;
  ReleasePortLock(Port, irql);
  if (submitted && !atStop && TransferHaltsPipe(urb->UrbHeader.Status)) {
    RecoverBulkOut(Port);
  }
  if (urb != NULL) {
    ExFreePoolWithTag(urb, USB_POOL_TAG);
  }
  if (lost) {
    // A failed chunk is not sent again; one the stop kept back or no request
    // could be built for is lost the same way.
    ShutForLostOutput(Port, atStop, chunkEnd);
  }
}

// The stop: at most one more chunk is taken out and dropped, and a writer
// still waiting is let go.
VOID DropOnStop(PPORT_RECORD Port, PUCHAR Chunk) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  ULONG dropped = RingGet(&link->TxRing, Chunk, TX_TRANSFER_SIZE);
  link->TxTakenCount += dropped;
  ULONG chunkEnd = link->TxTakenCount;
  BOOLEAN writer = ClaimWaitingWriter(link);
  ReleasePortLock(Port, irql);
  ReleaseWriter(link, writer);
  if (dropped != 0) {
    ShutForLostOutput(Port, TRUE, chunkEnd);
  }
}

// Output on its way: bytes in the ring or a chunk taken from it whose
// transfer has not ended. PortLock held.
BOOLEAN OutputOnItsWay(PUSB_LINK Link) {
  return (BOOLEAN)(Link->TxRing.Count != 0 || Link->TxBusy);
}

// Waits one clock tick or so on a private event.
VOID PauseBriefly() {
  KEVENT never;
  KeInitializeEvent(&never, SynchronizationEvent, FALSE);
  LARGE_INTEGER pause;
  pause.QuadPart = TX_POLL_PERIOD;
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &pause);
}

}  // namespace

VOID AbortDiscardedTransfer(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  ULONGLONG deadline = KeQueryInterruptTime() + (ULONGLONG)-USB_REQUEST_LIMIT;
  for (;;) {
    KIRQL irql;
    AcquirePortLock(Port, &irql);
    BOOLEAN travelling = (BOOLEAN)(link->TxBusy && link->TxBusyDiscards != link->TxDiscards);
    BOOLEAN stopped = (BOOLEAN)(link->Stopped != 0);
    ReleasePortLock(Port, irql);
    // A stopped side aborts and ends its own transfer; a pipe that does not
    // end a transfer within the request limit is left to the stop as well.
    if (!travelling || stopped || link->BulkOutPipe.PipeHandle == NULL ||
        KeQueryInterruptTime() >= deadline) {
      return;
    }
    AbortPipe(Port, &link->BulkOutPipe);
    AcquirePortLock(Port, &irql);
    travelling = (BOOLEAN)(link->TxBusy && link->TxBusyDiscards != link->TxDiscards);
    ReleasePortLock(Port, irql);
    if (travelling) {
      // The thread had not sent it yet when the pipe was aborted, or is still
      // on its way back from the aborted transfer.
      PauseBriefly();
    }
  }
}

BOOLEAN SendBeforeStop(PPORT_RECORD Port, PUCHAR Data, ULONG Length, LONGLONG Limit) {
  PUSB_LINK link = Port->UsbLink;
  ULONGLONG deadline = KeQueryInterruptTime() + (ULONGLONG)-Limit;
  if (!UartWriteThrUntil(Port, Data, Length, deadline)) {
    return FALSE;
  }
  KeSetEvent(&link->TxKickEvent, 1, FALSE);
  for (;;) {
    KIRQL irql;
    AcquirePortLock(Port, &irql);
    BOOLEAN onItsWay = OutputOnItsWay(link);
    ReleasePortLock(Port, irql);
    if (!onItsWay) {
      return TRUE;
    }
    if (KeQueryInterruptTime() >= deadline) {
      return FALSE;
    }
    PauseBriefly();
  }
}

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
    CancelPortTimer(&link->TxTimer, port);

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
        SetPortTimer(&link->TxTimer, TX_POLL_PERIOD, &link->TxTimerDpc, port);
      }
      continue;
    }

    if (status == STATUS_WAIT_1) {
      DropOnStop(port, chunk);
      // A poll armed just as the stop began must not outlive the thread.
      CancelPortTimer(&link->TxTimer, port);
      KeSetEvent(&link->TxExitedEvent, 1, FALSE);
      PsTerminateSystemThread(STATUS_SUCCESS);
      return;
    }
  }
}
