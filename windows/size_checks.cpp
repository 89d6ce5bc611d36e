// The driver's platform structures in the kit's declarations, held to their
// 32-bit layouts (on a 64-bit build only the pointer-free ones are checked).
#include "platform/platform.h"

#include "windows/platform_layouts.h"
