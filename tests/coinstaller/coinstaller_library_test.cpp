// The co-installer library as a file: what it exports and what it imports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "emu/win32/device_install.h"

namespace {

// Runs nm on the library's dynamic symbol table and keeps the first field of each line, since the
// posix format puts the name first: "OrvCoInstaller T ..." gives "OrvCoInstaller". Error output is
// dropped and the exit status is not looked at, so an nm that fails looks like a library without
// symbols.
std::set<std::string> DynamicSymbols(const std::string& path, const char* which) {
  std::set<std::string> names;
  std::string command = "nm -D " + std::string(which) + " --format=posix '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    name = name.substr(0, name.find(' '));
    name = name.substr(0, name.find('@'));  // strip a version: memchr@GLIBC_2.2.5
    if (!name.empty()) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(CoInstallerLibrary, ExportsOnlyItsEntryPoint) {
  std::string path = emu::DefaultCoInstallerPath();
  std::set<std::string> exports = DynamicSymbols(path, "--defined-only");
  EXPECT_EQ(exports, std::set<std::string>{"OrvCoInstaller"});

  // RTLD_NOW resolves the undefined functions at load, so a missing import fails here and not at
  // its first call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "OrvCoInstaller"), nullptr);
  for (const char* internal : {"ClaimPortName", "ReleasePortName", "SetFriendlyName", "ParseSignedDecimal"}) {
    EXPECT_EQ(dlsym(library, internal), nullptr) << internal;
  }
  dlclose(library);
}

// It calls the platform's setup API, registry API and port database and nothing
// else of the platform; the C runtime and the toolchain's own hooks aside.
TEST(CoInstallerLibrary, ImportsOnlySetupRegistryAndPortDatabaseFunctions) {
  const std::set<std::string> platform = {
      "ComDBOpen", "ComDBClose", "ComDBClaimNextFreePort", "ComDBReleasePort",
      "SetupDiCreateDevRegKeyA", "SetupDiOpenDevRegKey", "SetupDiGetDeviceRegistryPropertyA",
      "SetupDiSetDeviceRegistryPropertyA", "RegOpenKeyExA", "RegSetValueExA", "RegQueryValueExA",
      "RegDeleteValueA", "RegCloseKey",
      "GetLastError", "wsprintfA"};
  const std::set<std::string> runtime = {"memchr", "memcmp", "memcpy", "memset", "strlen"};
  std::set<std::string> imports = DynamicSymbols(emu::DefaultCoInstallerPath(), "--undefined-only");
  ASSERT_FALSE(imports.empty());
  for (const std::string& name : imports) {
    bool toolchain = name.rfind("__", 0) == 0 || name.rfind("_ITM_", 0) == 0;
    EXPECT_TRUE(platform.count(name) || runtime.count(name) || toolchain) << "imports " << name;
  }
  for (const char* needed : {"ComDBOpen", "SetupDiCreateDevRegKeyA", "RegSetValueExA"}) {
    EXPECT_TRUE(imports.count(needed)) << needed;
  }
}

}  // namespace
