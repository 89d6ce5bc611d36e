// orv registry: the machine's registry as the registry editor would export it.
#include <cstdio>

#include "emu/kernel/reg_file.h"
#include "emu/kernel/registry_store.h"
#include "session.h"

namespace orv {

const char kRegistryHelp[] =
    "usage: orv registry [--fresh]\n"
    "\n"
    "Prints the machine's registry (what the state file holds, after the machine\n"
    "booted from it) as .reg text in the registry editor's \"Version 5.00\" form:\n"
    "the driver's service key with its settings and port bitmap, the installed\n"
    "sensors with their \"PortName\" and friendly name, the COM port database.\n"
    "\n"
    "  --fresh   the registry of a newly set-up machine, ignoring the state file\n";

int RunRegistry(Args& args, const StateLocation& state) {
  SessionOptions options;
  while (!args.Done()) {
    std::string item = args.Take();
    if (item == "--fresh") {
      options.fresh = true;
    } else {
      return UsageError(args, "unknown argument '" + item + "'");
    }
  }
  // A missing state file is no error: the note goes to stderr, so stdout still holds nothing but
  // registry text and can be redirected to a file. With --fresh the file does not matter and the
  // note is left out.
  if (!options.fresh && !FileExists(state.path)) {
    std::fprintf(stderr, "orv registry: no machine state at %s yet (run `orv demo` first); "
                 "this is the registry of a new machine\n", state.path.c_str());
  }
  auto machine = BootMachine(args.Command(), state, options);
  if (machine == nullptr) return kExitFailed;
  // The text is made while the machine is up; from here on only this copy is used.
  std::string text = emu::registry::Utf8(emu::FormatRegistryText());
  // The file form ends lines with CR LF; a terminal wants LF.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Every CR is dropped, not only one before an LF.
    if (c != '\r') out.push_back(c);
  }
  // Written by length, so a percent sign or a zero byte in the registry text has no special
  // effect.
  std::fwrite(out.data(), 1, out.size(), stdout);
  machine->Shutdown();
  return kExitOk;
}

}  // namespace orv
