// orv sensor: drives the sensor's side of a port that a running `orv serve`
// offers: its modem lines, breaks and line errors, bytes from the device,
// stalls, slow answers and the loopback plug.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "control_channel.h"
#include "sensor_actions.h"
#include "session.h"

namespace orv {

namespace {
constexpr size_t kLargestFile = 1 << 20;
}  // namespace

const char kSensorFullHelp[] =
    "usage: orv sensor COM<n> OPTION...\n"
    "\n"
    "Drives the sensor behind COM<n> of the running `orv serve` (of this user):\n"
    "what a program on the port then sees is what a real sensor would cause.\n"
    "Every option is checked before any is done, so a request with a mistake\n"
    "changes nothing.\n"
    "\n" ORV_SENSOR_OPTIONS_HELP;

int RunSensor(Args& args, const StateLocation&) {
  if (args.Done()) return UsageError(args, "say which port, e.g. `orv sensor COM1 --dsr on`");
  std::string port = NormalisePortName(args.Take());
  if (port.empty()) return UsageError(args, "write the port as COM1, COM2, ...");
  std::vector<std::string> options;
  while (!args.Done()) {
    std::string item = args.Take();
    if (item == "--send-file") {
      if (args.Done()) return UsageError(args, "--send-file needs a file name");
      std::string path = args.Take();
      std::ifstream in(path, std::ios::binary);
      if (!in) return Failure(args.Command(), "cannot read " + path);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() > kLargestFile) return UsageError(args, path + " is larger than 1 MiB");
      if (bytes.empty()) return UsageError(args, path + " is empty");
      // The file is read here, by the user who asks; serve gets its bytes.
      options.push_back("--send");
      options.push_back(bytes);
    } else {
      options.push_back(item);
    }
  }
  std::string error;
  if (!ParseSensorActions(options, &error)) return UsageError(args, error);
  std::vector<std::string> request{"sensor", port};
  request.insert(request.end(), options.begin(), options.end());
  ControlAnswer answer = AskServe(request);
  if (!answer.ok) return Failure(args.Command(), answer.message);
  std::printf("%s: %s\n", port.c_str(), answer.message.c_str());
  return kExitOk;
}

}  // namespace orv
