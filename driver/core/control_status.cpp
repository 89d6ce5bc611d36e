// Control requests that report the port's state (communication status,
// properties) or manage its buffers and the immediate character: GET_COMMSTATUS,
// GET_PROPERTIES, SET_QUEUE_SIZE and IMMEDIATE_CHAR.
#include "core/control_handlers.h"
#include "core/requests.h"
#include "usb/usb_transport.h"

namespace {

// The smallest transmit ring a queue-size request may ask for.
const ULONG MINIMUM_TX_RING_SIZE = 1024;
// The largest: the ring comes from non-paged pool with no one's quota behind
// it and lives with the device, so what an application may take of it is
// bounded; more is refused, as memory that cannot be had.
const ULONG MAXIMUM_TX_RING_SIZE = 1024 * 1024;

// Hold reasons as an application sees them.
ULONG ReportedHoldReasons(ULONG TxHold, ULONG RxHold) {
  ULONG reasons = 0;
  if (TxHold & TX_HOLD_CTS) reasons |= SERIAL_TX_WAITING_FOR_CTS;
  if (TxHold & TX_HOLD_DSR) reasons |= SERIAL_TX_WAITING_FOR_DSR;
  if (TxHold & TX_HOLD_DCD) reasons |= SERIAL_TX_WAITING_FOR_DCD;
  if (TxHold & TX_HOLD_XOFF) reasons |= SERIAL_TX_WAITING_FOR_XON;
  if (TxHold & TX_HOLD_BREAK) reasons |= SERIAL_TX_WAITING_ON_BREAK;
  if (RxHold & RX_HOLD_DSR) reasons |= SERIAL_RX_WAITING_FOR_DSR;
  if (RxHold & RX_HOLD_XOFF) reasons |= SERIAL_TX_WAITING_XOFF_SENT;
  return reasons;
}

// Gives the transmit ring new storage of the asked size when it holds nothing.
NTSTATUS ResizeTransmitRing(PPORT_RECORD Port, ULONG OutSize) {
  PRING_BUFFER ring = &Port->UsbLink->TxRing;
  if (OutSize > MAXIMUM_TX_RING_SIZE) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG size = OutSize < MINIMUM_TX_RING_SIZE ? MINIMUM_TX_RING_SIZE : OutSize;

  KIRQL irql;
  AcquirePortLock(Port, &irql);
  BOOLEAN wanted = (BOOLEAN)(ring->Count == 0 && ring->Size != size);
  ReleasePortLock(Port, irql);
  if (!wanted) {
    return STATUS_SUCCESS;
  }

  PUCHAR storage = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, USB_POOL_TAG);
  if (storage == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // The ring may have taken bytes while the storage was allocated; swap only
  // if it is still empty, otherwise it keeps what it has.
  PUCHAR old = storage;
  AcquirePortLock(Port, &irql);
  if (ring->Count == 0 && ring->Size != size) {
    old = ring->Base;
    ring->Base = storage;
    ring->Size = size;
    RingReset(ring);
  }
  ReleasePortLock(Port, irql);
  if (old != NULL) {
    ExFreePool(old);
  }
  return STATUS_SUCCESS;
}

}  // namespace

VOID ControlGetCommStatus(PPORT_RECORD Port, PSERIAL_STATUS Status) {
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLockAtDpcLevel(&Port->PortLock);

  // Reading the errors clears them: this is how an application lifts the
  // error-abort refusal.
  Status->Errors = Port->LineErrors;
  Port->LineErrors = 0;
  Status->HoldReasons = ReportedHoldReasons(Port->TxHoldReasons, Port->RxHoldReasons);
  Status->AmountInInQueue = Port->RxBufferCount;

  // Bytes of the current write already in the transmit ring are no longer
  // queued for output.
  ULONG outQueue = Port->QueuedOutputChars;
  if (Port->WriteRemaining != 0 && Port->CurrentWrite != NULL) {
    outQueue = outQueue + Port->WriteRemaining - OutputCharsOf(Port->CurrentWrite);
  }
  Status->AmountInOutQueue = outQueue;
  Status->EofReceived = FALSE;
  Status->WaitForImmediate = Port->ImmediatePending;

  KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  IoReleaseCancelSpinLock(cancelIrql);
}

VOID ControlGetProperties(PPORT_RECORD Port, PSERIAL_COMMPROP Properties) {
  RtlZeroMemory(Properties, sizeof(SERIAL_COMMPROP));
  Properties->PacketLength = sizeof(SERIAL_COMMPROP);
  Properties->PacketVersion = 2;
  Properties->ServiceMask = SERIAL_SP_SERIALCOMM;
  Properties->MaxTxQueue = 0;
  Properties->MaxRxQueue = 0;
  Properties->MaxBaud = SERIAL_BAUD_USER;
  Properties->ProvSubType = SERIAL_SP_RS232;
  Properties->ProvCapabilities =
      SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK |
      SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR | SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
  Properties->SettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS |
                               SERIAL_SP_STOPBITS | SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK |
                               SERIAL_SP_CARRIER_DETECT;
  Properties->SettableBaud = Port->SettableBaudMask;
  Properties->SettableData =
      (USHORT)(SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8);
  Properties->SettableStopParity =
      (USHORT)(SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 | SERIAL_PARITY_NONE |
               SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN | SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE);
  Properties->CurrentTxQueue = 0;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Properties->CurrentRxQueue = Port->RxBufferSize;
  ReleasePortLock(Port, irql);
}

NTSTATUS ControlSetQueueSize(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff) {
  SERIAL_QUEUE_SIZE sizes = *(PSERIAL_QUEUE_SIZE)Irp->AssociatedIrp.SystemBuffer;

  NTSTATUS status = ResizeTransmitRing(Port, sizes.OutSize);
  if (status != STATUS_SUCCESS) {
    return status;
  }

  // The receive buffer never shrinks.
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  ULONG rxSize = Port->RxBufferSize;
  ReleasePortLock(Port, irql);
  if (sizes.InSize <= rxSize) {
    return STATUS_SUCCESS;
  }

  // The new receive buffer is charged to the caller, and swapped in by the
  // read path when the request comes up behind the reads already queued.
  PVOID buffer = ExAllocatePoolWithQuotaTag(
      (POOL_TYPE)(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), sizes.InSize, USB_POOL_TAG);
  if (buffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer = buffer;
  *HandedOff = TRUE;
  return EnqueueOrStart(Port, Irp, &Port->ReadQueue, &Port->CurrentRead, StartRead);
}

NTSTATUS ControlImmediateChar(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff) {
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (Port->CurrentImmediate != NULL) {
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_INVALID_PARAMETER;
  }
  if (Irp->Cancel) {
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_CANCELLED;
  }
  Port->CurrentImmediate = Irp;
  Port->QueuedOutputChars += 1;
  IoReleaseCancelSpinLock(cancelIrql);

  *HandedOff = TRUE;
  StartImmediateChar(Port);
  return STATUS_PENDING;
}
