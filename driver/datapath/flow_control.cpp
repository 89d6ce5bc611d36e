// Flow control: a new handflow put into effect on DTR, RTS and the hold
// reasons, the release of the receive holds once the application has drained
// the receive buffer, and RTS lowered after transmission under transmit
// toggling.
#include "core/control_requests.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "usb/usb_transport.h"

namespace {

const UCHAR LSR_TRANSMITTER_IDLE = 0x60;  // holding register and shift register empty

enum LINE_ACTION { LineUnchanged, LineRaise, LineLower };

// The receive buffer has reached the XOFF threshold of this handflow. Signed
// arithmetic: a handflow applied without validation may hold any limits.
BOOLEAN AtXoffThreshold(PPORT_RECORD Port, const SERIAL_HANDFLOW* Handflow) {
  return (BOOLEAN)((LONGLONG)Port->RxBufferSize - Handflow->XoffLimit <=
                   (LONGLONG)Port->RxBufferCount);
}

// The handshake rule shared by DTR and RTS. PortLock held.
LINE_ACTION HandshakeLine(PPORT_RECORD Port, const SERIAL_HANDFLOW* Handflow, ULONG HoldBit) {
  if (AtXoffThreshold(Port, Handflow)) {
    Port->RxHoldReasons |= HoldBit;
    return LineLower;
  }
  if (Port->RxHoldReasons & HoldBit) {
    if ((LONGLONG)Port->RxBufferCount > Handflow->XonLimit) {
      Port->RxHoldReasons &= ~HoldBit;
      return LineRaise;
    }
    return LineUnchanged;
  }
  return LineRaise;
}

VOID DriveDtr(PPORT_RECORD Port, LINE_ACTION Action) {
  if (Action == LineRaise) {
    SetDtr(Port);
  } else if (Action == LineLower) {
    ClearDtr(Port);
  }
}

VOID DriveRts(PPORT_RECORD Port, LINE_ACTION Action) {
  if (Action == LineRaise) {
    SetRts(Port);
  } else if (Action == LineLower) {
    ClearRts(Port);
  }
}

// Nothing keeps RTS up under transmit toggling: no break, no write current,
// no immediate character, and nothing queued that could be sent. Cancel lock
// and PortLock held.
BOOLEAN NothingToTransmit(PPORT_RECORD Port) {
  return (BOOLEAN)((Port->TxHoldReasons & TX_HOLD_BREAK) == 0 && Port->CurrentWrite == NULL &&
                   !Port->ImmediatePending &&
                   (IsListEmpty(&Port->WriteQueue) || Port->TxHoldReasons != 0));
}

}  // namespace

VOID ApplyHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow) {
  SERIAL_HANDFLOW h = *Handflow;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN all = (BOOLEAN)!Port->PortOpen;
  SERIAL_HANDFLOW old = Port->Handflow;
  ReleasePortLock(Port, irql);

  if (all || ((old.ControlHandShake ^ h.ControlHandShake) & SERIAL_DTR_MASK)) {
    LINE_ACTION action;
    AcquirePortLock(Port, &irql);
    switch (h.ControlHandShake & SERIAL_DTR_MASK) {
      case 0:
        Port->RxHoldReasons &= ~RX_HOLD_DTR;
        action = LineLower;
        break;
      case SERIAL_DTR_HANDSHAKE:
        action = HandshakeLine(Port, &h, RX_HOLD_DTR);
        break;
      default:
        Port->RxHoldReasons &= ~RX_HOLD_DTR;
        action = LineRaise;
        break;
    }
    ReleasePortLock(Port, irql);
    DriveDtr(Port, action);
  }

  if (all || ((old.FlowReplace ^ h.FlowReplace) & SERIAL_RTS_MASK)) {
    LINE_ACTION action = LineUnchanged;
    BOOLEAN lowerWhenIdle = FALSE;
    switch (h.FlowReplace & SERIAL_RTS_MASK) {
      case SERIAL_RTS_HANDSHAKE:
        AcquirePortLock(Port, &irql);
        action = HandshakeLine(Port, &h, RX_HOLD_RTS);
        ReleasePortLock(Port, irql);
        break;
      case SERIAL_RTS_CONTROL:
        AcquirePortLock(Port, &irql);
        Port->RxHoldReasons &= ~RX_HOLD_RTS;
        ReleasePortLock(Port, irql);
        action = LineRaise;
        break;
      case SERIAL_TRANSMIT_TOGGLE: {
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
        Port->RxHoldReasons &= ~RX_HOLD_RTS;
        // Toggling is in force at once, for TryLowerRts below.
        Port->Handflow.FlowReplace |= SERIAL_TRANSMIT_TOGGLE;
        lowerWhenIdle = (BOOLEAN)(NothingToTransmit(Port) &&
                                  (ProcessLineStatus(Port) & LSR_TRANSMITTER_IDLE) ==
                                      LSR_TRANSMITTER_IDLE);
        KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
        IoReleaseCancelSpinLock(cancelIrql);
        action = lowerWhenIdle ? LineUnchanged : LineRaise;
        break;
      }
      default:
        AcquirePortLock(Port, &irql);
        Port->RxHoldReasons &= ~RX_HOLD_RTS;
        ReleasePortLock(Port, irql);
        action = LineLower;
        break;
    }
    if (lowerWhenIdle) {
      TryLowerRts(Port);
    }
    DriveRts(Port, action);
  }

  AcquirePortLock(Port, &irql);
  if (all || ((old.FlowReplace ^ h.FlowReplace) & SERIAL_AUTO_RECEIVE)) {
    if (h.FlowReplace & SERIAL_AUTO_RECEIVE) {
      if (AtXoffThreshold(Port, &h)) {
        Port->RxHoldReasons |= RX_HOLD_XOFF;
        RequestFlowChar(Port, FALSE);
      }
    } else if (Port->RxHoldReasons & RX_HOLD_XOFF) {
      // The other side was told to stop and nothing would tell it to resume.
      Port->RxHoldReasons &= ~RX_HOLD_XOFF;
      RequestFlowChar(Port, TRUE);
    }
  }
  if (all || ((old.FlowReplace ^ h.FlowReplace) & SERIAL_AUTO_TRANSMIT)) {
    if (!(h.FlowReplace & SERIAL_AUTO_TRANSMIT) && (Port->TxHoldReasons & TX_HOLD_XOFF)) {
      Port->TxHoldReasons &= ~TX_HOLD_XOFF;
      RequestFlowChar(Port, TRUE);
    }
  }
  Port->Handflow = h;
  ReleasePortLock(Port, irql);
}

VOID ReleaseReceiveHold(PPORT_RECORD Port) {
  if (Port->RxHoldReasons == 0) {
    return;
  }
  if ((LONGLONG)Port->RxBufferCount > Port->Handflow.XonLimit) {
    return;
  }
  if (Port->RxHoldReasons & RX_HOLD_DTR) {
    Port->RxHoldReasons &= ~RX_HOLD_DTR;
    SetDtr(Port);
  }
  if (Port->RxHoldReasons & RX_HOLD_RTS) {
    Port->RxHoldReasons &= ~RX_HOLD_RTS;
    SetRts(Port);
  }
  if (Port->RxHoldReasons & RX_HOLD_XOFF) {
    // The bit stays until the XON has actually been handed to the ring.
    RequestFlowChar(Port, TRUE);
  }
  if (Port->UsbLink->ReadHeld) {
    ScheduleReadRestart(Port);
  }
}

VOID NTAPI StartLowerRtsTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KeAcquireSpinLockAtDpcLevel(&port->PortLock);
  ULONGLONG characterTime = CharacterTime(port);
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);
  if (characterTime == 0) {
    characterTime = 1;  // no baud rate set: the next tick
  }
  SetPortTimer(&port->LowerRtsTimer, -(LONGLONG)characterTime, &port->LowerRtsTimerDpc, port);
  PortDpcFinished(port);
}

VOID NTAPI LowerRtsTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                      PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  TryLowerRts(port);
  PortDpcFinished(port);
}

namespace {

// The last byte handed over has left for the device: the ring is empty and
// no chunk is on its way. PortLock held.
BOOLEAN OutputHasLeft(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  return (BOOLEAN)(link->TxRing.Count == 0 && !link->TxBusy);
}

// Decides, with the cancel lock held, whether RTS may come down now; when the
// line is still busy (or bytes handed over have not left for the device yet)
// it tries again one character time later. With LowerNow the image is changed
// here, under PortLock, at DISPATCH_LEVEL where the device cannot be told: the
// interrupt service is asked to send the line state from PASSIVE_LEVEL.
BOOLEAN RtsMayComeDown(PPORT_RECORD Port, BOOLEAN LowerNow) {
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
  BOOLEAN toggling =
      (BOOLEAN)((Port->Handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE);
  BOOLEAN lower = FALSE;
  if (toggling && NothingToTransmit(Port)) {
    if ((ProcessLineStatus(Port) & LSR_TRANSMITTER_IDLE) == LSR_TRANSMITTER_IDLE &&
        OutputHasLeft(Port)) {
      lower = TRUE;
      if (LowerNow && (UartReadMcr(Port) & UART_MCR_RTS)) {
        ClearRts(Port);
        Port->RtsLowerUnsent = 1;
        Port->UsbLink->PendingInterrupts |= UART_SOURCE_TX_EMPTY;
        KeSetEvent(&Port->UsbLink->InterruptEvent, IO_NO_INCREMENT, FALSE);
      }
    } else {
      QueuePortDpc(&Port->StartLowerRtsTimerDpc, NULL, NULL, Port);
    }
  }
  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  return (BOOLEAN)(lower && !LowerNow);
}

}  // namespace

VOID TryLowerRtsCancelLockHeld(PPORT_RECORD Port) { RtsMayComeDown(Port, TRUE); }

VOID TryLowerRts(PPORT_RECORD Port) {
  BOOLEAN passive = (BOOLEAN)(KeGetCurrentIrql() < DISPATCH_LEVEL);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  BOOLEAN lower = RtsMayComeDown(Port, (BOOLEAN)!passive);
  IoReleaseCancelSpinLock(cancelIrql);
  // Outside every lock, so that from a passive caller the change reaches the
  // device.
  if (lower) {
    ClearRts(Port);
  }
}
