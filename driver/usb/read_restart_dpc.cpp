// Expiry of ReadRestartTimer. Only the receive pump arms that timer; until the
// pump's restart logic lives here, an expiry has nothing to restart.
#include "usb/usb_transport.h"

VOID ReadRestartDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2) {}
