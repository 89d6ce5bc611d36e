// orv ports: the COM ports of the installed sensors, and which of them a
// running `orv serve` offers as pseudo-terminals right now.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "control_channel.h"
#include "json_text.h"
#include "served_ports.h"
#include "session.h"

namespace orv {

const char kPortsHelp[] =
    "usage: orv ports [--json]\n"
    "\n"
    "Lists the COM ports of the sensors installed on the machine: port name,\n"
    "sensor serial number, friendly name, and whether a running `orv serve` offers\n"
    "it now, with its pseudo-terminal and who has it open. While a serve of this\n"
    "user runs on the same state file, the list is the serve's live machine (what\n"
    "is plugged in and served this moment); otherwise it is read from the state\n"
    "file.\n"
    "\n"
    "  --json   the list as one JSON object: {\"stateFile\", \"live\", \"ports\": [{\"port\",\n"
    "           \"serial\", \"name\", \"state\" (\"served\" or \"installed\"), \"terminal\",\n"
    "           \"link\", \"network\", \"user\" (\"terminal\", \"network\" or \"none\"),\n"
    "           \"pid\"}]}; absent values are null\n";

namespace {

// One line of the list, filled either from the serve's answer or from the state file. An empty
// string or a pid of 0 stands for an absent value and becomes null in the JSON form, except for
// serial and state, which are always written as strings.
struct PortRow {
  std::string port, serial, name, state, terminal, link, network, user;
  int pid = 0;
};

// Makes two spellings of one state file compare equal, such as a relative and an absolute path.
// The weak form also accepts a path whose last parts do not exist yet; if resolving fails, the
// path is compared as given.
std::string Canonical(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ignored);
  return canonical.empty() ? path : canonical.string();
}

// The running serve's own machine, when it runs on this state file.
bool LiveRows(const StateLocation& state, std::vector<PortRow>* rows, int* pid) {
  ControlAnswer answer = AskServe({"ports"});
  if (!answer.ok) return false;
  auto words = DecodeWords(answer.message);
  // The answer is the state path, the serve's pid, then seven words for each port, so two ports
  // make 2 + 2 * 7 = 16 words. Any other count is refused before a row is added, which keeps rows
  // empty for StoredRows to fill.
  if (!words || words->size() < 2 || (words->size() - 2) % 7 != 0) return false;
  // A serve on another state file has a different machine, so its answer is dropped and the caller
  // falls back to the stored list.
  if (Canonical((*words)[0]) != Canonical(state.path)) return false;
  *pid = std::atoi((*words)[1].c_str());
  for (size_t i = 2; i < words->size(); i += 7) {
    const auto* w = &(*words)[i];
    // The link is not among the seven words, hence the gap before w[5]. It is worked out below
    // from this process's runtime directory, the same one the control socket was found in.
    PortRow row{w[0], w[1], w[2], w[3], w[4], "", w[5], w[6], 0};
    if (row.state == "served") {
      row.link = RuntimeDirectory() + "/" + row.port;
      row.pid = *pid;
    }
    rows->push_back(row);
  }
  return true;
}

// Boots the machine from its state file just to list the installed sensors, then marks those that
// appear in the list of served ports. Returns false only when the machine does not boot.
bool StoredRows(const std::string& command, const StateLocation& state, std::vector<PortRow>* rows) {
  auto machine = BootMachine(command, state, {});
  if (machine == nullptr) return false;
  // Taken before Shutdown, while the machine is up; the loops below work on this copy.
  std::vector<InstalledSensor> sensors = InstalledSensors();
  machine->Shutdown();
  std::vector<ServedPort> served = ReadServedPorts();
  for (const InstalledSensor& sensor : sensors) {
    PortRow row{sensor.portName, sensor.serial, sensor.friendlyName, "installed", "", "", "", "none", 0};
    for (const ServedPort& port : served) {
      // Both serial and port name must agree, since another machine state can give the same sensor
      // a different COM number.
      if (port.serial == sensor.serial && port.portName == sensor.portName) {
        row.state = "served";
        row.terminal = port.terminal;
        row.link = RuntimeDirectory() + "/" + port.portName;
        row.network = port.network;
        row.pid = port.pid;
        // The list of served ports is not asked who has the terminal open, so the user is left
        // unknown (null in JSON) rather than "none".
        row.user = "";
      }
    }
    rows->push_back(row);
  }
  // A serve with another state file has ports this machine does not know.
  for (const ServedPort& port : served) {
    bool known = false;
    for (const InstalledSensor& sensor : sensors) known |= port.serial == sensor.serial;
    if (!known) {
      // The name stays empty because this machine has no record of the sensor; the table in
      // RunPorts reads an empty name as "another machine state".
      rows->push_back({port.portName, port.serial, "", "served", port.terminal,
                       RuntimeDirectory() + "/" + port.portName, port.network, "", port.pid});
    }
  }
  return true;
}

}  // namespace

int RunPorts(Args& args, const StateLocation& state) {
  bool json = false;
  while (!args.Done()) {
    std::string item = args.Take();
    if (item != "--json") return UsageError(args, "unknown argument '" + item + "'");
    json = true;
  }
  std::vector<PortRow> rows;
  int servePid = 0;
  bool live = LiveRows(state, &rows, &servePid);
  // StoredRows runs only when the live list was not to be had, so rows never mixes the two
  // sources.
  if (!live && !StoredRows(args.Command(), state, &rows)) return kExitFailed;

  // Comes before the test for an empty list, so a script gets a valid object with an empty "ports"
  // array instead of the sentence for people.
  if (json) {
    std::string out = "{\"stateFile\":" + JsonString(state.path) + ",\"live\":" + JsonBool(live) + ",\"ports\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const PortRow& row = rows[i];
      out += std::string(i == 0 ? "" : ",") + "{\"port\":" + JsonStringOrNull(row.port) +
             ",\"serial\":" + JsonString(row.serial) + ",\"name\":" + JsonStringOrNull(row.name) +
             ",\"state\":" + JsonString(row.state) + ",\"terminal\":" + JsonStringOrNull(row.terminal) +
             ",\"link\":" + JsonStringOrNull(row.link) + ",\"network\":" + JsonStringOrNull(row.network) +
             ",\"user\":" + JsonStringOrNull(row.user) + ",\"pid\":" + (row.pid ? std::to_string(row.pid) : "null") +
             "}";
    }
    std::printf("%s]}\n", out.c_str());
    return kExitOk;
  }
  if (rows.empty()) {
    std::printf("no sensor is installed on this machine (%s) yet: run `orv demo` or `orv serve`\n",
                state.path.c_str());
    return kExitOk;
  }
  std::printf("%-6s %-12s %-32s %s\n", "PORT", "SERIAL", "NAME", "STATE");
  for (const PortRow& row : rows) {
    // The text for a port that is not served; a served one replaces it with its terminal, network
    // address and pid.
    std::string status = "installed, not plugged in";
    if (row.state == "served") {
      status = "served at " + row.terminal + (row.network.empty() ? "" : " and " + row.network) +
               " (orv serve, pid " + std::to_string(row.pid) + (row.name.empty() ? ", another machine state" : "") +
               ")";
      // Any other user value, "none" or unknown, adds nothing to the status.
      if (row.user == "terminal") status += ", open by a program on the terminal";
      if (row.user == "network") status += ", a network client is connected";
    }
    std::printf("%-6s %-12s %-32s %s\n", row.port.empty() ? "-" : row.port.c_str(), row.serial.c_str(),
                row.name.c_str(), status.c_str());
  }
  return kExitOk;
}

}  // namespace orv
