// Control requests that change the port's settings: baud rate, line control,
// timeouts, special characters, handflow, the LSR/MSR escape character, the
// control lines, and the hand-off of wait-mask and purge requests. Every
// refusal leaves the port exactly as it was.
#include "core/control_handlers.h"
#include "core/requests.h"

namespace {

// LCR bits of the line control request: word length (bits 0-1), stop bits
// (bit 2), parity (bits 3-5); bit 6 is the break.
const UCHAR LCR_STOP_BITS = 0x04;
const UCHAR LCR_BREAK = 0x40;

const UCHAR ParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};  // NO, ODD, EVEN, MARK, SPACE

const ULONG MAXULONG_VALUE = 0xFFFFFFFFu;

// Events a wait mask may name: SERIAL_EV_RXCHAR to SERIAL_EV_EVENT2.
const ULONG INVALID_WAIT_EVENTS = 0xFFFFE000u;
const ULONG VALID_PURGE_BITS =
    SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;

}  // namespace

NTSTATUS ControlSetBaudRate(PPORT_RECORD Port, PSERIAL_BAUD_RATE BaudRate) {
  ULONG rate = BaudRate->BaudRate;
  // A rate of 0 has no bit time: the character time and the device's line
  // coding would both be meaningless, so it is refused.
  if (rate == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // CharacterTime reads the rate under PortLock, at DISPATCH_LEVEL on any
  // processor, beside the line control it is combined with.
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->CurrentBaud = rate;
  ReleasePortLock(Port, irql);
  BAUD_SETTING setting;
  setting.Port = Port;
  setting.BaudRate = rate;
  // What the device answers does not change the outcome: the port keeps the
  // rate it was asked for.
  UartSetBaudRate(&setting);
  return STATUS_SUCCESS;
}

NTSTATUS ControlSetLineControl(PPORT_RECORD Port, PSERIAL_LINE_CONTROL LineControl) {
  UCHAR wordBits;
  UCHAR dataMask;
  switch (LineControl->WordLength) {
    case 5:
      wordBits = 0x00;
      dataMask = 0x1F;
      break;
    case 6:
      wordBits = 0x01;
      dataMask = 0x3F;
      break;
    case 7:
      wordBits = 0x02;
      dataMask = 0x7F;
      break;
    case 8:
      wordBits = 0x03;
      dataMask = 0xFF;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }

  if (LineControl->Parity > SPACE_PARITY) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR parityBits = ParityBits[LineControl->Parity];

  UCHAR stopBits;
  switch (LineControl->StopBits) {
    case STOP_BIT_1:
      stopBits = 0x00;
      break;
    case STOP_BITS_1_5:
      if (LineControl->WordLength != 5) {
        return STATUS_INVALID_PARAMETER;
      }
      stopBits = LCR_STOP_BITS;
      break;
    case STOP_BITS_2:
      if (LineControl->WordLength == 5) {
        return STATUS_INVALID_PARAMETER;
      }
      stopBits = LCR_STOP_BITS;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }

  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // A break in progress stays on across the new coding.
  Port->LineControl = (UCHAR)((Port->LineControl & LCR_BREAK) | wordBits | parityBits | stopBits);
  Port->ValidDataMask = dataMask;
  UCHAR lcr = Port->LineControl;
  ReleasePortLock(Port, irql);

  // The device may refuse the coding; the port keeps what was asked for and
  // the link's LCR image keeps the device's, which GET_LINE_CONTROL reports.
  UartWriteLcr(Port, lcr);
  return STATUS_SUCCESS;
}

VOID ControlGetLineControl(PPORT_RECORD Port, PSERIAL_LINE_CONTROL LineControl) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // Report the coding the device holds. The break is the port's own state;
  // the link's image drops a break set on its own, so it is kept from here.
  Port->LineControl = (UCHAR)((Port->UsbLink->Lcr & ~LCR_BREAK) | (Port->LineControl & LCR_BREAK));
  UCHAR lcr = Port->LineControl;
  ReleasePortLock(Port, irql);

  LineControl->WordLength = (UCHAR)((lcr & 0x03) + 5);
  UCHAR parity = NO_PARITY;
  for (UCHAR i = 0; i < sizeof(ParityBits); i++) {
    if ((lcr & 0x38) == ParityBits[i]) {
      parity = i;
    }
  }
  LineControl->Parity = parity;
  if (!(lcr & LCR_STOP_BITS)) {
    LineControl->StopBits = STOP_BIT_1;
  } else {
    LineControl->StopBits = (LineControl->WordLength == 5) ? STOP_BITS_1_5 : STOP_BITS_2;
  }
}

NTSTATUS ControlSetTimeouts(PPORT_RECORD Port, PSERIAL_TIMEOUTS Timeouts) {
  // All three read values at MAXULONG ask for a read that returns at once and
  // waits forever at the same time.
  if (Timeouts->ReadIntervalTimeout == MAXULONG_VALUE &&
      Timeouts->ReadTotalTimeoutMultiplier == MAXULONG_VALUE &&
      Timeouts->ReadTotalTimeoutConstant == MAXULONG_VALUE) {
    return STATUS_INVALID_PARAMETER;
  }
  SERIAL_TIMEOUTS timeouts = *Timeouts;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->Timeouts = timeouts;
  ReleasePortLock(Port, irql);
  return STATUS_SUCCESS;
}

NTSTATUS ControlSetChars(PPORT_RECORD Port, PSERIAL_CHARS Chars) {
  SERIAL_CHARS chars = *Chars;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // The escape character inserted into the data stream must not be mistaken
  // for a flow-control character.
  if (Port->EscapeChar != 0 &&
      (Port->EscapeChar == chars.XonChar || Port->EscapeChar == chars.XoffChar)) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    Port->SpecialChars = chars;
  }
  ReleasePortLock(Port, irql);
  return status;
}

NTSTATUS ControlSetHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow) {
  SERIAL_HANDFLOW handflow = *Handflow;
  if (handflow.ControlHandShake & SERIAL_CONTROL_INVALID) {
    return STATUS_INVALID_PARAMETER;
  }
  if (handflow.FlowReplace & SERIAL_FLOW_INVALID) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  ULONG bufferSize = Port->RxBufferSize;
  ReleasePortLock(Port, irql);
  if (handflow.XonLimit < 0 || (ULONG)handflow.XonLimit > bufferSize) {
    return STATUS_INVALID_PARAMETER;
  }
  if (handflow.XoffLimit < 0 || (ULONG)handflow.XoffLimit > bufferSize) {
    return STATUS_INVALID_PARAMETER;
  }

  AcquirePortLock(Port, &irql);
  // Error-character replacement and LSR/MSR insertion cannot share the stream.
  BOOLEAN clash = (BOOLEAN)(Port->EscapeChar != 0 && (handflow.FlowReplace & SERIAL_ERROR_CHAR));
  ReleasePortLock(Port, irql);
  if (clash) {
    return STATUS_INVALID_PARAMETER;
  }

  SetHandflow(Port, &handflow);
  return STATUS_SUCCESS;
}

NTSTATUS ControlSetEscapeChar(PPORT_RECORD Port, UCHAR EscapeChar) {
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  if (EscapeChar != 0 &&
      (EscapeChar == Port->SpecialChars.XoffChar || EscapeChar == Port->SpecialChars.XonChar ||
       (Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR))) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    // 0 turns insertion off.
    Port->EscapeChar = EscapeChar;
  }
  ReleasePortLock(Port, irql);
  return status;
}

NTSTATUS ControlChangeDtr(PPORT_RECORD Port, BOOLEAN Raise) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // Under DTR handshaking the receive side owns the line.
  BOOLEAN handshake =
      (BOOLEAN)((Port->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE);
  ReleasePortLock(Port, irql);
  if (handshake) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Raise) {
    SetDtr(Port);
  } else {
    ClearDtr(Port);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ControlChangeRts(PPORT_RECORD Port, BOOLEAN Raise) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  // Under RTS handshaking or transmit toggling the driver owns the line.
  ULONG mode = Port->Handflow.FlowReplace & SERIAL_RTS_MASK;
  ReleasePortLock(Port, irql);
  if (mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Raise) {
    SetRts(Port);
  } else {
    ClearRts(Port);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ControlSetWaitMask(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff) {
  ULONG mask = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
  if (mask & INVALID_WAIT_EVENTS) {
    return STATUS_INVALID_PARAMETER;
  }
  *HandedOff = TRUE;
  return EnqueueOrStart(Port, Irp, &Port->MaskQueue, &Port->CurrentMask, StartMaskRequest);
}

NTSTATUS ControlPurge(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff) {
  ULONG mask = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
  if (mask == 0 || (mask & ~VALID_PURGE_BITS)) {
    return STATUS_INVALID_PARAMETER;
  }
  *HandedOff = TRUE;
  return EnqueueOrStart(Port, Irp, &Port->PurgeQueue, &Port->CurrentPurge, StartPurge);
}
