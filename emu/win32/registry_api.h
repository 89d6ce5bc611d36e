// The registry functions of the user-mode API subset, ANSI forms. They work on the
// same machine-wide registry the kernel sees: HKEY_LOCAL_MACHINE is
// \Registry\Machine. Every function returns a Win32 error code.
#pragma once
#include "emu/win32/win32_base.h"

WIN32_EXTERN_C LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                         REGSAM samDesired, PHKEY phkResult);
WIN32_EXTERN_C LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                                           LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                           LPVOID lpSecurityAttributes, PHKEY phkResult,
                                           LPDWORD lpdwDisposition);
WIN32_EXTERN_C LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                                          DWORD dwType, const BYTE* lpData, DWORD cbData);
WIN32_EXTERN_C LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                            LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
WIN32_EXTERN_C LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
WIN32_EXTERN_C LONG WINAPI RegCloseKey(HKEY hKey);
