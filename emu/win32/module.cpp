// The module loader: libraries of the emulated system directory are shared
// objects in one host folder, loaded with the host's dynamic linker. The
// platform functions they call are the ones this process defines (executables
// that load libraries export their symbols).
#include "emu/win32/module.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "emu/win32/cfgmgr32.h"
#include "emu/win32/dialogs.h"
#include "emu/win32/local_heap.h"
#include "emu/win32/propsheet.h"
#include "emu/win32/resources.h"
#include "emu/win32/setupapi.h"
#include "emu/win32/version_info.h"

#ifndef ORV_SYSTEM32_HOST_DIR
// Emulates the platform's library loading on top of dlopen. A Windows name is reduced to a bare
// file name, matched without regard to case in one host folder, and loaded; the resulting record
// gives the handle, reference count and path that the other calls look up. The records and the
// configurable paths sit in a single Loader behind one mutex. That mutex is not recursive, so
// DllMain and the helpers that lock for themselves must be called without holding it.
#define ORV_SYSTEM32_HOST_DIR "system32"
#endif

namespace {

// The functions the system's libraries offer to the libraries loaded here.
// Naming them keeps their definitions in every program that can load a
// library, where the dynamic linker finds them.
__attribute__((used)) const void* const SystemExports[] = {
    reinterpret_cast<const void*>(&GetLastError),
    reinterpret_cast<const void*>(&SetLastError),
    reinterpret_cast<const void*>(&wsprintfA),
    reinterpret_cast<const void*>(&LocalAlloc),
    reinterpret_cast<const void*>(&LocalFree),
    reinterpret_cast<const void*>(&LocalSize),
    reinterpret_cast<const void*>(&LoadLibraryA),
    reinterpret_cast<const void*>(&FreeLibrary),
    reinterpret_cast<const void*>(&GetProcAddress),
    reinterpret_cast<const void*>(&GetModuleFileNameA),
    reinterpret_cast<const void*>(&GetModuleHandleA),
    reinterpret_cast<const void*>(&FindResourceA),
    reinterpret_cast<const void*>(&FindResourceExA),
    reinterpret_cast<const void*>(&LoadResource),
    reinterpret_cast<const void*>(&LockResource),
    reinterpret_cast<const void*>(&SizeofResource),
    reinterpret_cast<const void*>(&GetFileVersionInfoSizeA),
    reinterpret_cast<const void*>(&GetFileVersionInfoA),
    reinterpret_cast<const void*>(&VerQueryValueA),
    reinterpret_cast<const void*>(&CreatePropertySheetPageA),
    reinterpret_cast<const void*>(&DestroyPropertySheetPage),
    reinterpret_cast<const void*>(&CreateDialogParamA),
    reinterpret_cast<const void*>(&DestroyWindow),
    reinterpret_cast<const void*>(&SendMessageA),
    reinterpret_cast<const void*>(&GetDlgItem),
    reinterpret_cast<const void*>(&SetDlgItemTextA),
    reinterpret_cast<const void*>(&GetDlgItemTextA),
    reinterpret_cast<const void*>(&SetWindowTextA),
    reinterpret_cast<const void*>(&GetWindowTextA),
    reinterpret_cast<const void*>(&SetWindowLongA),
    reinterpret_cast<const void*>(&GetWindowLongA),
    reinterpret_cast<const void*>(&SetWindowLongPtrA),
    reinterpret_cast<const void*>(&GetWindowLongPtrA),
    reinterpret_cast<const void*>(&LoadCursorA),
    reinterpret_cast<const void*>(&SetCursor),
    reinterpret_cast<const void*>(&LoadIconA),
    reinterpret_cast<const void*>(&SetupDiCreateDeviceInfoList),
    reinterpret_cast<const void*>(&SetupDiGetClassDevsA),
    reinterpret_cast<const void*>(&SetupDiDestroyDeviceInfoList),
    reinterpret_cast<const void*>(&SetupDiEnumDeviceInfo),
    reinterpret_cast<const void*>(&SetupDiOpenDeviceInfoA),
    reinterpret_cast<const void*>(&SetupDiGetDeviceInstanceIdA),
    reinterpret_cast<const void*>(&SetupDiGetDeviceRegistryPropertyA),
    reinterpret_cast<const void*>(&SetupDiSetDeviceRegistryPropertyA),
    reinterpret_cast<const void*>(&CM_Get_Parent),
    reinterpret_cast<const void*>(&CM_Get_Child),
    reinterpret_cast<const void*>(&CM_Get_Device_IDA),
};

// Both the prefix stripped from names passed in and the directory put before names reported back,
// so the two directions agree.
const char SystemDirectoryName[] = "C:\\WINDOWS\\system32";
// Where the process image lies in its address space, as the loader places it.
const HMODULE ProcessImageHandle = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x01000000));

struct Module {
  // The address the dynamic linker loaded the library at, which makes it unique among the loaded
  // modules.
  HMODULE handle = nullptr;
  void* library = nullptr;
  // Identifies the library when it is loaded again: LoadLibraryA compares this path, not the
  // caller's spelling.
  std::string hostPath;
  std::string fileName;  // as the file is named in the system directory
  // Successful LoadLibraryA calls not yet matched by FreeLibrary; the library is unloaded when
  // this reaches 0.
  int references = 0;
};

struct Loader {
  std::mutex lock;
  std::vector<Module> modules;
  // Empty until set, which lets the environment or the built-in default decide.
  std::string hostDirectory;
  std::string processImage = "C:\\WINDOWS\\system32\\mmc.exe";
};

Loader& TheLoader() {
  static Loader loader;
  return loader;
}

// Folds only the letters A to Z; other bytes, accented letters among them, must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The file name a Windows name gives in the system directory; none for a path
// elsewhere or a name that could leave the directory.
std::optional<std::string> FileNameInSystemDirectory(std::string_view name) {
  std::string_view prefix = SystemDirectoryName;
  // The backslash test keeps a longer directory name that merely starts with the prefix from
  // matching. For "c:\windows\SYSTEM32\foo.dll" the prefix is 19 characters, name[19] is the
  // backslash, and "foo.dll" remains. A bare "foo.dll" passes through unchanged.
  if (name.size() > prefix.size() && EqualNoCase(name.substr(0, prefix.size()), prefix) &&
      name[prefix.size()] == '\\') {
    name.remove_prefix(prefix.size() + 1);
  }
  // Any separator or colon left over means another directory or drive, so "drivers\foo.sys" is
  // refused, as is the system directory's own path without a file.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != name.npos) {
    return std::nullopt;
  }
  return std::string(name);
}

// The result points into the vector, so it is valid only while the caller holds the lock: adding
// or erasing a module can move the records.
Module* FindModule(Loader& loader, HMODULE handle) {
  for (Module& m : loader.modules) {
    if (m.handle == handle) return &m;
  }
  return nullptr;
}

}  // namespace

namespace emu::win32 {

std::string SystemDirectory() { return SystemDirectoryName; }

std::string SystemDirectoryHostPath() {
  Loader& loader = TheLoader();
  std::lock_guard guard(loader.lock);
  // A path set by SetSystemDirectoryHostPath comes first, then the environment variable, then the
  // directory built in. This function takes the loader's lock, so a caller must not already hold
  // it.
  if (!loader.hostDirectory.empty()) return loader.hostDirectory;
  if (const char* fromEnvironment = std::getenv("ORV_SYSTEM32_DIR")) return fromEnvironment;
  return ORV_SYSTEM32_HOST_DIR;
}

void SetSystemDirectoryHostPath(std::string hostPath) {
  Loader& loader = TheLoader();
  std::lock_guard guard(loader.lock);
  // An empty path removes the override and brings back the environment or the default. Modules
  // already loaded keep the host path they were loaded from.
  loader.hostDirectory = std::move(hostPath);
}

void SetProcessImageName(std::string windowsPath) {
  Loader& loader = TheLoader();
  std::lock_guard guard(loader.lock);
  loader.processImage = std::move(windowsPath);
}

std::optional<std::string> HostPathForFile(std::string_view windowsPath) {
  auto fileName = FileNameInSystemDirectory(windowsPath);
  if (!fileName) return std::nullopt;
  // File names compare without regard to case, as on the platform.
  std::error_code error;
  // With the error code passed in, a folder that cannot be opened gives an empty range, and the
  // file counts as not found. The path returned carries the host's spelling, so "FOO.DLL" and
  // "foo.dll" lead to the same string and LoadLibraryA can compare paths exactly.
  for (const auto& entry : std::filesystem::directory_iterator(SystemDirectoryHostPath(), error)) {
    if (entry.is_regular_file(error) && EqualNoCase(entry.path().filename().string(), *fileName)) {
      return entry.path().string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> HostPathOfModule(HMODULE module) {
  Loader& loader = TheLoader();
  std::lock_guard guard(loader.lock);
  Module* m = FindModule(loader, module);
  // The process image has no record, so its handle gives nullopt as well.
  if (m == nullptr) return std::nullopt;
  return m->hostPath;
}

size_t LoadedModuleCount() {
  Loader& loader = TheLoader();
  std::lock_guard guard(loader.lock);
  // Counts libraries, not references: one library loaded twice counts once.
  return loader.modules.size();
}

}  // namespace emu::win32

EXTERN_C HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto hostPath = emu::win32::HostPathForFile(lpLibFileName);
  if (!hostPath) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Loader& loader = TheLoader();
  {
    std::lock_guard guard(loader.lock);
    for (Module& m : loader.modules) {
      if (m.hostPath == *hostPath) {
        // A repeated load only adds a reference; DllMain is not called again.
        ++m.references;
        return m.handle;
      }
    }
  }

  // RTLD_NOW resolves the imported functions here, so a missing one fails the load instead of a
  // later call. RTLD_LOCAL keeps this library's symbols from satisfying the imports of libraries
  // loaded after it.
  void* library = dlopen(hostPath->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror gives only text, so its wording has to tell a missing import from a file that is no
    // loadable library.
    const char* why = dlerror();
    // A function the library imports that this system does not offer.
    bool missingImport = why != nullptr && std::strstr(why, "undefined symbol") != nullptr;
    SetLastError(missingImport ? ERROR_PROC_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  link_map* map = nullptr;
  // The load address becomes the handle, and 0 cannot serve as one: a null handle means failure to
  // LoadLibraryA's callers and the process image to GetModuleFileNameA.
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_addr == 0) {
    dlclose(library);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  Module module;
  module.handle = reinterpret_cast<HMODULE>(map->l_addr);
  module.library = library;
  module.hostPath = *hostPath;
  module.fileName = std::filesystem::path(*hostPath).filename().string();
  module.references = 1;
  {
    std::lock_guard guard(loader.lock);
    // Recorded before DllMain runs, so the entry point can already use its own handle, for example
    // with GetModuleFileNameA.
    loader.modules.push_back(module);
  }

  // The entry point runs outside the loader's lock: it may call the loader.
  auto entry = reinterpret_cast<PDLL_MAIN>(dlsym(library, "DllMain"));
  // A library without a DllMain counts as started.
  if (entry != nullptr && !entry(module.handle, DLL_PROCESS_ATTACH, nullptr)) {
    // A library that refuses to start is told to detach and unloaded at once.
    entry(module.handle, DLL_PROCESS_DETACH, nullptr);
    {
      std::lock_guard guard(loader.lock);
      // Searches by handle again, because DllMain may have loaded or freed other libraries and
      // moved the records.
      std::erase_if(loader.modules, [&](const Module& m) { return m.handle == module.handle; });
    }
    dlclose(library);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return module.handle;
}

EXTERN_C BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  Loader& loader = TheLoader();
  void* library = nullptr;
  {
    std::lock_guard guard(loader.lock);
    Module* m = FindModule(loader, hLibModule);
    if (m == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // After two loads the first call goes from 2 to 1 and stops here; the second reaches 0 and
    // goes on to unload.
    if (--m->references > 0) return TRUE;
    library = m->library;
  }
  auto entry = reinterpret_cast<PDLL_MAIN>(dlsym(library, "DllMain"));
  // The lock is released but the record is still listed, so the library can look up its own handle
  // while it detaches.
  if (entry != nullptr) entry(hLibModule, DLL_PROCESS_DETACH, nullptr);
  // These calls come before dlclose, while the library's memory is still mapped. A later library
  // may be loaded at the same address and get the same handle, so nothing kept under it should
  // outlive the module.
  emu::win32::ForgetModuleResources(hLibModule);
  emu::win32::ForgetModuleIcons(hLibModule);
  {
    std::lock_guard guard(loader.lock);
    // Dropping the record before dlclose stops lookups from returning a handle whose memory is
    // gone.
    std::erase_if(loader.modules, [&](const Module& m) { return m.handle == hLibModule; });
  }
  dlclose(library);
  return TRUE;
}

EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  void* library = nullptr;
  {
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    Module* m = FindModule(loader, hModule);
    // Only libraries loaded through LoadLibraryA have a record; the process image's handle and
    // null both end here.
    if (m == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    library = m->library;
  }
  // Exports are found by name only: these libraries export no ordinals.
  if (lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
    // IS_INTRESOURCE marks a small number passed in place of a pointer, which dlsym would try to
    // read as a string's address.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* address = dlsym(library, lpProcName);
  if (address == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

EXTERN_C DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string name;
  {
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    if (hModule == nullptr || hModule == ProcessImageHandle) {
      name = loader.processImage;
    } else if (Module* m = FindModule(loader, hModule)) {
      // Uses the file's name as spelled in the host folder, not as the caller of LoadLibraryA
      // wrote it.
      name = std::string(SystemDirectoryName) + "\\" + m->fileName;
    } else {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  // Strictly less, to leave room for the terminator: a name of 10 characters needs nSize 11, and
  // the 10 returned leaves the terminator out.
  if (name.size() < nSize) {
    std::memcpy(lpFilename, name.c_str(), name.size() + 1);
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(name.size());
  }
  // A name that does not fit fills all nSize bytes with no terminator. Returning nSize, which a
  // complete copy never does, tells the caller it was cut.
  std::memcpy(lpFilename, name.data(), nSize);
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

EXTERN_C HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  // A null name means the program itself, whose fixed handle GetModuleFileNameA recognizes too.
  if (lpModuleName == nullptr) return ProcessImageHandle;
  auto fileName = FileNameInSystemDirectory(lpModuleName);
  Loader& loader = TheLoader();
  std::lock_guard guard(loader.lock);
  if (fileName) {
    for (const Module& m : loader.modules) {
      // A name without extension means the ".dll" one.
      if (EqualNoCase(m.fileName, *fileName) || EqualNoCase(m.fileName, *fileName + ".dll")) {
        // Adds no reference, so the handle is good only as long as a LoadLibraryA call still holds
        // the library.
        return m.handle;
      }
    }
  }
  // Also reached for a name outside the system directory, and for a library that is there but not
  // loaded: this call loads nothing.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
