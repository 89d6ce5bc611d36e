// A machine for one run of a command: booted from the state file, with the
// sensors that earlier runs installed known to Plug and Play again, so a sensor
// plugged now keeps the COM number setup gave it before.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "tool.h"

namespace orv {

// A sensor that setup installed on this machine, as the registry remembers it.
struct InstalledSensor {
  std::string instanceId;
  std::string serial;  // the last part of the instance ID
  std::string description;
  std::string friendlyName;
  std::string portName;  // "PortName" of its hardware key; empty when it has none
};

struct SessionOptions {
  emu::machine::Clock clock = emu::machine::Clock::Virtual;
  bool fresh = false;  // ignore the state file: a newly set-up machine
};

// Null (after saying why on stderr) when the state file cannot be loaded.
std::unique_ptr<emu::machine::Machine> BootMachine(const std::string& command, const StateLocation& state,
                                                   const SessionOptions& options);

// Every installed Tivane Orv sensor, in instance-ID order.
std::vector<InstalledSensor> InstalledSensors();
// Gives Plug and Play back a (not present) node for every installed sensor it
// does not know, as a rebooted system finds them in its registry.
void RestoreInstalledDevices(const std::vector<InstalledSensor>& sensors);
// "COM3" -> "COM3" (any case, with or without the \\.\ prefix); empty when it
// is no COM port name.
std::string NormalisePortName(const std::string& text);

}  // namespace orv
