// The emulated build's own declarations of the same structures, compiled for
// this target and held to the same layouts, so that what the tests see on the
// emulated machine is what the driver exchanges on Windows.
#include "platform/nt_serial.h"
#include "platform/usb_platform.h"

#include "windows/platform_layouts.h"
