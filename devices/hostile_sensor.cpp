/*
 * Lays faults over a working sensor: transfers are counted and passed to OrvSensor, and some
 * replies are altered on the way back. A silenced control request is the exception: it never
 * reaches OrvSensor and so changes nothing there. The settings and counters are atomics, read here
 * without the base class's lock. The malformed helpers change a copy of a set and return it, so
 * their calls can be nested.
 */
#include "devices/hostile_sensor.h"

#include <utility>

namespace devices {

using emu::usb::Answer;

namespace malformed {

std::vector<uint8_t> SensorSet() { return BuildConfiguration(TwoInterfaceLayout()); }

std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> set, uint16_t totalLength) {
  if (set.size() >= 4) {
    set[2] = uint8_t(totalLength & 0xFF);
    set[3] = uint8_t(totalLength >> 8);
  }
  return set;
}

std::vector<uint8_t> WithLengthAt(std::vector<uint8_t> set, size_t offset, uint8_t bLength) {
  if (offset < set.size()) set[offset] = bLength;
  return set;
}

std::vector<uint8_t> WithInterfaceCount(std::vector<uint8_t> set, uint8_t count) {
  if (set.size() >= 5) set[4] = count;
  return set;
}

std::vector<size_t> OffsetsOf(std::span<const uint8_t> set, uint8_t descriptorType) {
  std::vector<size_t> offsets;
  // A length below 2 ends the walk; a zero would otherwise keep it on the same offset forever.
  for (size_t at = 0; at + 2 <= set.size() && set[at] >= 2; at += set[at]) {
    if (set[at + 1] == descriptorType) offsets.push_back(at);
  }
  return offsets;
}

}  // namespace malformed

HostileSensor::HostileSensor(SensorOptions options) : OrvSensor(std::move(options)) {}

void HostileSensor::SilenceControlFrom(std::optional<uint64_t> requestNumber) {
  // Requests are counted from 1, so 0 is free to mean "never silent".
  silentFrom_ = requestNumber.value_or(0);
}

emu::usb::ControlReply HostileSensor::Control(const emu::usb::SetupPacket& setup,
                                              std::span<const uint8_t> hostData) {
  // Silenced requests count too. With silence from 3, requests 1 and 2 go through and 3 onwards
  // get a NAK.
  uint64_t number = ++controlRequests_;
  uint64_t silentFrom = silentFrom_.load();
  if (silentFrom != 0 && number >= silentFrom) {
    return emu::usb::ControlReply{.answer = Answer::Nak};
  }
  emu::usb::ControlReply reply = OrvSensor::Control(setup, hostData);
  if (reply.answer == Answer::Ack) reply.delay += controlDelay_.load();
  return reply;
}

emu::usb::InReply HostileSensor::ReadIn(uint8_t endpointAddress, size_t room) {
  ++inTransfers_;
  emu::usb::InReply reply = OrvSensor::ReadIn(endpointAddress, room);
  size_t extra = inOverrun_.load();
  if (reply.answer == Answer::Ack && !reply.data.empty() && extra != 0) {
    // The filler starts after the real data: 3 bytes read with room 64 and an overrun of 8 become
    // 72 bytes, 69 of them filler.
    reply.data.resize(room + extra, 0xEE);
  }
  return reply;
}

emu::usb::OutReply HostileSensor::WriteOut(uint8_t endpointAddress, std::span<const uint8_t> data) {
  ++outTransfers_;
  return OrvSensor::WriteOut(endpointAddress, data);
}

}  // namespace devices
