/*
 * Gives each test a fresh kernel with the driver loaded through a rig, and the calls to plug, open
 * and pull a sensor. SetUp starts the kernel before the rig and TearDown ends them in reverse, so
 * the driver unloads while the kernel still runs.
 */
#include "hostile_fixture.h"

#include "emu/kernel/pool.h"

namespace reliability {

void HostileTest::SetUp() {
  KernelTest::SetUp();
  // A driver stuck waiting for something that never comes is named as a hang
  // well before the test's own time limit.
  emu::SetHangTimeLimit(60LL * 10000000);
  rig_.emplace();
  ASSERT_TRUE(rig_->DriverLoaded());
}

void HostileTest::TearDown() {
  // The DPC holds a raw pointer to a bus the rig owns. Cancelling stops a pending timer but not a
  // DPC already queued, so that one runs out before the rig goes.
  if (disconnectArmed_) {
    KeCancelTimer(&disconnectTimer_);
    emu::WaitForIdle();
  }
  rig_.reset();
  KernelTest::TearDown();
}

std::shared_ptr<devices::HostileSensor> HostileTest::NewSensor(devices::SensorOptions options) {
  return std::make_shared<devices::HostileSensor>(std::move(options));
}

Plugged& HostileTest::Plug(std::shared_ptr<devices::HostileSensor> sensor, std::string serial) {
  PlugOptions options;
  options.install = true;
  options.serial = std::move(serial);
  Plugged* plugged = rig_->Plug(std::move(sensor), options);
  EXPECT_NE(plugged, nullptr);
  return *plugged;
}

emu::OpenResult HostileTest::Open(const Plugged& plugged) {
  std::u16string name = SensorRig::DeviceName(plugged);
  if (name.empty()) return {};
  emu::OpenResult result = emu::OpenDevice(name);
  emu::WaitForIdle();
  return result;
}

VOID NTAPI HostileTest::DisconnectDpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<emu::usb::UsbBusDevice*>(context)->Unplug();
}

// One timer serves the whole fixture: a second call is sound only once the first has expired,
// since initialising a queued timer corrupts the timer list.
void HostileTest::DisconnectAfter(Plugged& plugged, int64_t delay) {
  KeInitializeTimer(&disconnectTimer_);
  KeInitializeDpc(&disconnectDpc_, DisconnectDpc, plugged.bus.get());
  LARGE_INTEGER due;
  // Negative means relative to now: a delay of 30000 fires 3 ms from here.
  due.QuadPart = -delay;
  KeSetTimer(&disconnectTimer_, due, &disconnectDpc_);
  disconnectArmed_ = true;
}

size_t HostileTest::DriverBlocks() { return emu::PoolBlocksInUse(kDriverPoolTag); }

}  // namespace reliability
