// Tests of the driver against a hostile sensor: a booted kernel in virtual
// time with the verifier recording, the driver loaded through the rig, and
// helpers for the application side. Every test ends with the sensor removed,
// the driver unloaded and the kernel shut down, so a leaked pool block, IRP or
// thread, or an unanswered verifier report, fails it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/hostile_sensor.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"
#include "sensor_rig.h"

namespace reliability {

class HostileTest : public emu_test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  SensorRig& Rig() { return *rig_; }
  // A fresh hostile sensor with the usual layout, for a test to set up before
  // plugging it.
  std::shared_ptr<devices::HostileSensor> NewSensor(devices::SensorOptions options = {});
  // Installed, arrived and started; check Plugged::arrival.addDevice and
  // Plugged::arrival.start. A serial given again finds the device installed
  // (with its COM number) instead of taking a new number.
  Plugged& Plug(std::shared_ptr<devices::HostileSensor> sensor, std::string serial = {});
  emu::OpenResult Open(const Plugged& plugged);

  // The bus loses the device after `delay` (100-ns units) of virtual time,
  // whatever is going on then; Plug and Play hears of it only when the test
  // calls Rig().Unplug().
  void DisconnectAfter(Plugged& plugged, int64_t delay);

  // Pool blocks of the driver's tag in use right now.
  static size_t DriverBlocks();

 private:
  static VOID NTAPI DisconnectDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

  std::optional<SensorRig> rig_;
  KTIMER disconnectTimer_{};
  KDPC disconnectDpc_{};
  bool disconnectArmed_ = false;
};

}  // namespace reliability
