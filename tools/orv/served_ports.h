// The list a running `orv serve` keeps of its ports, so that people and other
// commands find the pseudo-terminal of COM<n>: one line per port in
// <runtime directory>/ports, and a symbolic link <runtime directory>/COM<n>
// to the terminal.
#pragma once
#include <string>
#include <vector>

namespace orv {

struct ServedPort {
  std::string portName;  // COM3
  std::string terminal;  // /dev/pts/7
  std::string serial;    // the sensor's serial number
  int pid = 0;           // the serve process
  std::string network;   // rfc2217://127.0.0.1:<port>, empty when not offered
};

// The ports of serve processes that still run; lines of ended ones are skipped.
std::vector<ServedPort> ReadServedPorts();
// Lists this process's ports as these (replacing lines of its own and of
// ended processes) and links each of them.
bool PublishServedPorts(const std::vector<ServedPort>& ports);
// Takes the link of one port away (only while it still leads to its terminal).
void UnlinkServedPort(const ServedPort& port);
// Takes this process's ports and links away again.
void WithdrawServedPorts(const std::vector<ServedPort>& ports);
// The directory exists, is this user's and nobody else may enter it; with
// `complain`, says on stderr when it is not.
bool PrivateToUs(const std::string& directory, bool complain);

}  // namespace orv
