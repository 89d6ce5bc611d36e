// The emulated interrupt service: the status-register reads with their
// read-clears behaviour, the loop over pending interrupt sources, the
// received-data loop, and the two small deferred routines the service queues.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

const UCHAR IIR_NO_INTERRUPT = 0x01;
const UCHAR IIR_CODE_MASK = 0x0E;
const UCHAR IIR_MODEM_STATUS = 0x00;
const UCHAR IIR_TX_EMPTY = 0x02;
const UCHAR IIR_RECEIVED_DATA = 0x04;
const UCHAR IIR_LINE_STATUS = 0x06;

const UCHAR LSR_THR_EMPTY = 0x20;
// Overrun, parity, framing, break and FIFO error: what ends a received-data
// run after an insertion sequence.
const UCHAR LSR_ANY_ERROR = 0x9E;

BOOLEAN TransmitToggling(PPORT_RECORD Port) {
  return (BOOLEAN)((Port->Handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE);
}

// One received character through the flow-control characters, null stripping,
// the receive buffer and the events. PortLock held. Returns FALSE when the
// receive buffer has reached its XOFF threshold.
BOOLEAN TakeReceivedChar(PPORT_RECORD Port, UCHAR Character) {
  Port->PerfStats.ReceivedCount++;
  UCHAR ch = (UCHAR)(Character & Port->ValidDataMask);
  ULONG flow = Port->Handflow.FlowReplace;

  if (ch == 0 && (flow & SERIAL_NULL_STRIPPING)) {
    return TRUE;
  }
  if ((flow & SERIAL_AUTO_TRANSMIT) &&
      (ch == Port->SpecialChars.XonChar || ch == Port->SpecialChars.XoffChar)) {
    // A character that is both acts as XOFF: stopping is the safe reading.
    if (ch == Port->SpecialChars.XoffChar) {
      Port->TxHoldReasons |= TX_HOLD_XOFF;
      if (TransmitToggling(Port)) {
        QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
      }
    } else if (Port->TxHoldReasons & TX_HOLD_XOFF) {
      Port->TxHoldReasons &= ~TX_HOLD_XOFF;
    }
    return TRUE;
  }

  BOOLEAN more = PutReceivedChar(Port, ch);
  if (Port->WaitMask != 0) {
    if (Port->WaitMask & SERIAL_EV_RXCHAR) {
      Port->EventHistory |= SERIAL_EV_RXCHAR;
    }
    if ((Port->WaitMask & SERIAL_EV_RXFLAG) && ch == Port->SpecialChars.EventChar) {
      Port->EventHistory |= SERIAL_EV_RXFLAG;
    }
    CompleteWaitFromHistory(Port);
  }
  if (Port->EscapeChar != 0 && ch == Port->EscapeChar) {
    PutReceivedChar(Port, SERIAL_LSRMST_ESCAPE);
  }
  return more;
}

// Moves every byte waiting in RxRing into the receive buffer or the current
// read, under one hold of PortLock, until the ring is empty, the buffer
// reaches its XOFF threshold or an insertion sequence has been written.
VOID ReceivedDataLoop(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // While RTS holds reception back the bytes stay in RxRing; the release of
  // the hold raises this source again.
  if (Port->RxHoldReasons & RX_HOLD_RTS) {
    ReleasePortLock(Port, irql);
    return;
  }

  BOOLEAN more = TRUE;
  BOOLEAN inserted = FALSE;
  do {
    UCHAR ch = UartReadRbr(Port);
    if (Port->RbrValid) {
      more = TakeReceivedChar(Port, ch);
    }
    UCHAR lsr = ProcessLineStatus(Port);
    if ((lsr & UART_LSR_DATA_READY) == 0) {
      more = FALSE;
    }
    if (more && Port->EscapeChar != 0 && (lsr & LSR_ANY_ERROR) != 0) {
      more = FALSE;
      inserted = TRUE;
    }
  } while (more);

  // The run ended after an insertion sequence with bytes still waiting: they
  // are taken by the next run of this same service, not left until the
  // device sends again.
  if (inserted && link->RxRing.Count != 0) {
    link->PendingInterrupts |= UART_SOURCE_RECEIVED_DATA;
  }

  // The ring has room again: a bulk read that paused for lack of it resumes.
  // ReadHeld changes only under PortLock, so the test is made before release.
  if (link->ReadHeld && (Port->RxHoldReasons & RX_HOLD_RTS) == 0) {
    ScheduleReadRestart(Port);
  }
  ReleasePortLock(Port, irql);
}

VOID ActOnSource(PPORT_RECORD Port, UCHAR Iir) {
  KIRQL irql;
  switch (Iir & IIR_CODE_MASK) {
    case IIR_MODEM_STATUS:
      AcquirePortLock(Port, &irql);
      ProcessModemStatus(Port, FALSE);
      ReleasePortLock(Port, irql);
      break;
    case IIR_LINE_STATUS:
      AcquirePortLock(Port, &irql);
      ProcessLineStatus(Port);
      ReleasePortLock(Port, irql);
      break;
    case IIR_RECEIVED_DATA:
      ReceivedDataLoop(Port);
      break;
    case IIR_TX_EMPTY:
      TransmitPass(Port);
      break;
    default:
      break;
  }
}

// With nothing pending, a transmitter found empty while output (a flow
// character too) waits and nothing holds it gets the next chunk. Returns TRUE
// when it ran a pass.
BOOLEAN HandOverNextChunk(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  UCHAR lsr = ProcessLineStatus(Port);
  // A stopped USB side takes nothing: the pass would find nothing to do and
  // the service would never get back to its stop.
  BOOLEAN send = (BOOLEAN)((lsr & LSR_THR_EMPTY) != 0 && !Port->UsbLink->Stopped &&
                           TransmitReady(Port));
  ReleasePortLock(Port, irql);
  if (send) {
    TransmitPass(Port);
  }
  return send;
}

}  // namespace

VOID ServeReceptionWhileWaiting(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // Closed or powered down, the source is left to the service's own loop,
  // which consumes it without acting.
  BOOLEAN take = (BOOLEAN)((link->PendingInterrupts & UART_SOURCE_RECEIVED_DATA) != 0 &&
                           Port->PortOpen && Port->ServicePowerState == PowerDeviceD0);
  if (take) {
    link->PendingInterrupts = (UCHAR)(link->PendingInterrupts & ~UART_SOURCE_RECEIVED_DATA);
  }
  ReleasePortLock(Port, irql);
  if (take) {
    ReceivedDataLoop(Port);
  }
}

UCHAR UartReadIir(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  // The USB side raises sources from its completion routines; PortLock keeps
  // this read-modify-write whole against them.
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  UCHAR iir = (UCHAR)(link->Iir & ~0x07);
  UCHAR pending = link->PendingInterrupts;
  if (pending & UART_SOURCE_LINE_STATUS) {
    link->PendingInterrupts = (UCHAR)(pending & ~UART_SOURCE_LINE_STATUS);
    iir |= IIR_LINE_STATUS;
  } else if (pending & UART_SOURCE_RECEIVED_DATA) {
    link->PendingInterrupts = (UCHAR)(pending & ~UART_SOURCE_RECEIVED_DATA);
    iir |= IIR_RECEIVED_DATA;
  } else if (pending & UART_SOURCE_TX_EMPTY) {
    link->PendingInterrupts = (UCHAR)(pending & ~UART_SOURCE_TX_EMPTY);
    iir |= IIR_TX_EMPTY;
  } else if (pending & UART_SOURCE_MODEM_STATUS) {
    link->PendingInterrupts = (UCHAR)(pending & ~UART_SOURCE_MODEM_STATUS);
    iir |= IIR_MODEM_STATUS;
  } else {
    iir |= IIR_NO_INTERRUPT;
  }
  link->Iir = iir;
  ReleasePortLock(Port, irql);
  return iir;
}

UCHAR UartReadLsr(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  UCHAR value = link->Lsr;
  // Error bits are reported once; data ready always follows the ring.
  if (link->RxRing.Count != 0) {
    link->Lsr = 0x61;
    return (UCHAR)(value | UART_LSR_DATA_READY);
  }
  link->Lsr = 0x60;
  return (UCHAR)(value & ~UART_LSR_DATA_READY);
}

UCHAR UartReadMsr(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  UCHAR value = link->Msr;
  link->Msr = (UCHAR)(value & 0xF0);
  return value;
}

UCHAR UartReadRbr(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  Port->RbrValid = 0;
  UCHAR ch = 0;
  if (link->RxRing.Count != 0 && RingGet(&link->RxRing, &ch, 1) == 1) {
    Port->RbrValid = 1;
    return ch;
  }
  link->Lsr &= (UCHAR)~UART_LSR_DATA_READY;
  return 0;
}

VOID ResumeReceiveFromRing(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (Port->RxHoldReasons & RX_HOLD_RTS) {
    // Raising RTS again raises the source.
    return;
  }
  if (link->RxRing.Count != 0) {
    link->Lsr |= UART_LSR_DATA_READY;
    link->PendingInterrupts |= UART_SOURCE_RECEIVED_DATA;
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  } else if (link->ReadHeld) {
    ScheduleReadRestart(Port);
  }
}

BOOLEAN ServiceInterrupt(PVOID Interrupt, PPORT_RECORD Port) {
  UCHAR iir = UartReadIir(Port);
  // The service's own reference: close cannot pass its wait for the port's
  // deferred work while the service may still queue some.
  InterlockedIncrement(&Port->OutstandingDpcs);

  BOOLEAN result = FALSE;
  if ((iir & IIR_NO_INTERRUPT) == 0) {
    result = TRUE;
    KIRQL irql;
    AcquirePortLock(Port, &irql);
    BOOLEAN acting = (BOOLEAN)(Port->PortOpen && Port->ServicePowerState == PowerDeviceD0);
    ReleasePortLock(Port, irql);

    if (!acting) {
      // Closed or powered down: the sources are consumed and nothing else.
      while ((UartReadIir(Port) & IIR_NO_INTERRUPT) == 0) {
      }
    } else {
      BOOLEAN pending = TRUE;
      while (pending) {
        ActOnSource(Port, iir);
        for (;;) {
          iir = UartReadIir(Port);
          if ((iir & IIR_NO_INTERRUPT) == 0) {
            break;
          }
          // Nothing pending: after each chunk of a long write the transmitter
          // is found empty again and takes the next one.
          if (!HandOverNextChunk(Port)) {
            pending = FALSE;
            break;
          }
        }
      }
    }
  }

  if (InterlockedDecrement(&Port->OutstandingDpcs) == 0) {
    // Close has given up the base count and waits: this exit is the last.
    KeInsertQueueDpc(&Port->SignalDpcsDrainedDpc, NULL, NULL);
  }
  return result;
}

VOID NTAPI ErrorAbortDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                   PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  CancelQueueAndCurrent(port->DeviceObject, &port->WriteQueue, &port->CurrentWrite, FALSE);
  CancelQueueAndCurrent(port->DeviceObject, &port->ReadQueue, &port->CurrentRead, FALSE);
  PortDpcFinished(port);
}

VOID NTAPI SignalDpcsDrainedDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KeSetEvent(&port->DpcsDrained, IO_NO_INCREMENT, FALSE);
}
