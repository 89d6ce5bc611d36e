// The platform functions the co-installer calls: the setup API, the registry API
// and the COM port database, ANSI forms. The one place that names where their
// declarations come from on each build.
#pragma once
#if defined(_WIN32)
#include <windows.h>
#include <setupapi.h>
#include <ddk/msports.h>
#else
#include "emu/win32/msports.h"
#include "emu/win32/registry_api.h"
#include "emu/win32/setupapi.h"
#endif
