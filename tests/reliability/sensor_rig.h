// A machine for reliability runs, without a test framework so the fuzz
// targets share it: the UsbTivOrv driver loaded through its entry point and
// any simulated USB function plugged under it, started and taken away the way
// Plug and Play does. The kernel must be booted by the caller; the rig's
// destructor removes what is still plugged and unloads the driver, so the
// shutdown that follows runs every leak check on a quiet machine.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "emu/kernel/driver_loader.h"
#include "emu/kernel/pnp_manager.h"
#include "emu/usb/bus_driver.h"
#include "emu/usb/device_model.h"
#include "port_record.h"

namespace reliability {

// "COMX" as the driver's pool blocks carry it.
inline constexpr uint32_t kDriverPoolTag = 0x584D4F43;

struct PlugOptions {
  // Empty: a serial of its own for every sensor the rig plugs.
  std::string serial;
  // Setup installs the device first (the co-installer gives it its PortName).
  bool install = false;
  bool start = true;
};

struct Plugged {
  std::shared_ptr<emu::usb::DeviceModel> device;
  std::unique_ptr<emu::usb::UsbBusDevice> bus;
  emu::ArrivalOutcome arrival;
  bool gone = false;  // removed: its port device no longer exists

  PDEVICE_OBJECT Pdo() const { return bus->Pdo(); }
  // The port device attached above the bus; null when there is none.
  PDEVICE_OBJECT PortDevice() const;
  PPORT_RECORD Port() const;
};

class SensorRig {
 public:
  SensorRig();
  ~SensorRig();
  SensorRig(const SensorRig&) = delete;
  SensorRig& operator=(const SensorRig&) = delete;

  bool DriverLoaded() const { return driver_ != nullptr && driver_->Loaded(); }
  NTSTATUS EntryStatus() const { return entryStatus_; }
  PDRIVER_OBJECT Driver() const { return driver_ ? driver_->Object() : nullptr; }

  // Arrival (AddDevice) and, with options.start, the start; the outcome is in
  // the returned record. Null when the driver is not loaded.
  Plugged* Plug(std::shared_ptr<emu::usb::DeviceModel> device, const PlugOptions& options = {});
  // Query-remove and remove; returns the query's answer.
  NTSTATUS Remove(Plugged& sensor);
  // The device leaves the bus: everything outstanding fails, then Plug and
  // Play sends the surprise removal and the removal.
  void Unplug(Plugged& sensor);
  // Every port removed, then the driver unloaded (its leak checks run).
  void Unload();

  // The port's name in the object namespace, for opening it.
  static std::u16string DeviceName(const Plugged& sensor);

 private:
  std::unique_ptr<emu::LoadedDriver> driver_;
  NTSTATUS entryStatus_ = STATUS_SUCCESS;
  std::vector<std::unique_ptr<Plugged>> sensors_;
  int plugs_ = 0;
};

}  // namespace reliability
