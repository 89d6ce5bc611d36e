// A sensor that misbehaves on purpose, for the driver's reliability runs: it
// speaks the Tivane Orv protocol of OrvSensor (its descriptors, notifications
// and bulk knobs are all there) and on top of that can hand the host IN data
// longer than the room it offered, answer control requests late or never from
// a given request on, and count what it was asked, so a run can aim a fault at
// one moment of the conversation.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "devices/orv_sensor.h"

namespace devices {

// Configuration sets no sane device sends, each built byte by byte.
namespace malformed {
// The sensor's usual two-interface set, well-formed: the start of a malformed one.
std::vector<uint8_t> SensorSet();
// wTotalLength replaced (below the 9-byte header, or far beyond the data).
std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> set, uint16_t totalLength);
// The descriptor starting at `offset` gets this bLength (0, 1, or past the end).
std::vector<uint8_t> WithLengthAt(std::vector<uint8_t> set, size_t offset, uint8_t bLength);
// bNumInterfaces replaced.
std::vector<uint8_t> WithInterfaceCount(std::vector<uint8_t> set, uint8_t count);
// Offsets of every descriptor of this type in a well-formed set.
std::vector<size_t> OffsetsOf(std::span<const uint8_t> set, uint8_t descriptorType);
}  // namespace malformed

class HostileSensor : public OrvSensor {
 public:
  explicit HostileSensor(SensorOptions options = {});

  // Every IN transfer that carries data carries this many bytes more than the
  // host asked for (filler 0xEE).
  void SetInOverrun(size_t extraBytes) { inOverrun_ = extraBytes; }
  // The control request with this 1-based number (counted from construction)
  // and every later one is never answered; none: all are answered.
  void SilenceControlFrom(std::optional<uint64_t> requestNumber);
  // Every control request is answered this late (100-ns units).
  void DelayControl(int64_t delay) { controlDelay_ = delay; }

  uint64_t ControlRequestsSeen() const { return controlRequests_.load(); }
  uint64_t InTransfersSeen() const { return inTransfers_.load(); }
  uint64_t OutTransfersSeen() const { return outTransfers_.load(); }

  emu::usb::ControlReply Control(const emu::usb::SetupPacket& setup,
                                 std::span<const uint8_t> hostData) override;
  emu::usb::InReply ReadIn(uint8_t endpointAddress, size_t room) override;
  emu::usb::OutReply WriteOut(uint8_t endpointAddress, std::span<const uint8_t> data) override;

 private:
  std::atomic<size_t> inOverrun_{0};
  std::atomic<uint64_t> silentFrom_{0};  // 0: never silent
  std::atomic<int64_t> controlDelay_{0};
  std::atomic<uint64_t> controlRequests_{0};
  std::atomic<uint64_t> inTransfers_{0};
  std::atomic<uint64_t> outTransfers_{0};
};

}  // namespace devices
