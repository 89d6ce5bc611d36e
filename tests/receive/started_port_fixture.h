// A started port above the emulated bus driver with a simulated sensor
// behind it, as a Plug and Play start would leave it: the port device
// \Device\TIV_USB0 with its record and USB link, the device configured, the
// serial defaults in place and the notification read running. Applications
// open it by name and read from it; the sensor sends the bytes.
//
// A small stand-in for the Plug and Play start (it uses the start-up's own
// record initialisation), built only as far as the receive path, open and
// close need; the lifecycle's whole-driver fixture can take its place.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "devices/orv_sensor.h"
#include "driver/datapath/receive_path.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"
#include "emu/usb/bus_driver.h"
#include "support/kernel_test.h"

namespace receive_test {

inline constexpr int64_t kMillisecond = 10000;
// The device's own count and the notification read's.
inline constexpr LONG kIdlePendingRequests = 2;

class StartedPortTest : public emu_test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  PPORT_RECORD Port() const { return port_; }
  PUSB_LINK Link() const { return port_->UsbLink; }
  PDEVICE_OBJECT Device() const { return device_; }
  devices::OrvSensor& Sensor() { return *sensor_; }
  emu::usb::UsbBusDevice& Bus() { return *bus_; }

  // Opens the port as an application does; asserts success.
  emu::DeviceFile Open();
  emu::OpenResult TryOpen(const emu::OpenOptions& options = {});

  // The sensor sends these bytes; the test waits until the port has taken
  // them as far as it will (moving time on only while bytes wait in the
  // sensor for a paused bulk read).
  void Receive(std::span<const uint8_t> bytes);
  void Receive(std::vector<uint8_t> bytes) { Receive(std::span<const uint8_t>(bytes)); }
  void Settle() { emu::WaitForIdle(); }
  void AdvanceMs(int64_t ms) { emu::AdvanceClock(ms * kMillisecond); }
  // Each 3 ms poll (transmit, receive restart) runs at the first clock tick at
  // or after its due time: this many of them take at most this long.
  void AdvancePolls(int polls) {
    emu::AdvanceClock(polls * (3 * kMillisecond + emu::TimerResolution()));
  }
  // Past a timer due `ms` from now: it has run by the first tick after that.
  void AdvancePastMs(int64_t ms) { emu::AdvanceClock(ms * kMillisecond + emu::TimerResolution()); }
  // To `ms` after the interrupt time `start` (not past it already).
  void AdvanceToMs(int64_t start, int64_t ms) {
    int64_t at = start + ms * kMillisecond;
    if (at > emu::ElapsedTime()) emu::AdvanceClock(at - emu::ElapsedTime());
  }

  void SetTimeouts(emu::DeviceFile& file, ULONG interval, ULONG multiplier, ULONG constant);
  // SERIAL_HANDFLOW through SET_HANDFLOW; negative limits keep the port's.
  void SetFlow(emu::DeviceFile& file, ULONG controlHandShake, ULONG flowReplace,
               LONG xonLimit = -1, LONG xoffLimit = -1);
  // The USB side reports line status with these LSR bits, the given bytes
  // waiting in RxRing, or a modem-status change, exactly as its completion
  // routines do; the test waits until the service has acted.
  void RaiseLineStatus(UCHAR lsrBits, std::vector<uint8_t> bytes = {});
  void RaiseModemStatus(UCHAR msrBits);
  void SetChars(emu::DeviceFile& file, const SERIAL_CHARS& chars);

  // The receive buffer's content, oldest first.
  std::vector<uint8_t> Buffered() const;

 private:
  std::shared_ptr<devices::OrvSensor> sensor_;
  std::unique_ptr<emu::usb::UsbBusDevice> bus_;
  emu::DriverObjectPtr driver_;
  PDEVICE_OBJECT device_ = nullptr;
  PPORT_RECORD port_ = nullptr;
};

// Reads with a buffer of their own that outlives the request.
struct AsyncRead {
  std::vector<uint8_t> buffer;
  emu::PendingIo io;
  AsyncRead(emu::DeviceFile& file, size_t length) : buffer(length) {
    io = file.ReadAsync(buffer);
  }
  std::vector<uint8_t> Data(ULONG_PTR count) const {
    return {buffer.begin(), buffer.begin() + long(count)};
  }
};

}  // namespace receive_test
