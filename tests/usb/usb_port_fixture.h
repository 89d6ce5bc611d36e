// A port as the USB side of the driver sees it: a device object with its port
// record and USB link, attached above the emulated bus driver with a
// simulated sensor behind it. The wire log shows what reached the sensor.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devices/hostile_sensor.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/pool.h"
#include "emu/usb/bus_driver.h"
#include "support/kernel_test.h"

namespace usb_test {

inline constexpr uint32_t kComx = emu::PoolTag("COMX");

class UsbPortTest : public emu_test::KernelTest {
 protected:
  void SetUp() override {
    emu_test::KernelTest::SetUp();
    sensor_ = MakeSensor();
    bus_ = std::make_unique<emu::usb::UsbBusDevice>(sensor_, BusSetup());
    ASSERT_NE(bus_->Pdo(), nullptr);
    port_ = std::make_unique<PORT_RECORD>();
    device_ = std::make_unique<DEVICE_OBJECT>();
    device_->DeviceExtension = port_.get();
    device_->StackSize = CCHAR(bus_->Pdo()->StackSize + 1);
    port_->DeviceObject = device_.get();
    port_->LowerDeviceObject = bus_->Pdo();
    KeInitializeSpinLock(&port_->PortLock);
    OsVersion = 50;
    ASSERT_EQ(UsbLinkCreate(device_.get()), STATUS_SUCCESS);
  }

  void TearDown() override {
    if (port_ && port_->UsbLink != nullptr) UsbLinkFree(device_.get());
    bus_.reset();
    sensor_.reset();
    OsVersion = 0;
    emu_test::KernelTest::TearDown();
  }

  virtual devices::SensorOptions SensorSetup() const { return {}; }
  // The simulated sensor behind the bus; a test may give one that misbehaves.
  // It is one with the knobs of a misbehaving sensor, all off, unless a test
  // gives another.
  virtual std::shared_ptr<devices::OrvSensor> MakeSensor() const {
    return std::make_shared<devices::HostileSensor>(SensorSetup());
  }
  virtual emu::usb::BusDeviceOptions BusSetup() const { return {}; }

  PUSB_LINK Link() const { return port_->UsbLink; }
  PPORT_RECORD Port() const { return port_.get(); }
  PDEVICE_OBJECT Device() const { return device_.get(); }
  emu::usb::WireLog& Wire() { return bus_->Wire(); }
  devices::OrvSensor& Sensor() { return *sensor_; }
  // The same sensor, with the knobs of a misbehaving one.
  devices::HostileSensor& Hostile() { return dynamic_cast<devices::HostileSensor&>(*sensor_); }
  emu::usb::UsbBusDevice& Bus() { return *bus_; }

  // Configures the device and forgets the configuration traffic.
  void ConfigureQuietly() {
    ASSERT_EQ(ConfigureDevice(Device()), STATUS_SUCCESS);
    Wire().Clear();
  }

  std::vector<emu::usb::WireEvent> ClassRequests() {
    std::vector<emu::usb::WireEvent> out;
    for (auto& e : Wire().Events(emu::usb::WireKind::Control)) {
      if ((e.setup.bmRequestType & 0x60) == 0x20) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<devices::OrvSensor> sensor_;
  std::unique_ptr<emu::usb::UsbBusDevice> bus_;
  std::unique_ptr<PORT_RECORD> port_;
  std::unique_ptr<DEVICE_OBJECT> device_;
};

}  // namespace usb_test
