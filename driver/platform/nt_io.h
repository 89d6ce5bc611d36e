// I/O manager: driver and device objects, IRPs and stack locations, completion and cancellation, symbolic links, device interfaces, and the Plug and Play and power structures.
#pragma once
#include "nt_base.h"
