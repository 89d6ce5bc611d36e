// The real path for driver tests: a booted machine with the UsbTivOrv driver
// loaded through its entry point, simulated sensors plugged into the emulated
// USB host (setup installs each on its first arrival, so the co-installer
// gives it its "PortName"), AddDevice and the Plug and Play start as the
// system makes them. At the end every sensor still there is removed, the
// driver unloaded (its leak checks run) and the kernel shut down.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/orv_sensor.h"
#include "emu/kernel/device_tree.h"
#include "emu/kernel/driver_loader.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/pnp_manager.h"
#include "emu/usb/bus_driver.h"
#include "kernel_test.h"
#include "port_record.h"

namespace emu_test {

// "COMX" as the driver's pool blocks carry it.
inline constexpr uint32_t kDriverPoolTag = 0x584D4F43;
inline constexpr char16_t kServiceName[] = u"UsbTivOrv";

struct SensorOptions {
  std::string serial = "ORV0000001";
  devices::SensorOptions device{};
  bool loopback = false;
  // Setup installs the device on its first arrival (the co-installer runs).
  bool install = true;
  // Runs after installation and before AddDevice, with the device's hardware
  // key path (kernel form): a test puts the device's settings there.
  std::function<void(const std::u16string& hardwareKey)> prepare;
  bool start = true;
};

struct PluggedSensor {
  std::shared_ptr<devices::OrvSensor> device;
  std::unique_ptr<emu::usb::UsbBusDevice> bus;
  emu::ArrivalOutcome arrival;
  std::string instanceId;
  bool removed = false;

  PDEVICE_OBJECT Pdo() const { return bus->Pdo(); }
  // The port device attached above the bus (null when there is none).
  PDEVICE_OBJECT PortDevice() const;
  PPORT_RECORD Port() const;
  std::u16string HardwareKey() const;
};

class MachineTest : public KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // SetUp loads the driver unless this returns false.
  virtual bool LoadAtSetUp() const { return true; }

  void LoadDriver();
  // A test that unloads before the end removes its sensors first.
  void UnloadDriver();
  emu::LoadedDriver& Driver() { return *driver_; }
  bool DriverLoaded() const { return driver_ != nullptr && driver_->Loaded(); }

  PluggedSensor& PlugSensor(const SensorOptions& options = {});
  // Orderly removal (query-remove, remove); returns the query's answer.
  NTSTATUS RemoveSensor(PluggedSensor& sensor);
  // The sensor leaves the bus: surprise removal, then removal.
  void UnplugSensor(PluggedSensor& sensor);
  // Forgets a sensor whose port device is gone, with its bus device.
  void DropSensor(PluggedSensor& sensor);

  // Opens the port by a name (e.g. u"\\DosDevices\\COM7" or u"\\Device\\TIV_USB0").
  emu::OpenResult OpenPort(std::u16string_view name, const emu::OpenOptions& options = {});

  std::vector<std::unique_ptr<PluggedSensor>>& Sensors() { return sensors_; }

  static std::u16string ServiceKey();

 private:
  std::unique_ptr<emu::LoadedDriver> driver_;
  std::vector<std::unique_ptr<PluggedSensor>> sensors_;
};

}  // namespace emu_test
