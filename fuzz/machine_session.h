// One fresh machine per fuzz input: the kernel booted in virtual time with the
// verifier's default handler (the first report aborts, so libFuzzer sees it as
// a crash), the driver loaded, and a hostile sensor plugged. At the end every
// sensor is removed, the driver unloaded and the kernel shut down, so a leak
// of pool, IRPs, threads or handles is a report too.
#pragma once
#include <dlfcn.h>

#include <memory>
#include <optional>
#include <string>

#include "devices/hostile_sensor.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"
#include "sensor_rig.h"

namespace fuzz {

class MachineSession {
 public:
  static constexpr size_t kNonPagedPoolBytes = size_t(16) << 20;

  MachineSession() {
    emu::SetVerifierHandler(nullptr);
    // A wait that never ends is a finding: name it after two minutes of
    // virtual time instead of the default hour, which takes long to run out.
    emu::SetHangTimeLimit(120LL * 10000000);
  }

  // Setup loads and unloads the co-installer for every installation. The
  // fuzzer counts coverage in every instrumented library, so the library must
  // stay mapped between runs: one reference held for the process's lifetime.
  static void KeepCoInstallerLoaded() {
    static void* held = dlopen(ORV_FUZZ_COINSTALLER_PATH, RTLD_NOW | RTLD_NODELETE);
    (void)held;
  }
  ~MachineSession() {
    rig_.reset();
  }

  reliability::SensorRig& Rig() { return *rig_; }
  devices::HostileSensor& Sensor() { return *sensor_; }

  // Plugs the hostile sensor (already set up by the caller) and starts it.
  reliability::Plugged* PlugAndStart() {
    reliability::PlugOptions options;
    // Setup's installation gives the port its COM number, as on a real machine.
    options.install = true;
    plugged_ = rig_->Plug(sensor_, options);
    return plugged_;
  }
  reliability::Plugged* Plugged() { return plugged_; }

  // Opens the started port; a closed file when it could not be opened.
  emu::DeviceFile Open() {
    if (plugged_ == nullptr || plugged_->Port() == nullptr) return {};
    auto result = emu::OpenDevice(reliability::SensorRig::DeviceName(*plugged_));
    emu::WaitForIdle();
    return std::move(result.file);
  }

 private:
  bool held_ = (KeepCoInstallerLoaded(), true);
  emu::KernelSession kernel_;
  // A machine with a small non-paged pool, set before the driver loads: a
  // request for more than a port could ever use (a SET_QUEUE_SIZE of
  // 224 MB) fails at once, as on a machine without that much, instead of
  // taking that much of the host and holding it in the address sanitizer's
  // quarantine; and its failure path is what gets explored.
  bool smallPool_ = (emu::SetPoolLimits(kNonPagedPoolBytes, emu::kDefaultPagedPoolBytes), true);
  std::optional<reliability::SensorRig> rig_{std::in_place};
  std::shared_ptr<devices::HostileSensor> sensor_ = std::make_shared<devices::HostileSensor>();
  reliability::Plugged* plugged_ = nullptr;
};

}  // namespace fuzz
