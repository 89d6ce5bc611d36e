/*
 * Builds a machine with the driver loaded and sensors plugged in, each kept in a list that owns
 * its simulated device and bus device. Plugging runs arrival, optional installation and start in
 * that order, and records the outcomes in the sensor. Teardown goes backwards: port devices are
 * removed, the bus devices destroyed, the driver unloaded and then the kernel shut down.
 */
#include "machine_fixture.h"

#include "driver/lifecycle/lifecycle.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/registry_store.h"
#include "emu/kernel/scheduler.h"
#include "emu/win32/device_install.h"
#include "emu/win32/setupapi.h"

namespace emu_test {

PDEVICE_OBJECT PluggedSensor::PortDevice() const {
  PDEVICE_OBJECT top = IoGetAttachedDevice(bus->Pdo());
  // With nothing attached, the top of the stack is the bus's own device object, which is no port.
  return top == bus->Pdo() ? nullptr : top;
}

PPORT_RECORD PluggedSensor::Port() const {
  PDEVICE_OBJECT device = PortDevice();
  return device == nullptr ? nullptr : static_cast<PPORT_RECORD>(device->DeviceExtension);
}

std::u16string PluggedSensor::HardwareKey() const {
  return emu::registry::Utf16(emu::HardwareKeyPath(instanceId));
}

std::u16string MachineTest::ServiceKey() { return emu::ServiceKeyPathOf(kServiceName); }

namespace {

// The bus device goes with the sensor: its node must not keep the object.
void Untie(PluggedSensor& sensor) {
  if (auto node = emu::FindByPhysicalDeviceObject(sensor.Pdo())) {
    emu::SetPhysicalDeviceObject(node->devInst, nullptr);
  }
}

}  // namespace

void MachineTest::SetUp() {
  KernelTest::SetUp();
  if (LoadAtSetUp()) LoadDriver();
}

void MachineTest::TearDown() {
  for (auto& sensor : sensors_) {
    // Skips sensors already removed and those that have no port device on their stack, for
    // instance after a failed AddDevice.
    if (!sensor->removed && sensor->PortDevice() != nullptr) {
      // Whatever state the test left: the device goes as at a removal.
      emu::SendPnpRequest(sensor->Pdo(), IRP_MN_REMOVE_DEVICE);
      emu::WaitForIdle();
    }
    Untie(*sensor);
  }
  // Destroys the bus devices while the driver is still loaded, after every node has let go of its
  // device object.
  sensors_.clear();
  emu::WaitForIdle();
  if (driver_ != nullptr) UnloadDriver();
  KernelTest::TearDown();
}

void MachineTest::LoadDriver() {
  driver_ = std::make_unique<emu::LoadedDriver>(kServiceName, DriverEntry, kDriverPoolTag);
}

void MachineTest::UnloadDriver() {
  if (driver_ != nullptr) driver_->Unload();
  driver_.reset();
}

PluggedSensor& MachineTest::PlugSensor(const SensorOptions& options) {
  auto sensor = std::make_unique<PluggedSensor>();
  sensor->device = std::make_shared<devices::OrvSensor>(options.device);
  sensor->device->SetLoopback(options.loopback);
  emu::usb::BusDeviceOptions bus;
  bus.deviceId = "USB\\VID_7E1A&PID_0C01";
  bus.instanceId = options.serial;
  sensor->bus = std::make_unique<emu::usb::UsbBusDevice>(sensor->device, bus);
  sensor->instanceId = emu::UsbDeviceInstanceId(0x7E1A, 0x0C01, options.serial);

  emu::ArrivalOptions arrival;
  arrival.node.instanceId = sensor->instanceId;
  arrival.node.classGuid = GUID_DEVCLASS_PORTS;
  arrival.node.className = "Ports";
  arrival.node.deviceDesc = "Tivane Orv sensor";
  arrival.node.service = "UsbTivOrv";
  // The start is held back here and made below, so that the port's locks are named before the
  // start can use them.
  arrival.start = false;
  std::u16string hardwareKey = sensor->HardwareKey();
  bool install = options.install;
  auto prepare = options.prepare;
  arrival.install = [install, prepare, hardwareKey](emu::DevInst node) {
    bool ok = true;
    // Installation runs before prepare, so a test's settings are written over what setup left. The
    // result reports the installation alone; prepare runs even when that failed.
    if (install) ok = emu::InstallDevice(node).error == NO_ERROR;
    if (prepare) prepare(hardwareKey);
    return ok;
  };
  if (!install && !prepare) arrival.install = nullptr;

  PDRIVER_OBJECT driver = driver_ != nullptr ? driver_->Object() : nullptr;
  if (driver == nullptr) {
    ADD_FAILURE() << "no driver is loaded";
  } else {
    sensor->arrival = emu::DeviceArrived(driver, sensor->Pdo(), arrival);
    if (PPORT_RECORD port = sensor->Port()) {
      emu::NameLock(&port->PortLock, "PortLock");
      emu::DeclareSolitaryLock(&port->FlagsLock, "FlagsLock");
      if (options.start) {
        sensor->arrival.start = emu::StartDevice(sensor->Pdo(), &sensor->arrival.capabilities);
      }
    }
  }
  emu::WaitForIdle();
  sensors_.push_back(std::move(sensor));
  // The list holds pointers, so this reference survives later plugging; it ends when the sensor is
  // dropped or at teardown.
  return *sensors_.back();
}

NTSTATUS MachineTest::RemoveSensor(PluggedSensor& sensor) {
  NTSTATUS status = emu::RemoveDevice(sensor.Pdo());
  // A refused query leaves the sensor marked as present, so teardown still removes it.
  if (NT_SUCCESS(status)) sensor.removed = true;
  return status;
}

void MachineTest::UnplugSensor(PluggedSensor& sensor) {
  sensor.bus->Unplug();
  emu::SurpriseRemoveDevice(sensor.Pdo());
  sensor.removed = true;
}

void MachineTest::DropSensor(PluggedSensor& sensor) {
  for (auto it = sensors_.begin(); it != sensors_.end(); ++it) {
    if (it->get() == &sensor) {
      // The node is untied first, since erasing destroys the bus device and with it the sensor
      // this reference names.
      Untie(sensor);
      sensors_.erase(it);
      return;
    }
  }
}

emu::OpenResult MachineTest::OpenPort(std::u16string_view name, const emu::OpenOptions& options) {
  emu::OpenResult result = emu::OpenDevice(name, options);
  emu::WaitForIdle();
  return result;
}

}  // namespace emu_test
