// The driver's platform structures in the kit's declarations, held to the
// layouts the driver relies on.
#include "platform/platform.h"

#include "windows/platform_layouts.h"
