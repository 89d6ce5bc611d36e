// What `orv plug` and `orv unplug` ask of a running serve, read from the
// request's words: checked whole before anything is done, by the command (to
// tell a person at once) and again by the serve (which does it).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "emu/machine/machine.h"

namespace orv {

struct PlugRequest {
  std::optional<emu::machine::SensorModel> model;  // the serve's own when not given
  std::string serial;                               // chosen by the serve when empty
};

// The options after `plug`. Empty optional, with what is wrong in *error.
std::optional<PlugRequest> ParsePlugOptions(const std::vector<std::string>& options, std::string* error);

struct UnplugRequest {
  std::string port;  // COM<n>
  bool surprise = false;
};

// The words after `unplug`: the port, then its options.
std::optional<UnplugRequest> ParseUnplugWords(const std::vector<std::string>& words, std::string* error);

// "two-interface" / "single-interface"; empty optional for anything else.
std::optional<emu::machine::SensorModel> ModelNamed(const std::string& name);
const char* ModelName(emu::machine::SensorModel model);

// A sensor's serial number as the serve numbers those it plugs itself.
std::string NumberedSerial(int number);

}  // namespace orv
