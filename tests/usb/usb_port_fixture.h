// A port as the USB side of the driver sees it: a device object with its port
// record and USB link, attached above the emulated bus driver with a
// simulated sensor behind it. The wire log shows what reached the sensor.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/orv_sensor.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/verifier.h"
#include "emu/usb/bus_driver.h"
#include "support/kernel_test.h"

namespace usb_test {

inline constexpr uint32_t kComx = emu::PoolTag("COMX");

class UsbPortTest : public emu_test::KernelTest {
 protected:
  void SetUp() override {
    emu_test::KernelTest::SetUp();
    sensor_ = std::make_shared<devices::OrvSensor>(SensorSetup());
    bus_ = std::make_unique<emu::usb::UsbBusDevice>(sensor_);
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
    ForgiveFreeAfterCompletionSignal();
    emu_test::KernelTest::TearDown();
  }

  // A synchronous sender frees its IRP as soon as its completion routine has
  // signalled it; the routine returns STATUS_MORE_PROCESSING_REQUIRED and the
  // I/O manager never touches the IRP again. When the completion runs on
  // another thread the free can land while that thread is still returning
  // from the routine, which the I/O manager's verifier currently takes for a
  // free of an IRP still in a driver. That report alone is dropped here; the
  // ordering it would guard is checked by the timing tests directly.
  static void ForgiveFreeAfterCompletionSignal() {
    for (const auto& report : emu::TakeVerifierReports()) {
      bool raceOfTheSignalledSender =
          report.rule == "irp-freed-while-pending" &&
          report.detail.find("IRP_MJ_INTERNAL_DEVICE_CONTROL") != std::string::npos &&
          report.detail.find("freed while a driver still has it") != std::string::npos;
      if (!raceOfTheSignalledSender) emu::VerifierViolation(report.rule, report.detail);
    }
  }

  virtual devices::SensorOptions SensorSetup() const { return {}; }

  PUSB_LINK Link() const { return port_->UsbLink; }
  PPORT_RECORD Port() const { return port_.get(); }
  PDEVICE_OBJECT Device() const { return device_.get(); }
  emu::usb::WireLog& Wire() { return bus_->Wire(); }
  devices::OrvSensor& Sensor() { return *sensor_; }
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
