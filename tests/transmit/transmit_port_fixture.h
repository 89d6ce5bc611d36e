// A started port above the emulated bus driver with a simulated sensor behind
// it, for the transmit side: every deferred routine of the port in place, the
// device configured, the notification read running.
//
// Two ways to have it open:
//  - Open(): an application opens it by name; the driver's own open starts
//    both threads, raises CTS and arms the transmit poll.
//  - OpenByHand(): the open state is set up directly and the interrupt
//    emulation thread is not started, so a test runs the interrupt service
//    itself, step by step; the transmit thread is started only when asked.
//
// Stand-in for the start the driver's lifecycle code will do; replace it with
// the real start once that exists.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devices/orv_sensor.h"
#include "driver/core/control_requests.h"
#include "driver/datapath/receive_path.h"
#include "driver/datapath/transmit_path.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/scheduler.h"
#include "emu/usb/bus_driver.h"
#include "support/kernel_test.h"

namespace transmit_test {

inline constexpr int64_t kMillisecond = 10000;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;

class TransmitPortTest : public emu_test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  PPORT_RECORD Port() const { return port_; }
  PUSB_LINK Link() const { return port_->UsbLink; }
  PDEVICE_OBJECT Device() const { return device_; }
  devices::OrvSensor& Sensor() { return *sensor_; }
  emu::usb::UsbBusDevice& Bus() { return *bus_; }

  emu::DeviceFile Open();
  void OpenByHand(bool withTransmitThread);
  // Starts the transmit thread as open does (by-hand mode) and arms its poll.
  void StartTransmitThread();
  // Runs the interrupt service once, as its thread would (by-hand mode).
  void Service();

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

  // Bulk-OUT transfer sizes on the wire, in order, and all bytes sent.
  std::vector<size_t> OutTransfers();
  std::vector<uint8_t> SentBytes();

  // Locked views of the link and the record.
  ULONG RingCount() const;
  UCHAR Msr() const;
  UCHAR PendingSources() const;

  // Puts bytes straight into TxRing, as a writer that already handed them over.
  void FillRing(size_t count, uint8_t value = 0x42);

  void SetWriteTimeouts(emu::DeviceFile& file, ULONG multiplier, ULONG constant);
  void SetFlow(emu::DeviceFile& file, ULONG controlHandShake, ULONG flowReplace,
               LONG xonLimit = -1, LONG xoffLimit = -1);

 private:
  std::shared_ptr<devices::OrvSensor> sensor_;
  std::unique_ptr<emu::usb::UsbBusDevice> bus_;
  emu::DriverObjectPtr driver_;
  PDEVICE_OBJECT device_ = nullptr;
  PPORT_RECORD port_ = nullptr;
  bool openByHand_ = false;
  bool handThread_ = false;
};

// A write, read or control request with its own buffers, outstanding.
struct AsyncWrite {
  std::vector<uint8_t> data;
  emu::PendingIo io;
  AsyncWrite(emu::DeviceFile& file, std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    io = file.WriteAsync(data);
  }
};

struct AsyncControl {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  emu::PendingIo io;
  AsyncControl(emu::DeviceFile& file, ULONG code, std::vector<uint8_t> in, size_t outLength)
      : input(std::move(in)), output(outLength) {
    io = file.DeviceControlAsync(code, input, output);
  }
  ULONG Answer() const {
    ULONG value = 0;
    std::memcpy(&value, output.data(), output.size() < 4 ? output.size() : 4);
    return value;
  }
};

template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  auto span = emu::BytesOf(value);
  return {span.begin(), span.end()};
}

std::vector<uint8_t> Pattern(size_t count, uint8_t seed);

// Application threads calling the port at the same time. The test's own
// thread moves machine time while they run; a caller stuck in the driver is
// found by the limit, not by a hang of the test.
class Callers {
 public:
  Callers();
  ~Callers();
  void Start(std::string name, std::function<void()> body);
  // Whether every caller has returned within limitMs of machine time.
  bool Finish(int64_t limitMs);
  // After a failed Finish: Unstick runs between steps of machine time until
  // every caller has returned, so that the test can end.
  void Rescue(const std::function<void()>& unstick);
  size_t Running() const { return threads_.size() - finished_; }

 private:
  std::vector<std::thread> threads_;
  std::atomic<size_t> finished_{0};
  KEVENT changed_;  // a caller returned
};

}  // namespace transmit_test
