// The platform functions the property page calls: the setup API, the
// configuration manager, property sheet pages, dialogs and windows, the local
// heap, modules and version information, ANSI forms. The one place that names
// where their declarations come from on each build.
#pragma once
#if defined(_WIN32)
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <winver.h>
#else
#include "emu/win32/cfgmgr32.h"
#include "emu/win32/dialogs.h"
#include "emu/win32/local_heap.h"
#include "emu/win32/module.h"
#include "emu/win32/propsheet.h"
#include "emu/win32/setupapi.h"
#include "emu/win32/version_info.h"
#include "emu/win32/win32_base.h"
#endif
