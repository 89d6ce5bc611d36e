// Counted-string and conversion routines, and debug output (DbgPrint, DbgBreakPoint).
#pragma once
#include "nt_base.h"
