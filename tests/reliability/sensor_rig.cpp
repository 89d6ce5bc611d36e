/*
 * Loads the driver and carries sensors through arrival, start, removal and unload. Plug builds a
 * bus device, announces it and keeps the record in the rig; Remove and Unplug take the device away
 * but leave that record, marked gone, until Unload. PortDevice reads that mark first, so later
 * calls do not touch a device stack already torn down.
 */
#include "sensor_rig.h"

#include <algorithm>

#include "driver/lifecycle/lifecycle.h"
#include "emu/kernel/device_tree.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/scheduler.h"
#include "emu/win32/device_install.h"
#include "emu/win32/setupapi.h"

namespace reliability {

PDEVICE_OBJECT Plugged::PortDevice() const {
  if (gone) return nullptr;
  PDEVICE_OBJECT top = IoGetAttachedDevice(bus->Pdo());
  // With nothing attached above it, the PDO is its own top, which means no driver took the device.
  return top == bus->Pdo() ? nullptr : top;
}

PPORT_RECORD Plugged::Port() const {
  PDEVICE_OBJECT device = PortDevice();
  return device == nullptr ? nullptr : static_cast<PPORT_RECORD>(device->DeviceExtension);
}

SensorRig::SensorRig() {
  driver_ = std::make_unique<emu::LoadedDriver>(u"UsbTivOrv", DriverEntry, kDriverPoolTag);
  entryStatus_ = driver_->EntryStatus();
}

SensorRig::~SensorRig() { Unload(); }

Plugged* SensorRig::Plug(std::shared_ptr<emu::usb::DeviceModel> device,
                         const PlugOptions& options) {
  if (!DriverLoaded()) return nullptr;
  auto sensor = std::make_unique<Plugged>();
  sensor->device = std::move(device);
  std::string serial = options.serial;
  if (serial.empty()) {
    std::string number = std::to_string(++plugs_);
    // Pads to seven digits: plug 12 gives ORV0000012. The min keeps the unsigned subtraction from
    // wrapping once the number is longer than that.
    serial = "ORV" + std::string(7 - std::min<size_t>(7, number.size()), '0') + number;
  }
  emu::usb::BusDeviceOptions bus;
  bus.instanceId = serial;
  sensor->bus = std::make_unique<emu::usb::UsbBusDevice>(sensor->device, bus);

  emu::ArrivalOptions arrival;
  arrival.node.instanceId = emu::UsbDeviceInstanceId(0x7E1A, 0x0C01, serial);
  arrival.node.classGuid = GUID_DEVCLASS_PORTS;
  arrival.node.className = "Ports";
  arrival.node.deviceDesc = "Tivane Orv sensor";
  arrival.node.service = "UsbTivOrv";
  // Start is held back so that the locks in the device extension are named and declared before the
  // start path can take them.
  arrival.start = false;
  if (options.install) {
    arrival.install = [](emu::DevInst node) { return emu::InstallDevice(node).error == NO_ERROR; };
  }
  sensor->arrival = emu::DeviceArrived(Driver(), sensor->Pdo(), arrival);
  if (PPORT_RECORD port = sensor->Port()) {
    emu::NameLock(&port->PortLock, "PortLock");
    emu::DeclareSolitaryLock(&port->FlagsLock, "FlagsLock");
    if (options.start) {
      sensor->arrival.start = emu::StartDevice(sensor->Pdo(), &sensor->arrival.capabilities);
    }
  }
  emu::WaitForIdle();
  // The vector holds pointers, so a Plugged handed out earlier stays valid as more sensors are
  // added, until Unload clears them.
  sensors_.push_back(std::move(sensor));
  return sensors_.back().get();
}

NTSTATUS SensorRig::Remove(Plugged& sensor) {
  if (sensor.PortDevice() == nullptr) return STATUS_SUCCESS;
  NTSTATUS status = emu::RemoveDevice(sensor.Pdo());
  // A refused removal leaves the sensor present, so it can be tried again or left to Unload.
  if (NT_SUCCESS(status)) sensor.gone = true;
  emu::WaitForIdle();
  return status;
}

void SensorRig::Unplug(Plugged& sensor) {
  // The bus loses the device first, so the driver handles the surprise removal with the hardware
  // already absent.
  sensor.bus->Unplug();
  if (sensor.PortDevice() != nullptr) {
    emu::SurpriseRemoveDevice(sensor.Pdo());
    sensor.gone = true;
  }
  emu::WaitForIdle();
}

void SensorRig::Unload() {
  for (auto& sensor : sensors_) {
    if (sensor->PortDevice() != nullptr) {
      // Whatever state the run left: the device goes as at a removal.
      emu::SendPnpRequest(sensor->Pdo(), IRP_MN_REMOVE_DEVICE);
      sensor->gone = true;
      emu::WaitForIdle();
    }
  }
  // Devices go before the driver, whose code their removal still runs. A second call finds both
  // empty and does nothing.
  sensors_.clear();
  emu::WaitForIdle();
  if (driver_ != nullptr) driver_->Unload();
  driver_.reset();
}

std::u16string SensorRig::DeviceName(const Plugged& sensor) {
  PPORT_RECORD port = sensor.Port();
  // Length counts bytes, so 40 makes 20 characters.
  if (port == nullptr || port->DeviceName.Buffer == nullptr) return {};
  return std::u16string(port->DeviceName.Buffer, port->DeviceName.Length / sizeof(WCHAR));
}

}  // namespace reliability
