// The package check of the Windows build: the setup information file must
// name only sections that exist and copy only files that are listed and in
// the package, for every platform it serves. Built for the build machine.
//
//   orv_check_inf FILE.inf PACKAGE_DIR PLATFORM...
#include <cstdio>
#include <string>
#include <vector>

#include "emu/win32/inf_file.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: orv_check_inf FILE.inf PACKAGE_DIR PLATFORM...\n");
    return 2;
  }
  std::string error;
  std::optional<emu::inf::File> file = emu::inf::File::Load(argv[1], &error);
  if (!file) {
    std::fprintf(stderr, "%s: error: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::vector<std::string> platforms(argv + 3, argv + argc);
  std::vector<std::string> findings = emu::inf::Check(*file, argv[2], platforms);
  for (const std::string& finding : findings) std::fprintf(stderr, "%s: error: %s\n", argv[1], finding.c_str());
  if (!findings.empty()) return 1;
  std::printf("%s: every section named exists and every file copied is in %s\n", argv[1], argv[2]);
  return 0;
}
