// orv: runs the emulated Windows machine with the UsbTivOrv driver and its
// Tivane Orv sensors, for people: a demonstration, live COM ports as Linux
// pseudo-terminals, the property page, the registry and the port list.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"

namespace orv {

// The table is built on the first call and lives until the program ends, so references and
// pointers into it stay valid. Its order is the order in which the usage text lists the commands.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"demo", "install the driver, plug a sensor, move data through its COM port, unplug it", kDemoHelp,
       RunDemo},
      {"serve", "live COM ports as pseudo-terminals for Linux serial programs", kServeHelp, RunServe},
      {"ports", "the COM ports with their sensors, names and state", kPortsHelp, RunPorts},
      {"sensor", "drive a served port's sensor: modem lines, errors, bytes, stalls", kSensorFullHelp, RunSensor},
      {"plug", "plug one more sensor into the running serve", kPlugHelp, RunPlug},
      {"unplug", "take a served port's sensor out (orderly, or pulled by surprise)", kUnplugHelp, RunUnplug},
      {"props", "the \"Biometric\" property page of a sensor, as text and as a PNG", kPropsHelp, RunProps},
      {"registry", "the machine's registry as .reg text", kRegistryHelp, RunRegistry},
  };
  return commands;
}

namespace {

// The stream decides the exit code: help that was asked for goes to stdout and counts as success,
// while stderr means the command line was wrong.
int Usage(FILE* out) {
  std::fputs(
      "usage: orv [--state FILE] <command> [options]\n"
      "\n"
      "Runs an emulated Windows machine with the UsbTivOrv driver, which makes each\n"
      "Tivane Orv biometric sensor a serial port COM<n>.\n"
      "\n"
      "commands:\n",
      out);
  // Names are padded to nine columns; a longer one would push its summary out of line.
  for (const Command& command : Commands()) std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
  std::fprintf(out,
               "\n"
               "options:\n"
               "  --state FILE  the machine's registry between runs, as a .reg file\n"
               "                (default: %s)\n"
               "  --help        this text; `orv <command> --help` tells about one command\n"
               "\n"
               "Start with `orv demo`.\n",
               DefaultStatePath().c_str());
  return out == stdout ? kExitOk : kExitUsage;
}

// Compares whole names, case included, and returns a pointer into the static table, or null when
// nothing matches.
const Command* Find(const std::string& name) {
  for (const Command& command : Commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The bare word counts too, so an argument that is exactly "help" brings up the help text even
// where it was meant as an option's value, as in `orv plug --serial help`.
bool IsHelp(const std::string& text) { return text == "--help" || text == "-h" || text == "help"; }

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  using namespace orv;
  std::vector<std::string> rest(argv + 1, argv + argc);
  // The flag stays false unless --state names a file below.
  StateLocation state{DefaultStatePath(), false};
  std::string commandName;
  std::vector<std::string> commandArgs;
  // --state may come before or after the command; everything else belongs to it.
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& item = rest[i];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (item == "--state" || item.rfind("--state=", 0) == 0) {
      std::string value;
      if (item == "--state") {
        // A following word that starts with -- is taken as a sign that the file name was
        // forgotten: `orv --state --help` is an error, not a file called "--help".
        if (i + 1 >= rest.size() || rest[i + 1].empty() || rest[i + 1].rfind("--", 0) == 0) {
          std::fputs("orv: --state needs a file name (one that starts with -- is written --state=--name) "
                     "(see: orv --help)\n",
                     stderr);
          return kExitUsage;
        }
        // Stepping past the value keeps it from being read as the command name.
        value = rest[++i];
      } else {
        // Eight is the length of "--state=", so "--state=a.reg" gives "a.reg" and a bare
        // "--state=" gives an empty value, refused below.
        value = item.substr(8);
      }
      if (value.empty()) {
        std::fputs("orv: --state needs a file name (see: orv --help)\n", stderr);
        return kExitUsage;
      }
      // When --state is repeated, the last one wins.
      state = {value, true};
    } else if (commandName.empty()) {
      if (IsHelp(item)) return Usage(stdout);
      if (item.rfind("-", 0) == 0) {
        std::fprintf(stderr, "orv: unknown option '%s'\n\n", item.c_str());
        return Usage(stderr);
      }
      commandName = item;
    } else {
      commandArgs.push_back(item);
    }
  }
  if (commandName.empty()) return Usage(stderr);
  const Command* command = Find(commandName);
  if (command == nullptr) {
    std::fprintf(stderr, "orv: there is no command '%s'\n\n", commandName.c_str());
    return Usage(stderr);
  }
  // Help is looked for in all the arguments before the command runs, so asking for it never starts
  // the command.
  for (const std::string& item : commandArgs) {
    if (IsHelp(item)) {
      std::fputs(command->help, stdout);
      return kExitOk;
    }
  }
  Args args(commandName, commandArgs);
  return command->run(args, state);
}
