// PORT_RECORD, the per-port device extension, and USB_LINK, the port's USB-side
// record with its byte rings: the one header every part of the driver shares.
#pragma once
#include "platform/platform.h"

// ---- USB_LINK and RING_BUFFER -------------------------------------------

// ---- PORT_RECORD ----------------------------------------------------------
