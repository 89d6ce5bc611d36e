// The emulated 16550 line control and modem control registers, mapped onto the
// communications-class requests of the device's control interface. The
// status registers are images fed by the receive and transmit pumps.
#include "usb/usb_transport.h"

namespace {

// One class request to the interface of the interrupt pipe. A device that is
// not configured (no interrupt pipe) has nothing to send to: success.
NTSTATUS SendClassRequest(PPORT_RECORD Port, UCHAR Request, USHORT Value, PVOID Buffer,
                          ULONG Length, ULONG Flags) {
  PUSB_LINK link = Port->UsbLink;
  if (link == NULL || link->InterruptPipe.PipeHandle == NULL) return STATUS_SUCCESS;

  const ULONG size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, USB_POOL_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, size);
  UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, size, Flags, 0, Request, Value,
                        link->InterfaceNumber, Buffer, NULL, Length, NULL);
  NTSTATUS status = SubmitUrbSync(Port, urb);
  ExFreePoolWithTag(urb, USB_POOL_TAG);
  return status;
}

// Lcr from the device's line coding; the break and divisor-latch bits stay.
// PortLock held.
VOID RebuildLcr(PUSB_LINK Link) {
  UCHAR lcr = (UCHAR)(Link->Lcr & 0xC0);
  switch (Link->LineCoding.bParityType) {
    case 1: lcr |= 0x08; break;
    case 2: lcr |= 0x18; break;
    case 3: lcr |= 0x28; break;
    case 4: lcr |= 0x38; break;
    default: break;
  }
  if (Link->LineCoding.bCharFormat == 1 || Link->LineCoding.bCharFormat == 2) lcr |= 0x04;
  switch (Link->LineCoding.bDataBits) {
    case 6: lcr |= 0x01; break;
    case 7: lcr |= 0x02; break;
    case 8: lcr |= 0x03; break;
    default: break;
  }
  Link->Lcr = lcr;
}

}  // namespace

// The line coding and Lcr images are changed by the control requests of
// several application threads at once (baud rate, line control, break, the
// reads behind GET_LINE_CONTROL) and read under PortLock; each copy in or out
// is made under PortLock, and the device is told outside it, with a copy.

NTSTATUS SendSetLineCoding(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (link == NULL) return STATUS_SUCCESS;
  // The device gets the coding as it stood when the request was built.
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  CDC_LINE_CODING coding = link->LineCoding;
  KeReleaseSpinLock(&Port->PortLock, irql);
  return SendClassRequest(Port, CDC_SET_LINE_CODING, 0, &coding, sizeof(coding), 0);
}

NTSTATUS SendGetLineCoding(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (link == NULL) return STATUS_SUCCESS;
  // A short answer changes only the bytes it carries: the rest keep the
  // coding already held.
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  CDC_LINE_CODING answer = link->LineCoding;
  KeReleaseSpinLock(&Port->PortLock, irql);
  NTSTATUS status = SendClassRequest(Port, CDC_GET_LINE_CODING, 0, &answer, sizeof(answer),
                                     USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  if (status == STATUS_SUCCESS && link->InterruptPipe.PipeHandle != NULL) {
    KeAcquireSpinLock(&Port->PortLock, &irql);
    link->LineCoding = answer;
    RebuildLcr(link);
    KeReleaseSpinLock(&Port->PortLock, irql);
  }
  return status;
}

namespace {

NTSTATUS SendLineState(PPORT_RECORD Port, USHORT State) {
  return SendClassRequest(Port, CDC_SET_CONTROL_LINE_STATE, State, NULL, 0, 0);
}

// The register image is shared with the service and the DPCs, which change it
// under PortLock. A caller at DISPATCH_LEVEL already holds PortLock (and its
// change cannot reach the device from there anyway); a passive caller cannot
// hold it, so the image is changed here under it. The device is told outside
// the lock, with the line state as it stood once the change was made.
VOID ChangeMcr(PPORT_RECORD Port, UCHAR Set, UCHAR Clear, BOOLEAN Whole) {
  PUSB_LINK link = Port->UsbLink;
  BOOLEAN passive = (BOOLEAN)(KeGetCurrentIrql() < DISPATCH_LEVEL);
  KIRQL irql = DISPATCH_LEVEL;
  if (passive) {
    KeAcquireSpinLock(&Port->PortLock, &irql);
  }
  UCHAR old = link->Mcr;
  UCHAR mcr = Whole ? Set : (UCHAR)((old | Set) & ~Clear);
  link->Mcr = mcr;
  BOOLEAN changed = FALSE;
  if ((old ^ mcr) & UART_MCR_DTR) {
    link->ControlLineState = (USHORT)((link->ControlLineState & ~UART_MCR_DTR) | (mcr & UART_MCR_DTR));
    changed = TRUE;
  }
  if ((old ^ mcr) & UART_MCR_RTS) {
    link->ControlLineState = (USHORT)((link->ControlLineState & ~UART_MCR_RTS) | (mcr & UART_MCR_RTS));
    changed = TRUE;
  }
  USHORT state = link->ControlLineState;
  // Bytes held back while RTS was low go to the service now that it is up.
  BOOLEAN wake = FALSE;
  if (changed && (state & UART_MCR_RTS) && link->RxRing.Count != 0) {
    link->Lsr |= UART_LSR_DATA_READY;
    link->PendingInterrupts |= UART_SOURCE_RECEIVED_DATA;
    wake = TRUE;
  }
  if (passive) {
    KeReleaseSpinLock(&Port->PortLock, irql);
  }
  if (!changed) return;
  SendLineState(Port, state);
  if (wake) {
    KeSetEvent(&link->InterruptEvent, IO_NO_INCREMENT, FALSE);
  }
}

}  // namespace

NTSTATUS SendControlLineState(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (link == NULL) return STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  USHORT state = link->ControlLineState;
  KeReleaseSpinLock(&Port->PortLock, irql);
  return SendLineState(Port, state);
}

UCHAR UartReadMcr(PPORT_RECORD Port) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return Port->UsbLink->Mcr;  // PortLock held
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  UCHAR mcr = Port->UsbLink->Mcr;
  KeReleaseSpinLock(&Port->PortLock, irql);
  return mcr;
}

VOID UartWriteMcr(PPORT_RECORD Port, UCHAR Mcr) { ChangeMcr(Port, Mcr, 0, TRUE); }

VOID UartModifyMcr(PPORT_RECORD Port, UCHAR Set, UCHAR Clear) {
  ChangeMcr(Port, Set, Clear, FALSE);
}

UCHAR UartReadLcr(PPORT_RECORD Port) {
  SendGetLineCoding(Port);
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  UCHAR lcr = Port->UsbLink->Lcr;
  KeReleaseSpinLock(&Port->PortLock, irql);
  return lcr;
}

NTSTATUS UartWriteLcr(PPORT_RECORD Port, UCHAR Lcr) {
  PUSB_LINK link = Port->UsbLink;
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  // The break and divisor-latch bits do not reach the device, and a change of
  // them alone is not remembered either.
  if (((Lcr ^ link->Lcr) & 0x3F) == 0) {
    KeReleaseSpinLock(&Port->PortLock, irql);
    return STATUS_SUCCESS;
  }
  switch (Lcr & 0x38) {
    case 0x00: link->LineCoding.bParityType = 0; break;
    case 0x08: link->LineCoding.bParityType = 1; break;
    case 0x18: link->LineCoding.bParityType = 2; break;
    case 0x28: link->LineCoding.bParityType = 3; break;
    case 0x38: link->LineCoding.bParityType = 4; break;
    default: break;  // 0x10, 0x20, 0x30 have no line-coding parity: keep the old one
  }
  link->LineCoding.bDataBits = (UCHAR)((Lcr & 0x03) + 5);
  if ((Lcr & 0x04) == 0) {
    link->LineCoding.bCharFormat = 0;
  } else {
    link->LineCoding.bCharFormat = link->LineCoding.bDataBits == 5 ? 1 : 2;
  }
  KeReleaseSpinLock(&Port->PortLock, irql);
  NTSTATUS status = SendSetLineCoding(Port);
  if (status == STATUS_SUCCESS) {
    KeAcquireSpinLock(&Port->PortLock, &irql);
    link->Lcr = Lcr;
    KeReleaseSpinLock(&Port->PortLock, irql);
  }
  return status;
}

VOID UartSetBaudRate(PBAUD_SETTING Setting) {
  PPORT_RECORD port = Setting->Port;
  KIRQL irql;
  KeAcquireSpinLock(&port->PortLock, &irql);
  port->UsbLink->LineCoding.dwDTERate = Setting->BaudRate;
  KeReleaseSpinLock(&port->PortLock, irql);
  // A refused rate: show again what the device holds.
  if (SendSetLineCoding(port) != STATUS_SUCCESS) SendGetLineCoding(port);
}
