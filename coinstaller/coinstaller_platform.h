// The platform functions the co-installer calls: the setup API, the registry API
// and the COM port database, ANSI forms. The one place that names where their
// declarations come from on this build.
#pragma once
#include "emu/win32/msports.h"
#include "emu/win32/registry_api.h"
#include "emu/win32/setupapi.h"
