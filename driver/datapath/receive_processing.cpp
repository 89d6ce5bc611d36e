// Where a received character goes (the current read or the receive buffer)
// with the receive-side flow-control thresholds, the XOFF counter, the 80 %
// event and buffer overrun; line-status and modem-status handling with their
// insertion into the data stream, statistics, events and output holds; and
// the rule that finishes a waiting WAIT_ON_MASK. Everything here runs with
// PortLock held.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

const UCHAR LSR_OVERRUN = 0x02;
const UCHAR LSR_PARITY = 0x04;
const UCHAR LSR_FRAMING = 0x08;
const UCHAR LSR_BREAK = 0x10;
const UCHAR LSR_THR_EMPTY = 0x20;
const UCHAR LSR_ANY_ERROR = 0x9E;

const UCHAR MSR_DELTA_CTS = 0x01;
const UCHAR MSR_DELTA_DSR = 0x02;
const UCHAR MSR_RING_CHANGED = 0x04;
const UCHAR MSR_DELTA_DCD = 0x08;
const UCHAR MSR_ANY_DELTA = 0x0F;
const UCHAR MSR_CTS = 0x10;
const UCHAR MSR_DSR = 0x20;
const UCHAR MSR_DCD = 0x80;

const ULONG TX_HOLD_MODEM_LINES = TX_HOLD_CTS | TX_HOLD_DSR | TX_HOLD_DCD;

BOOLEAN TransmitToggling(PPORT_RECORD Port) {
  return (BOOLEAN)((Port->Handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE);
}

BOOLEAN OutputWaiting(PPORT_RECORD Port) {
  return (BOOLEAN)(Port->ImmediatePending || Port->WriteRemaining != 0);
}

VOID RaiseTransmitSource(PPORT_RECORD Port, KPRIORITY Increment) {
  Port->UsbLink->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
  KeSetEvent(&Port->UsbLink->InterruptEvent, Increment, FALSE);
}

// A data byte that arrived with an error: the error character stands in for it
// when the application asked for one. The byte itself is still counted.
VOID MarkErrorInData(PPORT_RECORD Port, UCHAR Lsr) {
  if (Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR) {
    PutReceivedChar(Port, Port->SpecialChars.ErrorChar);
    if (Lsr & UART_LSR_DATA_READY) {
      Port->PerfStats.ReceivedCount++;
      UartReadRbr(Port);
    }
  }
}

// The receive buffer has reached its XOFF threshold: take each configured hold
// that is not already in place.
VOID TakeReceiveHolds(PPORT_RECORD Port) {
  if ((Port->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE &&
      (Port->RxHoldReasons & RX_HOLD_DTR) == 0) {
    Port->RxHoldReasons |= RX_HOLD_DTR;
    ClearDtr(Port);
  }
  if ((Port->Handflow.FlowReplace & SERIAL_RTS_MASK) != 0 &&
      (Port->RxHoldReasons & RX_HOLD_RTS) == 0) {
    Port->RxHoldReasons |= RX_HOLD_RTS;
    ClearRts(Port);
  }
  if ((Port->Handflow.FlowReplace & SERIAL_AUTO_RECEIVE) &&
      (Port->RxHoldReasons & RX_HOLD_XOFF) == 0) {
    Port->RxHoldReasons |= RX_HOLD_XOFF;
    RequestFlowChar(Port, FALSE);
  }
}

// The service fills the current read's own buffer. Returns TRUE.
BOOLEAN PutIntoRead(PPORT_RECORD Port, UCHAR Character) {
  Port->ServiceReadCount++;
  *Port->FillPointer = Character;
  if (Port->FillPointer != Port->FillLast) {
    Port->FillPointer++;
    return TRUE;
  }
  // The read is full: the receive side goes back to the receive buffer.
  Port->FillBuffer = Port->RxBuffer;
  Port->FillPointer = Port->RxBuffer;
  Port->RxFirst = Port->RxBuffer;
  Port->FillLast = Port->RxBuffer + Port->RxBufferSize - 1;
  Port->RxBufferCount = 0;
  PIRP read = Port->CurrentRead;
  read->IoStatus.Information = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
  QueuePortDpc(&Port->ReadCompleteDpc, NULL, NULL, Port);
  return TRUE;
}

}  // namespace

BOOLEAN PutReceivedChar(PPORT_RECORD Port, UCHAR Character) {
  if (Port->Handflow.ControlHandShake & SERIAL_DSR_SENSITIVITY) {
    ProcessModemStatus(Port, FALSE);
    if (Port->RxHoldReasons & RX_HOLD_DSR) {
      return TRUE;
    }
  }

  if (Port->XoffCountdown != 0) {
    Port->XoffCountdown--;
    if (Port->XoffCountdown == 0) {
      // The completion DPC ends the counter with STATUS_SUCCESS under the
      // cancel spin lock; its Information is already 0. The counter's status
      // is not touched from here, where only PortLock is held: a new write or
      // a cancel may be ending the same counter at this moment.
      QueuePortDpc(&Port->XoffCounterCompleteDpc, NULL, NULL, Port);
    }
  }

  if (Port->FillBuffer != Port->RxBuffer) {
    return PutIntoRead(Port, Character);
  }

  // XoffLimit is the number of free bytes to keep: the threshold is reached
  // when this character leaves fewer than that. The subtraction is unsigned,
  // as the limits were checked against the buffer size when they were set.
  ULONG room = Port->RxBufferSize - (ULONG)Port->Handflow.XoffLimit;
  ULONG filled = Port->RxBufferCount + 1;
  BOOLEAN result = (BOOLEAN)(room > filled);
  if (!result) {
    TakeReceiveHolds(Port);
  }

  if (Port->RxBufferCount < Port->RxBufferSize) {
    *Port->FillPointer = Character;
    Port->RxBufferCount++;
    if (Port->RxBufferCount == Port->Rx80Mark && (Port->WaitMask & SERIAL_EV_RX80FULL)) {
      Port->EventHistory |= SERIAL_EV_RX80FULL;
      CompleteWaitFromHistory(Port);
    }
    if (Port->FillPointer == Port->FillLast) {
      Port->FillPointer = Port->RxBuffer;
    } else {
      Port->FillPointer++;
    }
    return result;
  }

  // Full: the character is lost.
  Port->PerfStats.BufferOverrunErrorCount++;
  Port->LineErrors |= SERIAL_ERROR_QUEUEOVERRUN;
  if (Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR) {
    PUCHAR last = Port->FillPointer == Port->RxBuffer ? Port->FillLast : Port->FillPointer - 1;
    *last = Port->SpecialChars.ErrorChar;
  }
  if (Port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) {
    QueuePortDpc(&Port->ErrorAbortDpc, NULL, NULL, Port);
  }
  return result;
}

UCHAR ProcessLineStatus(PPORT_RECORD Port) {
  UCHAR lsr = UartReadLsr(Port);
  Port->TransmitterEmpty = (UCHAR)((lsr & LSR_THR_EMPTY) ? 1 : 0);

  if (lsr & LSR_ANY_ERROR) {
    if (Port->EscapeChar != 0) {
      PutReceivedChar(Port, Port->EscapeChar);
      PutReceivedChar(Port, (lsr & UART_LSR_DATA_READY) ? SERIAL_LSRMST_LSR_DATA
                                                        : SERIAL_LSRMST_LSR_NODATA);
      PutReceivedChar(Port, lsr);
      if (lsr & UART_LSR_DATA_READY) {
        UCHAR ch = UartReadRbr(Port);
        if (Port->RbrValid) {
          Port->PerfStats.ReceivedCount++;
          PutReceivedChar(Port, ch);
        }
      }
    }

    if (lsr & LSR_OVERRUN) {
      Port->PerfStats.SerialOverrunErrorCount++;
      Port->LineErrors |= SERIAL_ERROR_OVERRUN;
      if (Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR) {
        MarkErrorInData(Port, lsr);
      } else if (lsr & UART_LSR_DATA_READY) {
        UCHAR ch = UartReadRbr(Port);
        if (Port->RbrValid) {
          Port->PerfStats.ReceivedCount++;
          PutReceivedChar(Port, ch);
        }
      }
    }

    if (lsr & LSR_BREAK) {
      // A break also shows as a framing error; only the break is reported.
      Port->LineErrors |= SERIAL_ERROR_BREAK;
      if (Port->Handflow.FlowReplace & SERIAL_BREAK_CHAR) {
        PutReceivedChar(Port, Port->SpecialChars.BreakChar);
      }
    } else {
      if (lsr & LSR_PARITY) {
        Port->PerfStats.ParityErrorCount++;
        Port->LineErrors |= SERIAL_ERROR_PARITY;
        MarkErrorInData(Port, lsr);
      }
      if (lsr & LSR_FRAMING) {
        Port->PerfStats.FrameErrorCount++;
        Port->LineErrors |= SERIAL_ERROR_FRAMING;
        MarkErrorInData(Port, lsr);
      }
    }

    if (Port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) {
      QueuePortDpc(&Port->ErrorAbortDpc, NULL, NULL, Port);
    }

    if (Port->WaitMask != 0) {
      if ((Port->WaitMask & SERIAL_EV_ERR) && (lsr & (LSR_OVERRUN | LSR_PARITY | LSR_FRAMING))) {
        Port->EventHistory |= SERIAL_EV_ERR;
      }
      if ((Port->WaitMask & SERIAL_EV_BREAK) && (lsr & LSR_BREAK)) {
        Port->EventHistory |= SERIAL_EV_BREAK;
      }
      CompleteWaitFromHistory(Port);
    }

    if ((lsr & LSR_THR_EMPTY) && OutputWaiting(Port)) {
      RaiseTransmitSource(Port, IO_NO_INCREMENT);
    }
  }
  return lsr;
}

UCHAR ProcessModemStatus(PPORT_RECORD Port, BOOLEAN FromTransmit) {
  ULONG old = Port->TxHoldReasons;
  UCHAR msr = UartReadMsr(Port);
  ULONG handshake = Port->Handflow.ControlHandShake;

  if (Port->EscapeChar != 0 && (msr & MSR_ANY_DELTA)) {
    PutReceivedChar(Port, Port->EscapeChar);
    PutReceivedChar(Port, SERIAL_LSRMST_MST);
    PutReceivedChar(Port, msr);
  }

  if ((handshake & SERIAL_DSR_SENSITIVITY) && (msr & MSR_DSR) == 0) {
    Port->RxHoldReasons |= RX_HOLD_DSR;
  } else {
    Port->RxHoldReasons &= ~RX_HOLD_DSR;
  }

  if (Port->WaitMask != 0) {
    if ((Port->WaitMask & SERIAL_EV_CTS) && (msr & MSR_DELTA_CTS)) {
      Port->EventHistory |= SERIAL_EV_CTS;
    }
    if ((Port->WaitMask & SERIAL_EV_DSR) && (msr & MSR_DELTA_DSR)) {
      Port->EventHistory |= SERIAL_EV_DSR;
    }
    if ((Port->WaitMask & SERIAL_EV_RING) && (msr & MSR_RING_CHANGED)) {
      Port->EventHistory |= SERIAL_EV_RING;
    }
    if ((Port->WaitMask & SERIAL_EV_RLSD) && (msr & MSR_DELTA_DCD)) {
      Port->EventHistory |= SERIAL_EV_RLSD;
    }
    CompleteWaitFromHistory(Port);
  }

  if (handshake & SERIAL_OUT_HANDSHAKEMASK) {
    struct {
      ULONG flag;
      UCHAR line;
      ULONG hold;
    } const rules[] = {{SERIAL_CTS_HANDSHAKE, MSR_CTS, TX_HOLD_CTS},
                       {SERIAL_DSR_HANDSHAKE, MSR_DSR, TX_HOLD_DSR},
                       {SERIAL_DCD_HANDSHAKE, MSR_DCD, TX_HOLD_DCD}};
    for (const auto& rule : rules) {
      if ((handshake & rule.flag) && (msr & rule.line) == 0) {
        Port->TxHoldReasons |= rule.hold;
      } else {
        Port->TxHoldReasons &= ~rule.hold;
      }
    }
    if (old == 0 && Port->TxHoldReasons != 0 && TransmitToggling(Port)) {
      QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
    }
  } else if (Port->TxHoldReasons & TX_HOLD_MODEM_LINES) {
    Port->TxHoldReasons &= ~TX_HOLD_MODEM_LINES;
  } else {
    return msr;
  }

  // Transmission may resume now that nothing holds what waits (a flow
  // character goes while only an XOFF holds this side).
  if (!FromTransmit && old != Port->TxHoldReasons && TransmitReady(Port) &&
      Port->TransmitterEmpty) {
    RaiseTransmitSource(Port, 1);
  }
  return msr;
}

VOID CompleteWaitFromHistory(PPORT_RECORD Port) {
  if (Port->WaitResultSlot == NULL || Port->EventHistory == 0) {
    return;
  }
  *Port->WaitResultSlot = Port->EventHistory;
  Port->EventHistory = 0;
  Port->WaitResultSlot = NULL;
  if (Port->CurrentWait != NULL) {
    Port->CurrentWait->IoStatus.Information = sizeof(ULONG);
  }
  QueuePortDpc(&Port->WaitCompleteDpc, NULL, NULL, Port);
}
