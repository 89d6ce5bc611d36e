// The interrupt service's transmit pass: flow characters, the immediate
// character and the current write's data handed to the transmit ring in that
// order of precedence, and the hand-over to the ring itself with its wait for
// room, the CTS image that follows the ring's fill level and transmit shut.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

const UCHAR MSR_CTS = 0x10;
const UCHAR MSR_DELTA_CTS = 0x01;

BOOLEAN TransmitToggling(PPORT_RECORD Port) {
  return (BOOLEAN)((Port->Handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE);
}

// What a hand-over to the ring carries.
enum TX_SOURCE {
  // The next chunk of the current write, taken from WriteNext and
  // WriteRemaining under PortLock at the moment of the put: a write taken
  // back while this waited has WriteRemaining 0 and not one more byte of its
  // buffer is read. A shut write hands nothing more over.
  TxSourceWrite,
  // The immediate character, stored only while ImmediatePending is still set
  // (a timeout or cancel takes it back while this waits for room) and
  // cleared in the same PortLock hold as the put.
  TxSourceImmediate,
  // Bytes given by the caller: a flow character or close's XON. A shut write
  // does not stop them; they are not part of it.
  TxSourceCharacter,
};

// Waits for the transmit thread to make room in TxRing, for at most Period. On
// the interrupt emulation thread the wait also ends when the service is
// signalled, and bytes received meanwhile are taken in before it goes on
// waiting: the room may come only once the device has been read.
VOID WaitForRingRoom(PPORT_RECORD Port, BOOLEAN OnService, PLARGE_INTEGER Period) {
  PUSB_LINK link = Port->UsbLink;
  if (!OnService) {
    KeWaitForSingleObject(&link->TxSpaceEvent, Executive, KernelMode, FALSE, Period);
    return;
  }
  // The signal taken from InterruptEvent here is not lost: the service reads
  // every pending source once the transmit pass returns.
  PVOID objects[2] = {&link->TxSpaceEvent, &link->InterruptEvent};
  NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                             Period, NULL);
  if (status == STATUS_WAIT_0 + 1) {
    ServeReceptionWhileWaiting(Port);
  }
}

// Puts bytes into TxRing, waiting for room in periods of at most 10 s, until
// Deadline (interrupt time; 0 for none); OnService when the caller is the
// interrupt service's transmit pass. *Finished tells whether this call
// handed over the write's last byte (or ended it because it is shut).
// Returns the bytes stored; 0 when the USB side has stopped, the deadline
// passed or the output was taken back.
ULONG HandOver(PPORT_RECORD Port, TX_SOURCE Source, const UCHAR* Data, ULONG Length,
               ULONGLONG Deadline, BOOLEAN OnService, PBOOLEAN Finished) {
  PUSB_LINK link = Port->UsbLink;
  PRING_BUFFER ring = &link->TxRing;
  *Finished = FALSE;

  for (;;) {
    KIRQL irql;
    AcquirePortLock(Port, &irql);

    const UCHAR* source = Data;
    ULONG count = Length;
    if (Source == TxSourceWrite) {
      if (link->Stopped && Port->WriteRemaining != 0 && !link->TxShut) {
        // The transmit thread is gone or going: nothing will make room again,
        // so the write ends as a shut one instead of waiting for ever.
        link->TxShut = TX_SHUT_ABORT;
      }
      if (link->TxShut) {
        if (Port->WriteRemaining != 0) {
          Port->WriteRemaining = 0;
          *Finished = TRUE;
        }
        ReleasePortLock(Port, irql);
        return 0;
      }
      if (Port->WriteRemaining == 0) {
        ReleasePortLock(Port, irql);
        return 0;
      }
      source = Port->WriteNext;
      if (count > Port->WriteRemaining) {
        count = Port->WriteRemaining;
      }
    } else if (link->Stopped) {
      ReleasePortLock(Port, irql);
      return 0;
    } else if (Source == TxSourceImmediate) {
      if (!Port->ImmediatePending) {
        ReleasePortLock(Port, irql);
        return 0;
      }
      source = &Port->ImmediateChar;
      count = 1;
    }

    // The ring is never filled to its last byte.
    if (count >= ring->Size - ring->Count) {
      LARGE_INTEGER period;
      period.QuadPart = TX_SPACE_WAIT;
      if (Deadline != 0) {
        ULONGLONG now = KeQueryInterruptTime();
        if (now >= Deadline) {
          ReleasePortLock(Port, irql);
          return 0;
        }
        if (Deadline - now < (ULONGLONG)-TX_SPACE_WAIT) {
          period.QuadPart = -(LONGLONG)(Deadline - now);
        }
      }
      link->WriterWaiting = 1;
      ReleasePortLock(Port, irql);
      KeSetEvent(&link->TxKickEvent, 1, FALSE);
      WaitForRingRoom(Port, OnService, &period);
      continue;
    }

    RingPut(ring, source, count);
    link->TxPutCount += count;
    ULONG held = ring->Count;
    Port->PerfStats.TransmittedCount += count;
    if (Source == TxSourceWrite) {
      Port->WriteNext += count;
      Port->WriteRemaining -= count;
      *Finished = (BOOLEAN)(Port->WriteRemaining == 0);
    } else if (Source == TxSourceImmediate) {
      Port->ImmediatePending = 0;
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

// Under transmit toggling RTS goes up before each transmission, from here at
// PASSIVE_LEVEL so that the device sees it before the bytes; only a change is
// sent. The image is looked at under PortLock.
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
// under transmit toggling. Returns whether it went into the ring.
BOOLEAN SendCharacter(PPORT_RECORD Port, TX_SOURCE Source, UCHAR Character, BOOLEAN Toggling) {
  if (Toggling) {
    RaiseRtsForTransmission(Port);
  }
  BOOLEAN finished;
  BOOLEAN stored = (BOOLEAN)(HandOver(Port, Source, &Character, 1, 0, TRUE, &finished) != 0);
  if (Toggling) {
    QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
  }
  return stored;
}

}  // namespace

BOOLEAN EmptyTxRing(PUSB_LINK Link) {
  RingReset(&Link->TxRing);
  Link->TxDiscards++;
  Link->TxTakenCount = Link->TxPutCount;
  if ((Link->Msr & MSR_CTS) == 0) {
    Link->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
    Link->Msr |= (UCHAR)(MSR_CTS | MSR_DELTA_CTS);
    return TRUE;
  }
  return FALSE;
}

BOOLEAN UartWriteThr(PPORT_RECORD Port, PUCHAR Data, ULONG Length) {
  BOOLEAN finished;
  return (BOOLEAN)(HandOver(Port, TxSourceCharacter, Data, Length, 0, FALSE, &finished) == Length);
}

BOOLEAN UartWriteThrUntil(PPORT_RECORD Port, PUCHAR Data, ULONG Length, ULONGLONG Deadline) {
  BOOLEAN finished;
  return (BOOLEAN)(HandOver(Port, TxSourceCharacter, Data, Length, Deadline, FALSE, &finished) == Length);
}

BOOLEAN TransmitReady(PPORT_RECORD Port) {
  ULONG hold = Port->TxHoldReasons;
  ULONG beyondXoff = hold & ~TX_HOLD_XOFF;
  // The order and the holds of the transmit pass below.
  return (BOOLEAN)((Port->SendXonPending && beyondXoff == 0) ||
                   (Port->SendXoffPending && hold == 0) ||
                   (Port->ImmediatePending && beyondXoff == 0) ||
                   (Port->WriteRemaining != 0 && (hold == 0 || Port->UsbLink->TxShut)));
}

VOID TransmitPass(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->TransmitterEmpty = 1;
  Port->TxFifoAmount = TX_CHUNK_SIZE;
  if (Port->RtsLowerUnsent) {
    // RTS came down at DISPATCH_LEVEL after the last transmission; the device
    // learns it from here.
    Port->RtsLowerUnsent = 0;
    ReleasePortLock(Port, irql);
    SendControlLineState(Port);
    AcquirePortLock(Port, &irql);
  }
  if (Port->WriteRemaining == 0 && !Port->ImmediatePending && !Port->SendXoffPending &&
      !Port->SendXonPending) {
    ReleasePortLock(Port, irql);
    return;
  }
  Port->SentSinceWait = 1;
  if (Port->Handflow.ControlHandShake & SERIAL_OUT_HANDSHAKEMASK) {
    ProcessModemStatus(Port, TRUE);
  }

  // A shut write ends at once, whatever holds it: nothing more of it is
  // handed over, and a purge waits for that ending.
  if (link->TxShut && Port->WriteRemaining != 0) {
    Port->WriteRemaining = 0;
    ReleasePortLock(Port, irql);
    InterlockedExchange(&Port->WriteGrabbed, 0);
    QueuePortDpc(&Port->WriteCompleteDpc, NULL, NULL, Port);
    AcquirePortLock(Port, &irql);
  }

  ULONG hold = Port->TxHoldReasons;
  BOOLEAN toggling = TransmitToggling(Port);

  if (Port->SendXonPending && (hold & ~TX_HOLD_XOFF) == 0) {
    UCHAR xon = Port->SpecialChars.XonChar;
    ReleasePortLock(Port, irql);
    BOOLEAN sent = SendCharacter(Port, TxSourceCharacter, xon, toggling);
    AcquirePortLock(Port, &irql);
    // Only an XON that is in the ring ends the holds; one the stop kept out
    // leaves them as they were.
    if (sent && Port->SendXonPending) {
      Port->SendXonPending = 0;
      Port->TransmitterEmpty = 0;
      Port->TxHoldReasons &= ~TX_HOLD_XOFF;
      Port->RxHoldReasons &= ~RX_HOLD_XOFF;
    }
    ReleasePortLock(Port, irql);
    return;
  }

  if (Port->SendXoffPending && hold == 0) {
    UCHAR xoff = Port->SpecialChars.XoffChar;
    ReleasePortLock(Port, irql);
    BOOLEAN sent = SendCharacter(Port, TxSourceCharacter, xoff, toggling);
    AcquirePortLock(Port, &irql);
    BOOLEAN holdsOwnOutput = (BOOLEAN)(sent && Port->SendXoffPending &&
                                       (Port->Handflow.FlowReplace & SERIAL_XOFF_CONTINUE) == 0);
    if (holdsOwnOutput) {
      Port->TxHoldReasons |= TX_HOLD_XOFF;
    }
    if (sent && Port->SendXoffPending) {
      Port->SendXoffPending = 0;
      Port->TransmitterEmpty = 0;
    }
    ReleasePortLock(Port, irql);
    if (holdsOwnOutput && toggling) {
      // Held now: RTS comes down one character time from here.
      QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
    }
    return;
  }

  if (Port->ImmediatePending && (hold & ~TX_HOLD_XOFF) == 0) {
    ReleasePortLock(Port, irql);
    // The character stays pending while it waits for room, so that its
    // timeout or cancel can still take it back.
    BOOLEAN sent = SendCharacter(Port, TxSourceImmediate, 0, toggling);
    if (sent) {
      AcquirePortLock(Port, &irql);
      Port->TransmitterEmpty = 0;
      ReleasePortLock(Port, irql);
      QueuePortDpc(&Port->ImmediateCompleteDpc, NULL, NULL, Port);
    }
    return;
  }

  if (hold == 0 && Port->WriteRemaining != 0) {
    ULONG chunk = Port->FifoPresent ? Port->TxFifoAmount : 1;
    ReleasePortLock(Port, irql);
    if (toggling) {
      RaiseRtsForTransmission(Port);
    }
    BOOLEAN finished;
    HandOver(Port, TxSourceWrite, NULL, chunk, 0, TRUE, &finished);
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
