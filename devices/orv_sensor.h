// The simulated Tivane Orv sensor: a communications-class function that takes
// line-coding and control-line requests on its control interface, reports its
// serial state on the interrupt-IN endpoint, and in its default loopback mode
// sends back on bulk IN what it receives on bulk OUT. Every behaviour a test
// needs to provoke (refusals, late answers, stalls, a full receiver, malformed
// descriptors) is a knob here.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "devices/descriptor_builder.h"
#include "emu/usb/device_model.h"

namespace devices {

// Communications-class request codes and the serial-state notification.
inline constexpr uint8_t kClearFeature = 0x01;
inline constexpr uint16_t kEndpointHalt = 0x00;  // CLEAR_FEATURE's feature selector
inline constexpr uint8_t kGetDescriptor = 0x06;
inline constexpr uint8_t kSetConfiguration = 0x09;
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kGetLineCoding = 0x21;
inline constexpr uint8_t kSetControlLineState = 0x22;
inline constexpr uint8_t kSendBreak = 0x23;
inline constexpr uint8_t kSerialStateNotification = 0x20;

// Bits of the serial-state bitmap.
inline constexpr uint16_t kStateDcd = 0x01;
inline constexpr uint16_t kStateDsr = 0x02;
inline constexpr uint16_t kStateBreak = 0x04;
inline constexpr uint16_t kStateRing = 0x08;
inline constexpr uint16_t kStateFraming = 0x10;
inline constexpr uint16_t kStateParity = 0x20;
inline constexpr uint16_t kStateOverrun = 0x40;

// The 7-byte line coding as the sensor holds it.
struct LineCoding {
  uint32_t dteRate = 9600;
  uint8_t charFormat = 0;
  uint8_t parityType = 0;
  uint8_t dataBits = 8;
  std::array<uint8_t, 7> Bytes() const;
  static LineCoding FromBytes(std::span<const uint8_t> bytes);
  bool operator==(const LineCoding&) const = default;
};

// What the sensor does with a control request or an endpoint.
struct Behaviour {
  emu::usb::Answer answer = emu::usb::Answer::Ack;  // Stall: refuse; Nak: never answer
  int64_t delay = 0;                                // 100-ns units before the answer
};

struct SensorOptions {
  ConfigurationSpec layout = TwoInterfaceLayout();
  bool loopback = true;
  // The loopback buffer toward the host. When what bulk OUT brings does not
  // fit, the sensor NAKs it until the host has read enough, as a device with
  // a small receive buffer does; a transfer larger than the whole buffer is
  // taken once the buffer is empty.
  size_t loopbackCapacity = 16 * 1024;
  // How many of the newest bulk-OUT bytes ReceivedFromHost keeps (0: none).
  size_t receivedRecordLimit = size_t(256) << 20;
};

class OrvSensor : public emu::usb::DeviceModel {
 public:
  explicit OrvSensor(SensorOptions options = {});

  // ---- knobs ----
  // Replaces the configuration descriptor set, byte for byte.
  void SetConfigurationBytes(std::vector<uint8_t> bytes);
  void SetLayout(const ConfigurationSpec& layout);
  // How every later request with this bRequest is answered.
  void SetRequestBehaviour(uint8_t bRequest, Behaviour behaviour);
  // SET_LINE_CODING with this rate is refused (stalled); the coding stays.
  void RefuseBaudRate(uint32_t rate);
  // GET_LINE_CODING answers with only this many bytes.
  void SetLineCodingAnswerLength(size_t bytes);
  void SetLineCoding(const LineCoding& coding);
  // Stall (until the host clears the halt) or never complete transfers on an endpoint.
  void SetEndpointBehaviour(uint8_t endpointAddress, emu::usb::Answer answer);
  // While false, bulk-OUT transfers stay outstanding: the sensor takes nothing.
  void SetTakingBulkOut(bool taking);
  void SetLoopback(bool loopback);
  // Bytes the sensor sends to the host on bulk IN.
  void InjectReceived(std::span<const uint8_t> bytes);
  // A serial-state notification with this bitmap on the interrupt pipe.
  void SendSerialState(uint16_t bitmap);
  // Any notification bytes, well-formed or not.
  void SendRawNotification(std::vector<uint8_t> bytes);

  // ---- what the sensor holds ----
  LineCoding CurrentLineCoding() const;
  uint16_t ControlLineState() const;
  // Bulk-OUT bytes in order: the newest receivedRecordLimit of them.
  std::vector<uint8_t> ReceivedFromHost() const;
  uint64_t ReceivedCount() const;  // every bulk-OUT byte taken, kept or not
  size_t PendingToHost() const;                   // bulk-IN bytes not yet taken
  std::vector<uint8_t> HeldForHost() const;       // those bytes, oldest first
  std::optional<uint8_t> SelectedConfiguration() const;

  // ---- emu::usb::DeviceModel ----
  std::vector<uint8_t> DeviceDescriptor() override;
  std::vector<uint8_t> ConfigurationDescriptor() override;
  emu::usb::ControlReply Control(const emu::usb::SetupPacket& setup,
                                 std::span<const uint8_t> hostData) override;
  emu::usb::InReply ReadIn(uint8_t endpointAddress, size_t room) override;
  emu::usb::OutReply WriteOut(uint8_t endpointAddress, std::span<const uint8_t> data) override;

 private:
  emu::usb::InReply ReadInLocked(uint8_t endpointAddress, size_t room, bool* roomFreed);
  // Caller holds mutex_.
  uint8_t ControlInterface() const;

  mutable std::mutex mutex_;
  std::vector<uint8_t> configuration_;
  std::map<uint8_t, Behaviour> requestBehaviour_;
  std::set<uint32_t> refusedRates_;
  std::optional<size_t> lineCodingAnswerLength_;
  LineCoding lineCoding_;
  uint16_t controlLineState_ = 0;
  std::map<uint8_t, emu::usb::Answer> endpointBehaviour_;
  bool takingBulkOut_ = true;
  bool loopback_ = true;
  size_t loopbackCapacity_;
  size_t receivedRecordLimit_;
  std::deque<uint8_t> toHost_;
  std::vector<uint8_t> fromHost_;  // the record, trimmed to receivedRecordLimit_
  uint64_t receivedCount_ = 0;
  std::deque<std::vector<uint8_t>> notifications_;
  std::optional<uint8_t> selectedConfiguration_;
};

}  // namespace devices
