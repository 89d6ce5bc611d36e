// USB: descriptors, USB request blocks (URB), pipe information, USBD status codes and the USBD routines.
#pragma once
#include "nt_base.h"
