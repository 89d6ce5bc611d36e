// A port device in its open, started state, with its USB link, and a small
// application side that sends it control and minor requests the way the I/O
// manager does (buffered I/O, one stack location per device) and records how
// each one completed.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "devices/orv_sensor.h"
#include "driver/core/control_requests.h"
#include "driver/core/requests.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/io_manager.h"
#include "emu/usb/bus_driver.h"
#include "kernel_test.h"

namespace control_test {

// How a request ended, as the sender sees it.
struct Reply {
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;  // the dispatch routine's result until completion
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;  // the first OutputBufferLength bytes of the system buffer
};

// A request the test keeps while it is outstanding.
class Request {
 public:
  Request(PDEVICE_OBJECT device, UCHAR major, ULONG code, std::vector<uint8_t> input,
          ULONG outputLength);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Sends it; returns what the dispatch routine returned.
  NTSTATUS Send();
  BOOLEAN Cancel() { return IoCancelIrp(irp_); }
  PIRP Irp() const { return irp_; }
  PIO_STACK_LOCATION Stack() const { return IoGetNextIrpStackLocation(irp_); }
  const Reply& Result() const { return reply_; }
  // Called from the completion routine of this request, before it is recorded.
  void OnCompletion(void (*hook)(void*), void* context) {
    hook_ = hook;
    hookContext_ = context;
  }

 private:
  static NTSTATUS NTAPI Completed(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  PDEVICE_OBJECT device_;
  PIRP irp_ = nullptr;
  std::vector<uint8_t> buffer_;
  ULONG outputLength_;
  Reply reply_;
  void (*hook_)(void*) = nullptr;
  void* hookContext_ = nullptr;
};

template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

template <typename T>
T As(const std::vector<uint8_t>& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
  return value;
}

// The settings and line state a refused request must leave alone.
struct PortSnapshot {
  ULONG baud;
  UCHAR lineControl;
  UCHAR validDataMask;
  UCHAR escapeChar;
  SERIAL_TIMEOUTS timeouts;
  SERIAL_CHARS chars;
  SERIAL_HANDFLOW handflow;
  ULONG waitMask;
  ULONG txHold;
  ULONG rxHold;
  ULONG lineErrors;
  ULONG queuedOutput;
  SERIALPERF_STATS stats;
  UCHAR mcr;
  UCHAR lcr;
  ULONG txRingSize;
  LONG pendingRequests;
  PIRP currentImmediate;
  bool operator==(const PortSnapshot& other) const;
};

class ControlTest : public emu_test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  PPORT_RECORD Port() const { return port_; }
  PDEVICE_OBJECT Device() const { return device_; }
  PortSnapshot Snapshot() const;

  // Sends a request and expects it to finish inside the dispatch routine.
  Reply Ioctl(ULONG code, std::vector<uint8_t> input = {}, ULONG outputLength = 0);
  Reply Internal(ULONG code, std::vector<uint8_t> input = {}, ULONG outputLength = 0);
  Reply Send(UCHAR major, ULONG code, std::vector<uint8_t> input, ULONG outputLength);
  std::unique_ptr<Request> Start(ULONG code, std::vector<uint8_t> input = {},
                                 ULONG outputLength = 0);

  // With a sensor, the port sits above the emulated bus driver and the device
  // is configured before the test starts, so class requests reach the wire.
  virtual bool WithSensor() const { return false; }
  // A named device can be opened the way an application opens it; open,
  // cleanup and close then simply succeed (the port is already open).
  virtual const char16_t* DeviceName() const { return nullptr; }
  devices::OrvSensor& Sensor() { return *sensor_; }
  emu::usb::WireLog& Wire() { return bus_->Wire(); }
  // The communications-class requests on the wire, in order.
  std::vector<emu::usb::WireEvent> ClassRequests();

  // A device below the port for requests passed down; it completes every
  // request with LowerStatus.
  void AttachLowerDevice();
  static NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT device, PIRP irp);
  static inline NTSTATUS LowerStatus = STATUS_SUCCESS;
  static inline int LowerCalls = 0;

 private:
  std::shared_ptr<devices::OrvSensor> sensor_;
  std::unique_ptr<emu::usb::UsbBusDevice> bus_;
  emu::DriverObjectPtr driver_;
  emu::DriverObjectPtr lowerDriver_;
  PDEVICE_OBJECT device_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  PPORT_RECORD port_ = nullptr;
};

}  // namespace control_test
