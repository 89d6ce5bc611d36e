// orv plug and orv unplug: a sensor arrives at, or leaves, the machine of the
// running `orv serve`, which gives a plugged sensor its terminal and hangs up
// a pulled one's.
#include <cstdio>
#include <string>
#include <vector>

#include "control_channel.h"
#include "plug_requests.h"
#include "tool.h"

namespace orv {

const char kPlugHelp[] =
    "usage: orv plug [--model two-interface|single-interface] [--serial S]\n"
    "\n"
    "Plugs one more Tivane Orv sensor (with a loopback plug) into the machine of\n"
    "the running `orv serve` (of this user): setup installs it the first time and\n"
    "gives it a COM number, and the serve offers the port as a pseudo-terminal,\n"
    "lists it and links it as <runtime directory>/COM<n>, as for the sensors it\n"
    "started with. A sensor plugged again keeps its COM number: without --serial\n"
    "the sensor is the lowest numbered one (ORV0000001, ORV0000002, ...) not\n"
    "plugged in now, so the one pulled last among them comes back.\n"
    "\n"
    "  --model M    two-interface or single-interface (default: the serve's --model)\n"
    "  --serial S   the sensor's serial number: 1 to 32 letters and digits (upper\n"
    "               case is the same sensor as lower case)\n";

const char kUnplugHelp[] =
    "usage: orv unplug COM<n> [--surprise]\n"
    "\n"
    "Takes the sensor behind COM<n> out of the machine of the running `orv serve`.\n"
    "The serve lets the port go and the sensor is removed the orderly way (as\n"
    "\"safely remove hardware\" does); with --surprise it is pulled out while the\n"
    "port is open, as a person pulls a cable, and the driver ends what was under\n"
    "way. Either way the port's pseudo-terminal hangs up as a pulled USB serial\n"
    "adapter's does: a program reading it gets end of file, writes fail with EIO,\n"
    "the terminal and its link <runtime directory>/COM<n> go, and `orv ports` shows\n"
    "the sensor installed, not plugged in. `orv plug` brings it back at the same\n"
    "COM number and link.\n"
    "\n"
    "  --surprise   pull it out instead of removing it the orderly way\n";

// Checks the options in this process, then hands the same words to the serve, whose answer becomes
// the output and exit code. The state location stays unused because the sensor goes into the
// serve's machine; none is booted here.
int RunPlug(Args& args, const StateLocation&) {
  std::vector<std::string> options;
  while (!args.Done()) options.push_back(args.Take());
  std::string error;
  // The parsed result is used only as a check: a mistake ends as a usage error before the control
  // socket is touched.
  if (!ParsePlugOptions(options, &error)) return UsageError(args, error);
  std::vector<std::string> request{"plug"};
  // The words go on as typed, not as parsed, so a model that was not given is still absent when
  // the serve reads the request.
  request.insert(request.end(), options.begin(), options.end());
  ControlAnswer answer = AskServe(request);
  if (!answer.ok) return Failure(args.Command(), answer.message);
  std::printf("%s\n", answer.message.c_str());
  return kExitOk;
}

// Works as RunPlug does, except that the request is rebuilt from the parsed words instead of being
// copied from the command line.
int RunUnplug(Args& args, const StateLocation&) {
  std::vector<std::string> words;
  while (!args.Done()) words.push_back(args.Take());
  std::string error;
  auto parsed = ParseUnplugWords(words, &error);
  if (!parsed) return UsageError(args, error);
  // The request has a fixed order, port first and then the flag: COM2 with the surprise flag set
  // becomes "unplug", "COM2", "--surprise".
  std::vector<std::string> request{"unplug", parsed->port};
  if (parsed->surprise) request.push_back("--surprise");
  ControlAnswer answer = AskServe(request);
  // The message holds the reason on failure and the text to print on success, so ok must be tested
  // first.
  if (!answer.ok) return Failure(args.Command(), answer.message);
  std::printf("%s\n", answer.message.c_str());
  return kExitOk;
}

}  // namespace orv
