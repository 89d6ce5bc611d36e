// Line-control operations: DTR and RTS, break, the pretended XON/XOFF states,
// flow characters, handflow, the immediate character and the character time.
// The register operations may send a class request that blocks for up to a
// second, so they are always called with no spin lock held; PortLock covers
// only the tests and changes of the hold reasons around them.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

// LCR bit 6: the line is held in the break state.
const UCHAR LCR_BREAK = 0x40;

BOOLEAN TransmitToggling(ULONG FlowReplace) {
  return (BOOLEAN)((FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE);
}

// Wakes the interrupt service for its transmit step. PortLock held.
VOID KickTransmitter(PPORT_RECORD Port) {
  Port->UsbLink->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
  KeSetEvent(&Port->UsbLink->InterruptEvent, 1, FALSE);
}

// Once nothing holds transmission any more, output that was waiting for the
// transmitter (a flow character too) must be started again. PortLock held.
// Returns whether it kicked.
BOOLEAN ResumeTransmission(PPORT_RECORD Port) {
  if (TransmitReady(Port) && Port->TransmitterEmpty) {
    KickTransmitter(Port);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

VOID SetDtr(PPORT_RECORD Port) { UartModifyMcr(Port, UART_MCR_DTR, 0); }

VOID ClearDtr(PPORT_RECORD Port) { UartModifyMcr(Port, 0, UART_MCR_DTR); }

VOID SetRts(PPORT_RECORD Port) { UartModifyMcr(Port, UART_MCR_RTS, 0); }

VOID ClearRts(PPORT_RECORD Port) { UartModifyMcr(Port, 0, UART_MCR_RTS); }

VOID BreakOn(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN toggling = TransmitToggling(Port->Handflow.FlowReplace);
  ReleasePortLock(Port, irql);

  // Under transmit toggling RTS must be up for as long as the line is held.
  if (toggling) {
    SetRts(Port);
  }
  UartWriteLcr(Port, (UCHAR)(UartReadLcr(Port) | LCR_BREAK));

  AcquirePortLock(Port, &irql);
  Port->TxHoldReasons |= TX_HOLD_BREAK;
  // The port's own line control carries the break too, so that a new line
  // control set during the break keeps it on.
  Port->LineControl |= LCR_BREAK;
  ReleasePortLock(Port, irql);
}

VOID BreakOff(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN inBreak = (BOOLEAN)((Port->TxHoldReasons & TX_HOLD_BREAK) != 0);
  ReleasePortLock(Port, irql);
  if (!inBreak) {
    return;
  }

  UartWriteLcr(Port, (UCHAR)(UartReadLcr(Port) & ~LCR_BREAK));

  AcquirePortLock(Port, &irql);
  Port->TxHoldReasons &= ~TX_HOLD_BREAK;
  Port->LineControl &= (UCHAR)~LCR_BREAK;
  BOOLEAN kicked = ResumeTransmission(Port);
  ReleasePortLock(Port, irql);

  if (!kicked) {
    // Nothing to send: under transmit toggling RTS may come down now.
    TryLowerRts(Port);
  }
}

VOID PretendXoff(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->TxHoldReasons |= TX_HOLD_XOFF;
  BOOLEAN toggling = TransmitToggling(Port->Handflow.FlowReplace);
  ReleasePortLock(Port, irql);

  // Transmission is now held, so RTS goes down one character time from now.
  if (toggling) {
    QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
  }
}

VOID PretendXon(PPORT_RECORD Port) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (Port->TxHoldReasons != 0) {
    Port->TxHoldReasons &= ~TX_HOLD_XOFF;
    ResumeTransmission(Port);
  }
  ReleasePortLock(Port, irql);
}

VOID RequestFlowChar(PPORT_RECORD Port, BOOLEAN SendXon) {
  // Always a transmit step for it: one that finds the character held leaves
  // it to the release of the hold, and the service's own run looks for it
  // after every chunk.
  KickTransmitter(Port);
  if (SendXon) {
    Port->SendXonPending = 1;
    Port->SendXoffPending = 0;
  } else {
    Port->SendXonPending = 0;
    Port->SendXoffPending = 1;
  }
}

VOID SetHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow) {
  ApplyHandflow(Port, Handflow);
  // The output holds follow the new handshake rules at once, not at the next
  // modem-status change.
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  ProcessModemStatus(Port, FALSE);
  ReleasePortLock(Port, irql);
}

VOID StartImmediateChar(PPORT_RECORD Port) {
  PIRP irp = Port->CurrentImmediate;
  irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(irp);

  KIRQL irql;
  AcquirePortLock(Port, &irql);
  SERIAL_TIMEOUTS timeouts = Port->Timeouts;
  ReleasePortLock(Port, irql);

  // One character's worth of the write timeout, as a relative due time.
  BOOLEAN useTimer = (BOOLEAN)(timeouts.WriteTotalTimeoutMultiplier != 0 ||
                               timeouts.WriteTotalTimeoutConstant != 0);
  LONGLONG dueTime = 0;
  if (useTimer) {
    ULONGLONG milliseconds = (ULONGLONG)timeouts.WriteTotalTimeoutMultiplier +
                             (ULONGLONG)timeouts.WriteTotalTimeoutConstant;
    dueTime = -(LONGLONG)milliseconds * 10000;
  }

  SetRequestReferences(irp, 0);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);

  if (irp->Cancel) {
    Port->CurrentImmediate = NULL;
    // The dispatch counted the character as queued output; it never will be.
    Port->QueuedOutputChars -= 1;
    IoReleaseCancelSpinLock(cancelIrql);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(Port);
    return;
  }

  IoSetCancelRoutine(irp, CancelCurrentImmediate);
  AddRequestReference(irp, REF_CANCEL);
  if (useTimer) {
    SetPortTimer(&Port->ImmediateTotalTimer, dueTime, &Port->ImmediateTimeoutDpc, Port);
    AddRequestReference(irp, REF_TOTAL_TIMER);
  }
  GiveImmediateToService(Port);
  IoReleaseCancelSpinLock(cancelIrql);
}

ULONGLONG CharacterTime(PPORT_RECORD Port) {
  ULONG baud = Port->CurrentBaud;
  if (baud == 0) {
    return 0;
  }
  UCHAR lcr = Port->LineControl;
  ULONGLONG bits = 1 + (ULONGLONG)((lcr & 0x03) + 5);
  if (lcr & 0x38) {
    bits += 1;
  }
  bits += (lcr & 0x04) ? 2 : 1;
  // The bit time rounded up, in 100-ns units.
  ULONGLONG bitTime = ((ULONGLONG)baud + 9999999) / baud;
  return bitTime * bits;
}
