// The platform structures the co-installer and the property page hand to the
// system, as the 32-bit system lays them out.
#include "coinstaller/coinstaller_platform.h"
#include "proppage/proppage_platform.h"

#include <cstddef>

#if defined(_WIN32) && !defined(_WIN64)
// The page description up to and including the header title fields is 48
// bytes. (This toolchain's PROPSHEETPAGEA always carries the activation context
// after them, 52 bytes in all; the 48-byte form is its _V2.)
static_assert(sizeof(PROPSHEETPAGEA_V2) == 48, "page description");
static_assert(offsetof(PROPSHEETPAGEA, pszHeaderSubTitle) + sizeof(LPCSTR) == 48, "page description");
static_assert(offsetof(PROPSHEETPAGEA, pfnCallback) == 32, "page description");
static_assert(offsetof(PROPSHEETPAGEA, lParam) == 28, "page description");
// A device information element: size, class GUID, instance handle, reserved.
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "device information element");
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == 20, "device information element");
static_assert(sizeof(SP_PROPSHEETPAGE_REQUEST) == 16, "page request");
static_assert(offsetof(COINSTALLER_CONTEXT_DATA, PrivateData) == 8, "co-installer context");
#else
static_assert(sizeof(PROPSHEETPAGEA_V2) == 88, "page description");
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "device information element");
#endif
