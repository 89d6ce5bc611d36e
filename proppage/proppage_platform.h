// The platform functions the property page calls: the setup API, the
// configuration manager, property sheet pages, dialogs and windows, the local
// heap, modules and version information, ANSI forms. The one place that names
// where their declarations come from on each build.
#pragma once
#if defined(_WIN32)
// Windows 2000 and its common controls are the oldest system the page is for.
#ifndef WINVER
#define WINVER 0x0500
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0500
#endif
#ifndef _WIN32_IE
#define _WIN32_IE 0x0500
#endif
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
