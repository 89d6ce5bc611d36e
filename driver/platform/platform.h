// Everything the driver knows of its platform. The driver includes nothing else.
#pragma once
#if defined(_WIN32)
#include "nt_windows.h"
#else
#include "nt_base.h"
#include "nt_sync.h"
#include "nt_object.h"
#include "nt_kernel.h"
#include "nt_pool.h"
#include "nt_rtl.h"
#include "nt_registry.h"
#include "nt_io.h"
#include "nt_serial.h"
#include "usb_platform.h"
#endif
