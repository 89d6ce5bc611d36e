// What `orv sensor COM<n> ...` asks of a plugged sensor's side of the line:
// read from the request's words (all of them checked before any is done, so
// a bad request changes nothing), then done through the sensor's controls.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/machine/machine.h"

namespace orv {

struct SensorAction {
  enum class Kind { Dsr, Dcd, Ring, Break, LineError, Send, Stall, Slow, Loopback };
  Kind kind;
  bool on = false;               // Dsr, Dcd, Loopback
  std::string text;              // Send: the bytes; LineError: framing|parity|overrun
  uint8_t endpoint = 0;          // Stall
  std::chrono::milliseconds slow{0};  // Slow (0: prompt again)
};

// The options after the port name. Empty optional, with what is wrong in
// *error, when any of them is not understood.
std::optional<std::vector<SensorAction>> ParseSensorActions(const std::vector<std::string>& options,
                                                            std::string* error);

// The lines the serve holds for one sensor, which --dsr and --dcd change one
// at a time.
struct HeldLines {
  bool dsr = false;
  bool dcd = false;
  bool ring = false;
};

// Does them in order; says what was done. A ring is a pulse: the line goes
// up now (*ringStarted), and the caller takes it down with EndRing a little
// later.
std::string ApplySensorActions(emu::machine::Sensor& sensor, HeldLines& lines, const std::vector<SensorAction>& actions,
                               bool* ringStarted);

void EndRing(emu::machine::Sensor& sensor, HeldLines& lines);

// How long a ring pulse lasts.
inline constexpr std::chrono::milliseconds kRingPulse{500};

// The options, for the help texts of `orv sensor` and of serve's request.
#define ORV_SENSOR_OPTIONS_HELP \
    "  --dsr on|off             the sensor's DSR line\n" \
    "  --dcd on|off             the sensor's DCD (carrier) line\n" \
    "  --ring                   a ring: RI up for half a second\n" \
    "  --break                  the sensor reports a break on its line\n" \
    "  --line-error framing|parity|overrun\n" \
    "                           the sensor reports that error once\n" \
    "  --send TEXT              the sensor sends TEXT to the host (as if it had\n" \
    "                           arrived on its line)\n" \
    "  --send-file FILE         the same with the bytes of FILE (at most 1 MiB)\n" \
    "  --stall bulk-in|bulk-out|interrupt\n" \
    "                           that endpoint stalls until the host resets it\n" \
    "  --slow MS                the sensor answers class requests after MS\n" \
    "                           milliseconds (past 1000 the driver gives up on\n" \
    "                           them); 0 answers promptly again\n" \
    "  --loopback on|off        whether what the host sends comes back\n"

}  // namespace orv
