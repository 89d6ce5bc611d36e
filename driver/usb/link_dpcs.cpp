// Deferred routines of the USB link's two timers.
#include "usb/usb_transport.h"

// The transmit poll: wakes the transmit thread even when nobody kicked it.
VOID NTAPI TxTimerDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                       PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KeSetEvent(&port->UsbLink->TxKickEvent, IO_NO_INCREMENT, FALSE);
}
