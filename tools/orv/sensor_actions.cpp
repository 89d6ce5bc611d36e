/*
 * Turns command-line words into a list of actions and then performs that list on a sensor.
 * ParseSensorActions builds the whole list before anything is done and gives up at the first word
 * it can't use, so a mistake late in the request leaves the sensor untouched. ApplySensorActions
 * works through the list in order and keeps the line levels in the caller's HeldLines. A ring
 * outlasts that call: the caller has to finish it with EndRing.
 */
#include "sensor_actions.h"

#include <cstdlib>

namespace orv {


namespace {

// Only these exact lower-case words count; the empty result leaves the error text to the caller,
// who knows the option's name.
std::optional<bool> OnOff(const std::string& value) {
  if (value == "on") return true;
  if (value == "off") return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<SensorAction>> ParseSensorActions(const std::vector<std::string>& options,
                                                            std::string* error) {
  using Kind = SensorAction::Kind;
  std::vector<SensorAction> actions;
  if (options.empty()) {
    *error = "say what the sensor is to do (e.g. --dsr on); see `orv sensor --help`";
    return std::nullopt;
  }
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& option = options[i];
    // Takes the next word and moves the loop's own index past it, so that word isn't read as an
    // option too. It is taken whatever it looks like: in "--dsr --ring" the value is "--ring",
    // which is then refused as neither on nor off.
    auto value = [&](const char* what) -> std::optional<std::string> {
      if (i + 1 >= options.size()) {
        *error = option + " needs " + what;
        return std::nullopt;
      }
      return options[++i];
    };
    if (option == "--dsr" || option == "--dcd" || option == "--loopback") {
      auto text = value("on or off");
      if (!text) return std::nullopt;
      auto on = OnOff(*text);
      if (!on) {
        *error = option + " takes on or off, not '" + *text + "'";
        return std::nullopt;
      }
      actions.push_back({.kind = option == "--dsr" ? Kind::Dsr : option == "--dcd" ? Kind::Dcd : Kind::Loopback,
                         .on = *on});
    } else if (option == "--ring") {
      actions.push_back({.kind = Kind::Ring});
    } else if (option == "--break") {
      actions.push_back({.kind = Kind::Break});
    } else if (option == "--line-error") {
      auto text = value("framing, parity or overrun");
      if (!text) return std::nullopt;
      if (*text != "framing" && *text != "parity" && *text != "overrun") {
        *error = "--line-error is framing, parity or overrun, not '" + *text + "'";
        return std::nullopt;
      }
      actions.push_back({.kind = Kind::LineError, .text = *text});
    } else if (option == "--send") {
      auto text = value("the text to send");
      if (!text) return std::nullopt;
      if (text->empty()) {
        *error = "--send needs at least one byte";
        return std::nullopt;
      }
      actions.push_back({.kind = Kind::Send, .text = *text});
    } else if (option == "--stall") {
      auto text = value("bulk-in, bulk-out or interrupt");
      if (!text) return std::nullopt;
      // 0 stands for a word that isn't recognised and is refused just below, so no Stall action
      // carries it.
      uint8_t endpoint = *text == "bulk-in"    ? devices::kBulkInEndpoint
                         : *text == "bulk-out" ? devices::kBulkOutEndpoint
                         : *text == "interrupt" ? devices::kNotifyEndpoint
                                                : 0;
      if (endpoint == 0) {
        *error = "--stall is bulk-in, bulk-out or interrupt, not '" + *text + "'";
        return std::nullopt;
      }
      actions.push_back({.kind = Kind::Stall, .endpoint = endpoint});
    } else if (option == "--slow") {
      auto text = value("a number of milliseconds");
      if (!text) return std::nullopt;
      char* end = nullptr;
      // After "250" end points at the closing NUL; after "250ms" it points at the m and the value
      // is refused. Empty text also leaves end at a NUL, hence its own test. A number too big for
      // long comes back as the type's limit and fails the range check.
      long ms = std::strtol(text->c_str(), &end, 10);
      if (text->empty() || *end != '\0' || ms < 0 || ms > 60000) {
        *error = "--slow takes milliseconds from 0 to 60000, not '" + *text + "'";
        return std::nullopt;
      }
      actions.push_back({.kind = Kind::Slow, .slow = std::chrono::milliseconds(ms)});
    } else {
      *error = "unknown option '" + option + "' (see `orv sensor --help`)";
      return std::nullopt;
    }
  }
  return actions;
}

namespace {

// The three lines are sent together from the held levels, so changing one repeats the other two as
// they were.
void Report(emu::machine::Sensor& sensor, const HeldLines& lines) {
  emu::machine::SerialState state;
  state.dsr = lines.dsr;
  state.dcd = lines.dcd;
  state.ring = lines.ring;
  sensor.SetSerialState(state);
}

}  // namespace

// The held lines carry over from one request to the next, so pass the same HeldLines for the same
// sensor each time. The text joins the steps with commas: "--dsr on --ring" returns "DSR on,
// ring".
std::string ApplySensorActions(emu::machine::Sensor& sensor, HeldLines& lines, const std::vector<SensorAction>& actions,
                               bool* ringStarted) {
  using Kind = SensorAction::Kind;
  std::string done;
  auto say = [&](const std::string& what) { done += (done.empty() ? "" : ", ") + what; };
  *ringStarted = false;
  for (const SensorAction& action : actions) {
    switch (action.kind) {
      case Kind::Dsr:
      case Kind::Dcd:
        (action.kind == Kind::Dsr ? lines.dsr : lines.dcd) = action.on;
        Report(sensor, lines);
        say(std::string(action.kind == Kind::Dsr ? "DSR " : "DCD ") + (action.on ? "on" : "off"));
        break;
      case Kind::Ring:
        // The level stays up in the held lines, so a later --dsr in the same request still reports
        // the ring as on.
        lines.ring = true;
        Report(sensor, lines);
        *ringStarted = true;
        say("ring");
        break;
      case Kind::Break:
        sensor.SignalBreak();
        say("break");
        break;
      case Kind::LineError:
        // The parser lets through just these three words, so exactly one of the flags is true.
        sensor.SignalLineErrors(action.text == "framing", action.text == "parity", action.text == "overrun");
        say(action.text + " error");
        break;
      case Kind::Send:
        sensor.InjectReceived(std::string_view(action.text));
        say("sent " + std::to_string(action.text.size()) + " bytes");
        break;
      case Kind::Stall:
        sensor.StallEndpoint(action.endpoint);
        say(action.endpoint == devices::kBulkInEndpoint    ? "bulk IN stalled"
            : action.endpoint == devices::kBulkOutEndpoint ? "bulk OUT stalled"
                                                           : "interrupt IN stalled");
        break;
      case Kind::Slow:
        // Zero is not passed on as a delay: it ends the slowing set by an earlier request.
        if (action.slow.count() == 0) {
          sensor.RestoreClassRequests();
          say("class requests answered promptly");
        } else {
          sensor.SlowClassRequests(action.slow);
          say("class requests answered after " + std::to_string(action.slow.count()) + " ms");
        }
        break;
      case Kind::Loopback:
        sensor.Device().SetLoopback(action.on);
        say(std::string("loopback ") + (action.on ? "on" : "off"));
        break;
    }
  }
  return done;
}

// DSR and DCD are sent as they are held now, so a change made to them during the pulse is kept.
void EndRing(emu::machine::Sensor& sensor, HeldLines& lines) {
  lines.ring = false;
  Report(sensor, lines);
}

}  // namespace orv
