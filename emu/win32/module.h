// Loaded libraries: LoadLibraryA, FreeLibrary, GetProcAddress, GetModuleFileNameA,
// GetModuleHandleA. A library is a shared object in the emulated system directory
// "C:\WINDOWS\system32", whose files live in one host folder: the one
// SetSystemDirectoryHostPath set, else the one the environment variable
// ORV_SYSTEM32_DIR names, else the build's system32 folder. Loading runs the library's DllMain with
// DLL_PROCESS_ATTACH and unloading with DLL_PROCESS_DETACH, as the loader does; a
// module handle is the library's base address.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "emu/win32/win32_base.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif
#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif

typedef INT_PTR(WINAPI* FARPROC)(void);
typedef BOOL(WINAPI* PDLL_MAIN)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

// By file name (searched in the system directory) or full path in it.
WIN32_EXTERN_C HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
WIN32_EXTERN_C BOOL WINAPI FreeLibrary(HMODULE hLibModule);
WIN32_EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// NULL names the process's own image. A name longer than the buffer is cut to
// nSize characters without terminator and nSize returned (as Windows XP does),
// with ERROR_INSUFFICIENT_BUFFER.
WIN32_EXTERN_C DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
WIN32_EXTERN_C HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);

namespace emu::win32 {

// "C:\WINDOWS\system32".
std::string SystemDirectory();
// The host folder holding the system directory's files.
std::string SystemDirectoryHostPath();
void SetSystemDirectoryHostPath(std::string hostPath);
// The process image's name as GetModuleFileNameA(NULL) gives it.
void SetProcessImageName(std::string windowsPath);

// The host file behind a file name of the emulated machine (a full path in the
// system directory, or a bare file name there); none when no such file exists.
std::optional<std::string> HostPathForFile(std::string_view windowsPath);
// The host file of a loaded module; none for an unknown handle.
std::optional<std::string> HostPathOfModule(HMODULE module);

size_t LoadedModuleCount();

}  // namespace emu::win32
