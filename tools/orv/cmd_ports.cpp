// orv ports: the COM ports of the installed sensors, and which of them a
// running `orv serve` offers as pseudo-terminals right now.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "served_ports.h"
#include "session.h"

namespace orv {

const char kPortsHelp[] =
    "usage: orv ports\n"
    "\n"
    "Lists the COM ports of the sensors installed on the machine (from its state\n"
    "file): port name, sensor serial number, friendly name, and whether a running\n"
    "`orv serve` offers it now, with its pseudo-terminal.\n";

int RunPorts(Args& args, const StateLocation& state) {
  if (!args.Done()) return UsageError(args, "unknown argument '" + args.Peek() + "'");
  auto machine = BootMachine(args.Command(), state, {});
  if (machine == nullptr) return kExitFailed;
  std::vector<InstalledSensor> sensors = InstalledSensors();
  machine->Shutdown();

  std::vector<ServedPort> served = ReadServedPorts();
  if (sensors.empty() && served.empty()) {
    std::printf("no sensor is installed on this machine (%s) yet: run `orv demo` or `orv serve`\n",
                state.path.c_str());
    return kExitOk;
  }
  std::printf("%-6s %-12s %-32s %s\n", "PORT", "SERIAL", "NAME", "STATE");
  for (const InstalledSensor& sensor : sensors) {
    std::string status = "installed, not plugged in";
    for (const ServedPort& port : served) {
      if (port.serial == sensor.serial && port.portName == sensor.portName) {
        status = "served at " + port.terminal + (port.network.empty() ? "" : " and " + port.network) +
                 " (orv serve, pid " + std::to_string(port.pid) + ")";
      }
    }
    std::printf("%-6s %-12s %-32s %s\n", sensor.portName.empty() ? "-" : sensor.portName.c_str(),
                sensor.serial.c_str(), sensor.friendlyName.c_str(), status.c_str());
  }
  // A serve with another state file has ports this machine does not know.
  for (const ServedPort& port : served) {
    bool known = false;
    for (const InstalledSensor& sensor : sensors) known |= port.serial == sensor.serial;
    if (!known) {
      std::printf("%-6s %-12s %-32s served at %s (orv serve, pid %d, another machine state)\n",
                  port.portName.c_str(), port.serial.c_str(), "", port.terminal.c_str(), port.pid);
    }
  }
  return kExitOk;
}

}  // namespace orv
