/*
 * Boots the emulated machine for a command and gives Plug and Play back the sensors recorded in
 * its registry. BootMachine has to construct the machine first: InstalledSensors then reads the
 * emulated registry through free functions, and RestoreInstalledDevices turns that list into
 * device nodes. The registry is the state they share, so nothing here passes the machine along.
 * NormalisePortName stands apart and works on text alone.
 */
#include "session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "emu/kernel/device_tree.h"
#include "emu/kernel/registry_store.h"
#include "emu/win32/setupapi.h"

namespace orv {
namespace {

constexpr char16_t kUsbEnum[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB";
constexpr char16_t kService[] = u"UsbTivOrv";

std::vector<std::u16string> Subkeys(const std::u16string& path) {
  std::vector<std::u16string> names;
  emu::RegKey key;
  // A key that cannot be opened counts as one without subkeys, so a machine that never had a USB
  // device yields an empty sensor list, not an error.
  if (emu::registry::OpenKey({}, path, &key) != emu::RegStatus::Ok) return names;
  std::u16string name;
  for (size_t index = 0; emu::registry::EnumerateSubkey(key, index, &name) == emu::RegStatus::Ok;
       ++index) {
    names.push_back(name);
  }
  return names;
}

std::string TextValue(const std::u16string& path, std::u16string_view name) {
  auto value = emu::registry::ReadValue(path, name);
  if (!value) return {};
  // Registry strings commonly include their terminating NUL in the data; left on, it would make
  // the Service comparison in InstalledSensors fail.
  std::u16string text = emu::registry::TextOf(value->data);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return emu::registry::Utf8(text);
}

}  // namespace

std::unique_ptr<emu::machine::Machine> BootMachine(const std::string& command, const StateLocation& state,
                                                   const SessionOptions& options) {
  emu::machine::MachineOptions machineOptions;
  machineOptions.clock = options.clock;
  // A missing file leaves registryFile unset, so a first run starts a new machine.
  if (!options.fresh && FileExists(state.path)) machineOptions.registryFile = state.path;
  if (!options.fresh && state.chosen && !FileExists(state.path)) {
    std::fprintf(stderr, "orv %s: no machine state at %s yet: starting a new machine there\n",
                 command.c_str(), state.path.c_str());
  }
  try {
    // Any standard exception, from construction or from restoring the sensors, ends in the null
    // result, which callers must check.
    auto machine = std::make_unique<emu::machine::Machine>(machineOptions);
    RestoreInstalledDevices(InstalledSensors());
    return machine;
  } catch (const std::exception& error) {
    std::fprintf(stderr,
                 "orv %s: %s\n"
                 "The machine state file is damaged. Move it away (or start with `orv demo`, which\n"
                 "sets up a new machine), or name another one with --state FILE.\n",
                 command.c_str(), error.what());
    return nullptr;
  }
}

std::vector<InstalledSensor> InstalledSensors() {
  std::vector<InstalledSensor> sensors;
  for (const std::u16string& device : Subkeys(kUsbEnum)) {
    std::u16string devicePath = std::u16string(kUsbEnum) + u"\\" + device;
    for (const std::u16string& instance : Subkeys(devicePath)) {
      std::u16string path = devicePath + u"\\" + instance;
      // Other USB devices are passed over; an instance without a Service value reads as empty text
      // and is skipped too.
      if (!emu::EqualNamesIgnoringCase(emu::registry::Utf16(TextValue(path, u"Service")),
                                                 kService)) {
        continue;
      }
      InstalledSensor sensor;
      sensor.instanceId = "USB\\" + emu::registry::Utf8(device) + "\\" + emu::registry::Utf8(instance);
      sensor.serial = emu::registry::Utf8(instance);
      sensor.description = TextValue(path, u"DeviceDesc");
      sensor.friendlyName = TextValue(path, u"FriendlyName");
      sensor.portName = TextValue(path + u"\\Device Parameters", u"PortName");
      sensors.push_back(std::move(sensor));
    }
  }
  return sensors;
}

void RestoreInstalledDevices(const std::vector<InstalledSensor>& sensors) {
  for (const InstalledSensor& sensor : sensors) {
    // Nodes already known stay untouched, so a repeated call adds nothing.
    if (emu::FindByInstanceId(sensor.instanceId)) continue;
    emu::DeviceNodeSpec plan;
    plan.instanceId = sensor.instanceId;
    plan.classGuid = GUID_DEVCLASS_PORTS;
    plan.className = "Ports";
    plan.deviceDesc = sensor.description;
    // Cuts off the serial: USB\X\S1 gives USB\X, and so the hardware IDs USB\X&REV_0100 and USB\X,
    // the more specific one first.
    std::string deviceId = sensor.instanceId.substr(0, sensor.instanceId.rfind('\\'));
    plan.hardwareIds = {deviceId + "&REV_0100", deviceId};
    plan.service = emu::registry::Utf8(kService);
    plan.present = false;
    emu::CreateDeviceNode(plan);
  }
}

std::string NormalisePortName(const std::string& text) {
  std::string name = text;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Room for one to three digits: com12 becomes COM12, while COM1000 has seven characters and is
  // refused.
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return {};
  if (!std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); })) return {};
  // Refuses COM0 and also COM03, so each port has just one accepted spelling.
  if (name[3] == '0') return {};
  return name;
}

}  // namespace orv
