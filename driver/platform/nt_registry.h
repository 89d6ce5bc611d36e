// Registry: keys and values (Zw routines), the Rtl query/write/delete routines, device registry keys.
#pragma once
#include "nt_base.h"
