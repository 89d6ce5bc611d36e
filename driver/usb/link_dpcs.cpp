// Deferred routines of the USB link's two timers.
#include "core/requests.h"
#include "usb/usb_transport.h"

// The transmit poll: wakes the transmit thread even when nobody kicked it.
// Its timer is set through SetPortTimer, so the port is counted as busy until
// the count is given back here, last: close and removal wait for that before
// the link or the port record can go.
VOID NTAPI TxTimerDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                       PVOID SystemArgument2) {
  PPORT_RECORD port = (PPORT_RECORD)DeferredContext;
  KeSetEvent(&port->UsbLink->TxKickEvent, IO_NO_INCREMENT, FALSE);
  PortDpcFinished(port);
}
