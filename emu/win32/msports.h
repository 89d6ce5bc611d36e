// The COM port database: which COM numbers are taken on this machine. It is the
// "ComDB" value (REG_BINARY) of HKLM\SYSTEM\CurrentControlSet\Control\COM Name
// Arbiter; bit j of byte k stands for COM 8k + j + 1, a set bit meaning taken.
// Claims and releases are serialised across every caller of the machine.
#pragma once
#include "emu/win32/win32_base.h"

DECLARE_HANDLE(HCOMDB);
typedef HCOMDB* PHCOMDB;
#define HCOMDB_INVALID_HANDLE_VALUE ((HCOMDB)INVALID_HANDLE_VALUE)

// The database always arbitrates at least this many numbers; a shorter stored
// bitmap counts as padded with free numbers.
#define COMDB_MIN_PORTS_ARBITRATED 256
#define COMDB_MAX_PORTS_ARBITRATED 4096

// ERROR_SUCCESS and a handle, or an error code and HCOMDB_INVALID_HANDLE_VALUE.
WIN32_EXTERN_C LONG WINAPI ComDBOpen(PHCOMDB PHComDB);
WIN32_EXTERN_C LONG WINAPI ComDBClose(HCOMDB HComDB);
// Takes the lowest free number; ERROR_NO_LOG_SPACE when every number is taken.
WIN32_EXTERN_C LONG WINAPI ComDBClaimNextFreePort(HCOMDB HComDB, LPDWORD ComNumber);
// Frees a number; ERROR_INVALID_PARAMETER for 0 or a number beyond the database.
WIN32_EXTERN_C LONG WINAPI ComDBReleasePort(HCOMDB HComDB, DWORD ComNumber);
