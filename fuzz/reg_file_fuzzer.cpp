// The .reg loader on any bytes: a file either loads or names its bad line, and
// whatever loaded can be saved and loaded again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "emu/kernel/machine.h"
#include "emu/kernel/reg_file.h"

namespace {

// The registry goes back to its boot state when the input is done, so the
// input frees what it allocated (libFuzzer reruns an input that did not, and
// then looks for leaks).
struct RegistryReset {
  RegistryReset() { emu::ResetRegistry(); }
  ~RegistryReset() { emu::ResetRegistry(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static emu::KernelSession kernel;
  RegistryReset reset;

  auto error = emu::LoadRegistryText(std::span<const uint8_t>(data, size));
  if (error) {
    (void)error->ToString();
    return 0;
  }
  std::vector<uint8_t> saved = emu::EncodeRegFile(emu::FormatRegistryText());
  emu::ResetRegistry();
  if (auto again = emu::LoadRegistryText(saved)) {
    std::fprintf(stderr, "a saved registry does not load again: %s\n", again->ToString().c_str());
    std::abort();
  }
  return 0;
}
