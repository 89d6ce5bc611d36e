// Version information of files: GetFileVersionInfoSizeA, GetFileVersionInfoA and
// VerQueryValueA over the VS_VERSIONINFO resource of a library. The block handed
// out is the resource's own (UTF-16) data followed by room where VerQueryValueA
// puts the ANSI form of the strings it is asked for, so its size is twice the
// resource's.
#pragma once
#include "emu/win32/win32_base.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDL

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// 0 with ERROR_FILE_NOT_FOUND for a missing file, ERROR_RESOURCE_TYPE_NOT_FOUND
// for a file without version information.
WIN32_EXTERN_C DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
// Fails with ERROR_INSUFFICIENT_BUFFER when dwLen is below the size above.
WIN32_EXTERN_C BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                               LPVOID lpData);
// "\" gives the VS_FIXEDFILEINFO, "\VarFileInfo\Translation" the language and
// code page pairs, "\StringFileInfo\<block>\<name>" a string (ANSI, its length
// in characters with the terminator). Keys compare without regard to case.
WIN32_EXTERN_C BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer,
                                          PUINT puLen);
