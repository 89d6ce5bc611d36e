// The operating-system version the driver runs on, written once at driver entry.
#include "usb/usb_transport.h"

ULONG OsVersion = 0;
