// The interrupt service's transmit pass: flow characters, the immediate
// character and the current write's data handed to the transmit ring in that
// order of precedence, and the hand-over to the ring itself with its wait for
// room, the CTS image that follows the ring's fill level and transmit shut.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

const UCHAR MSR_CTS = 0x10;
const UCHAR MSR_DELTA_CTS = 0x01;

BOOLEAN TransmitToggling(PPORT_RECORD Port) {
  return (BOOLEAN)((Port->Handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE);
}

// Puts bytes into TxRing, waiting for room in periods of at most 10 s. With
// FromWrite the bytes are the next chunk (at most Length) of the current
// write, taken from WriteNext and WriteRemaining under PortLock at the moment
// of the put: a write taken back while this waited has WriteRemaining 0 and
// not one more byte of its buffer is read. *Finished tells whether this call
// handed over the write's last byte (or ended it because transmission is
// shut). Returns the bytes stored.
ULONG HandOver(PPORT_RECORD Port, const UCHAR* Data, ULONG Length, BOOLEAN FromWrite,
               PBOOLEAN Finished) {
  PUSB_LINK link = Port->UsbLink;
  PRING_BUFFER ring = &link->TxRing;
  *Finished = FALSE;

  for (;;) {
    KIRQL irql;
    AcquirePortLock(Port, &irql);

    if (link->Stopped && FromWrite && Port->WriteRemaining != 0) {
      // The transmit thread is gone or going: nothing will make room again,
      // so the write ends as a shut one instead of waiting for ever.
      link->TxShut = 1;
    }
    if (link->TxShut || link->Stopped) {
      BOOLEAN wake = FALSE;
      if (link->TxShut) {
        // Transmission is shut: what the ring holds is dropped too.
        wake = EmptyTxRing(link);
        if (FromWrite && Port->WriteRemaining != 0) {
          Port->WriteRemaining = 0;
          *Finished = TRUE;
        }
      }
      ReleasePortLock(Port, irql);
      if (wake) {
        KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
      }
      return 0;
    }

    const UCHAR* source = Data;
    ULONG count = Length;
    if (FromWrite) {
      if (Port->WriteRemaining == 0) {
        ReleasePortLock(Port, irql);
        return 0;
      }
      source = Port->WriteNext;
      if (count > Port->WriteRemaining) {
        count = Port->WriteRemaining;
      }
    }

    // The ring is never filled to its last byte.
    if (count >= ring->Size - ring->Count) {
      link->WriterWaiting = 1;
      ReleasePortLock(Port, irql);
      KeSetEvent(&link->TxKickEvent, 1, FALSE);
      LARGE_INTEGER period;
      period.QuadPart = TX_SPACE_WAIT;
      KeWaitForSingleObject(&link->TxSpaceEvent, Executive, KernelMode, FALSE, &period);
      continue;
    }

    RingPut(ring, source, count);
    ULONG held = ring->Count;
    Port->PerfStats.TransmittedCount += count;
    if (FromWrite) {
      Port->WriteNext += count;
      Port->WriteRemaining -= count;
      *Finished = (BOOLEAN)(Port->WriteRemaining == 0);
    }
    BOOLEAN ctsDropped = FALSE;
    if ((link->Msr & MSR_CTS) && held > (ULONG)(((ULONGLONG)ring->Size * 80) / 100)) {
      // The ring is nearly full: the emulated line tells the sender to stop.
      link->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
      link->Msr = (UCHAR)((link->Msr & ~MSR_CTS) | MSR_DELTA_CTS);
      ctsDropped = TRUE;
    }
    ReleasePortLock(Port, irql);

    if (ctsDropped) {
      KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
    }
    if (held > TX_KICK_LEVEL) {
      KeSetEvent(&link->TxKickEvent, 1, FALSE);
    }
    return count;
  }
}

// Under transmit toggling RTS goes up before each transmission. The image is
// looked at under PortLock, where the hand-over of a write raised it already;
// only a change is made, from here at PASSIVE_LEVEL, so that it reaches the
// device.
VOID RaiseRtsForTransmission(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN up = (BOOLEAN)((UartReadMcr(Port) & UART_MCR_RTS) != 0);
  ReleasePortLock(Port, irql);
  if (!up) {
    SetRts(Port);
  }
}

// One flow or immediate character on its way out, with RTS raised around it
// under transmit toggling.
VOID SendCharacter(PPORT_RECORD Port, UCHAR Character, BOOLEAN Toggling) {
  if (Toggling) {
    RaiseRtsForTransmission(Port);
  }
  UartWriteThr(Port, &Character, 1);
  if (Toggling) {
    QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
  }
}

}  // namespace

BOOLEAN EmptyTxRing(PUSB_LINK Link) {
  RingReset(&Link->TxRing);
  if ((Link->Msr & MSR_CTS) == 0) {
    Link->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
    Link->Msr |= (UCHAR)(MSR_CTS | MSR_DELTA_CTS);
    return TRUE;
  }
  return FALSE;
}

VOID UartWriteThr(PPORT_RECORD Port, PUCHAR Data, ULONG Length) {
  BOOLEAN finished;
  HandOver(Port, Data, Length, FALSE, &finished);
}

VOID TransmitPass(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->TransmitterEmpty = 1;
  Port->TxFifoAmount = TX_CHUNK_SIZE;
  if (Port->WriteRemaining == 0 && !Port->ImmediatePending && !Port->SendXoffPending &&
      !Port->SendXonPending) {
    ReleasePortLock(Port, irql);
    return;
  }
  Port->SentSinceWait = 1;
  if (Port->Handflow.ControlHandShake & SERIAL_OUT_HANDSHAKEMASK) {
    ProcessModemStatus(Port, TRUE);
  }

  // A shut transmitter ends the current write at once, whatever holds it:
  // its bytes would be dropped anyway, and a purge waits for that ending.
  if (link->TxShut && Port->WriteRemaining != 0) {
    Port->WriteRemaining = 0;
    BOOLEAN wake = EmptyTxRing(link);
    ReleasePortLock(Port, irql);
    if (wake) {
      KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
    }
    InterlockedExchange(&Port->WriteGrabbed, 0);
    QueuePortDpc(&Port->WriteCompleteDpc, NULL, NULL, Port);
    AcquirePortLock(Port, &irql);
  }

  ULONG hold = Port->TxHoldReasons;
  BOOLEAN toggling = TransmitToggling(Port);

  if (Port->SendXonPending && (hold & ~TX_HOLD_XOFF) == 0) {
    UCHAR xon = Port->SpecialChars.XonChar;
    ReleasePortLock(Port, irql);
    SendCharacter(Port, xon, toggling);
    AcquirePortLock(Port, &irql);
    Port->SendXonPending = 0;
    Port->TransmitterEmpty = 0;
    Port->TxHoldReasons &= ~TX_HOLD_XOFF;
    Port->RxHoldReasons &= ~RX_HOLD_XOFF;
    ReleasePortLock(Port, irql);
    return;
  }

  if (Port->SendXoffPending && hold == 0) {
    UCHAR xoff = Port->SpecialChars.XoffChar;
    ReleasePortLock(Port, irql);
    SendCharacter(Port, xoff, toggling);
    AcquirePortLock(Port, &irql);
    BOOLEAN holdsOwnOutput = (BOOLEAN)((Port->Handflow.FlowReplace & SERIAL_XOFF_CONTINUE) == 0);
    if (holdsOwnOutput) {
      Port->TxHoldReasons |= TX_HOLD_XOFF;
    }
    Port->SendXoffPending = 0;
    Port->TransmitterEmpty = 0;
    ReleasePortLock(Port, irql);
    if (holdsOwnOutput && toggling) {
      // Held now: RTS comes down one character time from here.
      QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
    }
    return;
  }

  if (Port->ImmediatePending && (hold & ~TX_HOLD_XOFF) == 0) {
    Port->ImmediatePending = 0;
    UCHAR immediate = Port->ImmediateChar;
    ReleasePortLock(Port, irql);
    SendCharacter(Port, immediate, toggling);
    AcquirePortLock(Port, &irql);
    Port->TransmitterEmpty = 0;
    ReleasePortLock(Port, irql);
    QueuePortDpc(&Port->ImmediateCompleteDpc, NULL, NULL, Port);
    return;
  }

  if (hold == 0 && Port->WriteRemaining != 0) {
    ULONG chunk = Port->FifoPresent ? Port->TxFifoAmount : 1;
    ReleasePortLock(Port, irql);
    if (toggling) {
      RaiseRtsForTransmission(Port);
    }
    BOOLEAN finished;
    HandOver(Port, NULL, chunk, TRUE, &finished);
    if (toggling) {
      QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
    }
    AcquirePortLock(Port, &irql);
    Port->TransmitterEmpty = 0;
    if (link->TxShut && Port->WriteRemaining != 0) {
      Port->WriteRemaining = 0;
      finished = TRUE;
    }
    ReleasePortLock(Port, irql);
    // A take-back has already made WriteRemaining 0 under PortLock; the flag
    // only tells that it happened.
    InterlockedExchange(&Port->WriteGrabbed, 0);
    if (finished) {
      QueuePortDpc(&Port->WriteCompleteDpc, NULL, NULL, Port);
    }
    return;
  }

  // Everything that waits is held.
  ReleasePortLock(Port, irql);
}
