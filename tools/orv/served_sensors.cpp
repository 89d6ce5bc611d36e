#include "served_sensors.h"

#include <unistd.h>

#include <cstdio>
#include <set>

#include "session.h"
#include "tool.h"

namespace orv {
namespace {

std::string Status(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
  return text;
}

}  // namespace

ServedSensors::~ServedSensors() { UnplugAll(); }

ServedPort ServedSensors::Listed(const Served& served, const std::string& portName) {
  return {portName, served.bridge->TerminalPath(), served.serial, static_cast<int>(getpid()),
          served.bridge->NetworkAddress()};
}

void ServedSensors::Publish() {
  std::vector<ServedPort> ports;
  for (const auto& [name, served] : served_) ports.push_back(Listed(served, name));
  PublishServedPorts(ports);
}

// The bridges wait in the machine while it changes, so that it can settle.
void ServedSensors::PauseBridges() {
  for (auto& [name, served] : served_) served.bridge->Pause();
}

void ServedSensors::ResumeBridges() {
  for (auto& [name, served] : served_) served.bridge->Resume();
}

// The lowest numbered serial not plugged now: a sensor pulled earlier (in
// this run or an earlier one) comes back, and setup gives it its number again.
std::string ServedSensors::ChooseSerial() const {
  std::set<std::string> plugged;
  for (const auto& [name, served] : served_) plugged.insert(served.serial);
  for (int number = 1;; ++number) {
    std::string serial = NumberedSerial(number);
    if (plugged.count(serial) == 0) return serial;
  }
}

ControlAnswer ServedSensors::Plug(const PlugRequest& request) {
  std::string serial = request.serial.empty() ? ChooseSerial() : request.serial;
  for (const auto& [name, served] : served_) {
    if (served.serial == serial) return {false, "sensor " + serial + " is plugged in already, as " + name};
  }
  if (served_.size() >= size_t(kMostSensors)) {
    return {false, "nine sensors are plugged in, the most the driver serves; unplug one first"};
  }
  emu::machine::SensorSpec plan;
  plan.model = request.model.value_or(model_);
  plan.serial = serial;
  // A session may run for days: the sensor keeps no record of what it was
  // sent, and its wire log only a little (the file gets all of it).
  plan.receivedRecordLimit = 0;
  plan.wireRetention = 64 * 1024;

  PauseBridges();
  emu::machine::Sensor& sensor = machine_.Plug(plan);
  std::string portName = sensor.PortName();
  wireLog_.Follow(portName.empty() ? sensor.InstanceId() : portName, sensor);
  std::string error;
  auto bridge = std::make_unique<PortBridge>(portName, serial);
  if (!NT_SUCCESS(sensor.StartStatus()) || portName.empty()) {
    error = "sensor " + serial + " did not start (status " + Status(sensor.StartStatus()) + ")";
  } else if (auto taken = networkPorts_.find(portName); network_ && taken != networkPorts_.end()) {
    bridge->PreferNetworkPort(taken->second);
  }
  if (error.empty() && bridge->Open(&error) && (!network_ || bridge->OfferOnNetwork(&error))) {
    bridge->Start();
  } else {
    // Not offered: it goes again, so that what is plugged is what is served.
    bridge.reset();
    if (!NT_SUCCESS(machine_.Unplug(sensor, emu::machine::Removal::Orderly))) {
      machine_.Unplug(sensor, emu::machine::Removal::Surprise);
    }
    wireLog_.Unfollow(sensor);
    ResumeBridges();
    return {false, error};
  }
  ResumeBridges();

  Served& served = served_[portName];
  served.sensor = &sensor;
  served.serial = serial;
  served.bridge = std::move(bridge);
  if (network_) networkPorts_[portName] = served.bridge->NetworkPort();
  Publish();
  std::string also = PrivateToUs(RuntimeDirectory(), false) ? ", also " + RuntimeDirectory() + "/" + portName : "";
  std::string said = portName + " (sensor " + serial + ") is " + served.bridge->TerminalPath() + also;
  std::printf("%s\n", said.c_str());
  if (network_) std::printf("%s is also %s\n", portName.c_str(), served.bridge->NetworkAddress().c_str());
  std::fflush(stdout);
  return {true, said};
}

ControlAnswer ServedSensors::Unplug(const UnplugRequest& request) {
  auto it = served_.find(request.port);
  if (it == served_.end()) return {false, request.port + " is not served here"};
  Served& served = it->second;
  const char* how = request.surprise ? "pulled out (surprise removal)" : "unplugged (orderly removal)";
  PauseBridges();
  NTSTATUS status;
  if (request.surprise) {
    // The sensor is gone while the port is open, as when someone pulls it:
    // the driver ends what is outstanding, and the removal finishes when the
    // bridge closes the port.
    status = machine_.Unplug(*served.sensor, emu::machine::Removal::Surprise);
  } else {
    // An orderly removal is refused while a program has the port open: the
    // serve lets it go first, and takes it again if the removal is refused.
    served.bridge->Detach();
    status = machine_.Unplug(*served.sensor, emu::machine::Removal::Orderly);
    if (!NT_SUCCESS(status)) {
      std::string error;
      bool back = served.bridge->Reattach(&error);
      ResumeBridges();
      return {false, "the orderly removal of " + request.port + " was refused (" + Status(status) + ")" +
                         (back ? std::string() : "; and the port could not be opened again: " + error)};
    }
  }
  ServedPort listed = Listed(served, request.port);
  served.bridge->Stop();
  ResumeBridges();
  wireLog_.Unfollow(*served.sensor);
  UnlinkServedPort(listed);
  std::string serial = served.serial;
  served_.erase(it);
  Publish();
  std::string said = request.port + " (sensor " + serial + ") " + how + "; its terminal " + listed.terminal +
                     " hung up";
  if (!NT_SUCCESS(status)) said += " (the removal answered " + Status(status) + ")";
  std::printf("%s\n", said.c_str());
  std::fflush(stdout);
  return {true, said};
}

ControlAnswer ServedSensors::DriveSensor(const std::vector<std::string>& words) {
  if (words.size() < 2) return {false, "say which port"};
  auto it = served_.find(words[1]);
  if (it == served_.end()) return {false, words[1] + " is not served here"};
  std::string error;
  auto actions = ParseSensorActions({words.begin() + 2, words.end()}, &error);
  if (!actions) return {false, error};
  bool ringStarted = false;
  std::string done = ApplySensorActions(*it->second.sensor, it->second.lines, *actions, &ringStarted);
  if (ringStarted) it->second.ringEnds = std::chrono::steady_clock::now() + kRingPulse;
  std::printf("%s: the sensor: %s\n", words[1].c_str(), done.c_str());
  return {true, done};
}

// Every sensor the machine has installed, as fields of seven words each
// after the state file's path and the serve's process: port, serial,
// friendly name, "served" or "installed", terminal, network address, who
// uses it.
ControlAnswer ServedSensors::Ports() {
  std::vector<std::string> words{statePath_, std::to_string(getpid())};
  std::set<std::string> told;
  auto add = [&](const std::string& port, const std::string& serial, const std::string& friendly) {
    auto it = served_.find(port);
    bool served = it != served_.end() && it->second.serial == serial;
    words.insert(words.end(), {port, serial, friendly, served ? "served" : "installed",
                               served ? it->second.bridge->TerminalPath() : "",
                               served ? it->second.bridge->NetworkAddress() : "",
                               served ? it->second.bridge->User() : "none"});
    if (served) told.insert(port);
  };
  for (const InstalledSensor& sensor : InstalledSensors()) add(sensor.portName, sensor.serial, sensor.friendlyName);
  for (const auto& [name, served] : served_) {
    if (told.count(name) == 0) add(name, served.serial, "");
  }
  return {true, EncodeWords(words)};
}

ControlAnswer ServedSensors::Handle(const std::vector<std::string>& words) {
  const std::string& what = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  std::string error;
  if (what == "sensor") return DriveSensor(words);
  if (what == "ports") return Ports();
  if (what == "plug") {
    auto request = ParsePlugOptions(rest, &error);
    if (!request) return {false, error};
    return Plug(*request);
  }
  if (what == "unplug") {
    auto request = ParseUnplugWords(rest, &error);
    if (!request) return {false, error};
    return Unplug(*request);
  }
  return {false, "this serve does not know the request '" + what + "'"};
}

void ServedSensors::Tick() {
  auto now = std::chrono::steady_clock::now();
  for (auto& [name, served] : served_) {
    if (served.ringEnds && now >= *served.ringEnds) {
      EndRing(*served.sensor, served.lines);
      served.ringEnds.reset();
    }
    for (const std::string& message : served.bridge->TakeMessages()) std::printf("%s\n", message.c_str());
  }
}

bool ServedSensors::UnplugAll() {
  if (served_.empty()) return true;
  std::vector<ServedPort> listed;
  for (const auto& [name, served] : served_) listed.push_back(Listed(served, name));
  WithdrawServedPorts(listed);
  // Every bridge ends first: a bridge thread at work keeps the machine from
  // settling after each removal.
  for (auto& [name, served] : served_) {
    served.bridge->Stop();
    std::printf("%s: %llu bytes to the port, %llu from it\n", name.c_str(),
                static_cast<unsigned long long>(served.bridge->BytesToPort()),
                static_cast<unsigned long long>(served.bridge->BytesFromPort()));
  }
  bool ok = true;
  for (auto& [name, served] : served_) {
    NTSTATUS status = machine_.Unplug(*served.sensor, emu::machine::Removal::Orderly);
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "orv serve: the orderly removal of %s was refused (0x%08lX)\n",
                   served.sensor->InstanceId().c_str(), static_cast<unsigned long>(static_cast<ULONG>(status)));
      ok = false;
    }
    wireLog_.Unfollow(*served.sensor);
  }
  served_.clear();
  return ok;
}

}  // namespace orv
