// The sensors a running `orv serve` has plugged into its machine, each with
// the bridge that offers its COM port as a pseudo-terminal, and the requests
// that change them while it runs: plug a sensor, pull one (orderly or by
// surprise), drive one's side of the line, list them.
//
// Everything here runs on the serve's main thread (the machine's own), one
// request at a time; the bridges run on threads of their own.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_channel.h"
#include "emu/machine/machine.h"
#include "plug_requests.h"
#include "port_bridge.h"
#include "sensor_actions.h"
#include "served_ports.h"
#include "wire_log_file.h"

namespace orv {

// The driver makes at most nine port devices.
inline constexpr int kMostSensors = 9;

class ServedSensors {
 public:
  ServedSensors(emu::machine::Machine& machine, WireLogFile& wireLog, emu::machine::SensorModel model, bool network,
                std::string statePath)
      : machine_(machine), wireLog_(wireLog), model_(model), network_(network), statePath_(std::move(statePath)) {}
  ~ServedSensors();

  // Plugs a sensor and offers its port; what went wrong otherwise, with
  // nothing of it left plugged.
  ControlAnswer Plug(const PlugRequest& request);
  // Answers one request of the control channel.
  ControlAnswer Handle(const std::vector<std::string>& words);
  // What the serve does between requests: ring pulses that end, the
  // bridges' messages printed.
  void Tick();
  // Stops every bridge and unplugs every sensor in order; false when a
  // removal was refused.
  bool UnplugAll();
  size_t Count() const { return served_.size(); }

 private:
  struct Served {
    emu::machine::Sensor* sensor = nullptr;
    std::unique_ptr<PortBridge> bridge;
    std::string serial;
    HeldLines lines;
    std::optional<std::chrono::steady_clock::time_point> ringEnds;
  };

  ControlAnswer Unplug(const UnplugRequest& request);
  ControlAnswer DriveSensor(const std::vector<std::string>& words);
  ControlAnswer Ports();
  std::string ChooseSerial() const;
  void PauseBridges();
  void ResumeBridges();
  void Publish();
  static ServedPort Listed(const Served& served, const std::string& portName);

  emu::machine::Machine& machine_;
  WireLogFile& wireLog_;
  emu::machine::SensorModel model_;
  bool network_;
  std::string statePath_;
  std::map<std::string, Served> served_;      // by port name: what is plugged now
  std::map<std::string, int> networkPorts_;  // by port name: the TCP port it was last offered on
};

}  // namespace orv
