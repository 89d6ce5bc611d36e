/*
 * Turns command words into plug and unplug requests and converts between sensor models and their
 * names. Both parsers stop at the first bad word, put a message for people in *error and return an
 * empty optional, so a caller never gets a half-read request.
 */
#include "plug_requests.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "session.h"

namespace orv {

namespace {
// Long enough for any serial number a sensor reports; it becomes the last
// part of the device's instance ID, so only letters and digits.
constexpr size_t kLongestSerial = 32;
}  // namespace

std::optional<emu::machine::SensorModel> ModelNamed(const std::string& name) {
  if (name == "two-interface") return emu::machine::SensorModel::OrvTwoInterface;
  if (name == "single-interface") return emu::machine::SensorModel::OrvSingleInterface;
  return std::nullopt;
}

// Any value other than OrvSingleInterface gives "two-interface".
const char* ModelName(emu::machine::SensorModel model) {
  return model == emu::machine::SensorModel::OrvSingleInterface ? "single-interface" : "two-interface";
}

// Pads to seven digits, so 7 gives "ORV0000007". Even the longest int needs 15 bytes with its
// terminator, which fits the buffer.
std::string NumberedSerial(int number) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "ORV%07d", number);
  return serial;
}

std::optional<PlugRequest> ParsePlugOptions(const std::vector<std::string>& options, std::string* error) {
  PlugRequest request;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& option = options[i];
    if (option != "--model" && option != "--serial") {
      *error = "unknown argument '" + option + "'";
      return std::nullopt;
    }
    if (i + 1 >= options.size()) {
      *error = option + (option == "--model" ? " needs two-interface or single-interface" : " needs a serial number");
      return std::nullopt;
    }
    // The next word is the value whatever it looks like; in `--serial --model` the serial is
    // "--model", which the check below refuses for its dashes. A repeated option replaces the
    // earlier value.
    const std::string& value = options[++i];
    if (option == "--model") {
      request.model = ModelNamed(value);
      if (!request.model) {
        *error = "--model is two-interface or single-interface, not '" + value + "'";
        return std::nullopt;
      }
    } else {
      // Taking unsigned char matters: isalnum is undefined for negative values other than EOF.
      if (value.empty() || value.size() > kLongestSerial ||
          !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isalnum(c); })) {
        *error = "--serial takes 1 to 32 letters and digits, not '" + value + "'";
        return std::nullopt;
      }
      // Setup knows a device by its instance ID, in which case does not count.
      request.serial = value;
      // "ab12" is stored as "AB12", so serials that differ only in case become the same text.
      std::transform(request.serial.begin(), request.serial.end(), request.serial.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
  }
  return request;
}

std::optional<UnplugRequest> ParseUnplugWords(const std::vector<std::string>& words, std::string* error) {
  if (words.empty()) {
    *error = "say which port, e.g. `orv unplug COM1`";
    return std::nullopt;
  }
  UnplugRequest request;
  request.port = NormalisePortName(words[0]);
  if (request.port.empty()) {
    *error = "write the port as COM1, COM2, ..., not '" + words[0] + "'";
    return std::nullopt;
  }
  // Repeating --surprise changes nothing.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "--surprise") {
      *error = "unknown argument '" + words[i] + "'";
      return std::nullopt;
    }
    request.surprise = true;
  }
  return request;
}

}  // namespace orv
