#include "devices/orv_sensor.h"

#include <algorithm>
#include <utility>

namespace devices {

using emu::usb::Answer;
using emu::usb::ControlReply;
using emu::usb::InReply;
using emu::usb::OutReply;
using emu::usb::SetupPacket;

// The rate goes low byte first: 9600 is 0x2580 and becomes 80 25 00 00. FromBytes reverses this.
std::array<uint8_t, 7> LineCoding::Bytes() const {
  return {uint8_t(dteRate), uint8_t(dteRate >> 8), uint8_t(dteRate >> 16), uint8_t(dteRate >> 24),
          charFormat, parityType, dataBits};
}

LineCoding LineCoding::FromBytes(std::span<const uint8_t> b) {
  // Short input leaves the missing fields zero, and bytes after the seventh are ignored.
  std::array<uint8_t, 7> full{};
  std::copy_n(b.begin(), std::min<size_t>(b.size(), full.size()), full.begin());
  return LineCoding{uint32_t(full[0]) | uint32_t(full[1]) << 8 | uint32_t(full[2]) << 16 |
                        uint32_t(full[3]) << 24,
                    full[4], full[5], full[6]};
}

OrvSensor::OrvSensor(SensorOptions options)
    : configuration_(BuildConfiguration(options.layout)),
      loopback_(options.loopback),
      loopbackCapacity_(options.loopbackCapacity),
      receivedRecordLimit_(options.receivedRecordLimit) {}

// The bytes are stored unchecked, so a malformed set can be served. ControlInterface walks the
// same bytes, so a new set can also move the interface that class requests must name.
void OrvSensor::SetConfigurationBytes(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(bytes);
}

void OrvSensor::SetLayout(const ConfigurationSpec& layout) {
  // The set is built before the lock is taken; if the layout cannot be built, the exception leaves
  // the old set in place.
  SetConfigurationBytes(BuildConfiguration(layout));
}

// Keyed by bRequest alone, so the behaviour applies whatever the request's type or recipient.
void OrvSensor::SetRequestBehaviour(uint8_t bRequest, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  requestBehaviour_[bRequest] = behaviour;
}

void OrvSensor::RefuseBaudRate(uint32_t rate) {
  std::lock_guard lock(mutex_);
  refusedRates_.insert(rate);
}

void OrvSensor::SetLineCodingAnswerLength(size_t bytes) {
  std::lock_guard lock(mutex_);
  lineCodingAnswerLength_ = bytes;
}

// Bypasses the checks a host's request goes through, so even a refused rate can be put in place.
void OrvSensor::SetLineCoding(const LineCoding& coding) {
  std::lock_guard lock(mutex_);
  lineCoding_ = coding;
}

void OrvSensor::SetEndpointBehaviour(uint8_t endpointAddress, Answer answer) {
  {
    std::lock_guard lock(mutex_);
    endpointBehaviour_[endpointAddress] = answer;
  }
  NotifyEndpoint(endpointAddress);
}

void OrvSensor::SetTakingBulkOut(bool taking) {
  {
    std::lock_guard lock(mutex_);
    takingBulkOut_ = taking;
  }
  // Only switching back on gives a NAKed bulk OUT a reason to be tried again.
  if (taking) NotifyEndpoint(kBulkOutEndpoint);
}

void OrvSensor::SetLoopback(bool loopback) {
  std::lock_guard lock(mutex_);
  loopback_ = loopback;
}

void OrvSensor::InjectReceived(std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    // Loopback uses this queue too, so injected bytes mix with looped ones in order of arrival and
    // count towards the loopback capacity.
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
  }
  NotifyEndpoint(kBulkInEndpoint);
}

// The interface the class requests go to and the notifications come from:
// the first communications-class interface, else the first interface.
uint8_t OrvSensor::ControlInterface() const {
  // Reads configuration_ without locking, so the caller must hold the mutex. A set without a
  // usable interface gives 0.
  std::optional<uint8_t> first;
  // The set may be malformed: a length below 2 ends the walk, since zero would never advance, and
  // 9 bytes must remain before interface fields are read.
  for (size_t at = 0; at + 9 <= configuration_.size() && configuration_[at] >= 2;
       at += configuration_[at]) {
    if (configuration_[at + 1] != 0x04 || configuration_[at] < 9) continue;
    if (configuration_[at + 5] == 0x02) return configuration_[at + 2];
    if (!first) first = configuration_[at + 2];
  }
  return first.value_or(0);
}

void OrvSensor::SendSerialState(uint16_t bitmap) {
  uint8_t iface = 0;
  {
    std::lock_guard lock(mutex_);
    // The lock ends with this block because SendRawNotification takes it again.
    iface = ControlInterface();
  }
  SendRawNotification({0xA1, kSerialStateNotification, 0, 0, iface, 0, 2, 0, uint8_t(bitmap),
                       uint8_t(bitmap >> 8)});
}

void OrvSensor::SendRawNotification(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    // Each entry answers one read of the notification endpoint; entries are never merged.
    notifications_.push_back(std::move(bytes));
  }
  NotifyEndpoint(kNotifyEndpoint);
}

LineCoding OrvSensor::CurrentLineCoding() const {
  std::lock_guard lock(mutex_);
  return lineCoding_;
}

uint16_t OrvSensor::ControlLineState() const {
  std::lock_guard lock(mutex_);
  return controlLineState_;
}

std::vector<uint8_t> OrvSensor::ReceivedFromHost() const {
  std::lock_guard lock(mutex_);
  // Between trims the record may run past its limit, so just the newest bytes within the limit are
  // returned.
  if (fromHost_.size() <= receivedRecordLimit_) return fromHost_;
  return {fromHost_.end() - long(receivedRecordLimit_), fromHost_.end()};
}

uint64_t OrvSensor::ReceivedCount() const {
  std::lock_guard lock(mutex_);
  return receivedCount_;
}

size_t OrvSensor::PendingToHost() const {
  std::lock_guard lock(mutex_);
  return toHost_.size();
}

std::vector<uint8_t> OrvSensor::HeldForHost() const {
  std::lock_guard lock(mutex_);
  return {toHost_.begin(), toHost_.end()};
}

std::optional<uint8_t> OrvSensor::SelectedConfiguration() const {
  std::lock_guard lock(mutex_);
  return selectedConfiguration_;
}

std::vector<uint8_t> OrvSensor::DeviceDescriptor() { return SensorDeviceDescriptor(); }

std::vector<uint8_t> OrvSensor::ConfigurationDescriptor() {
  std::lock_guard lock(mutex_);
  return configuration_;
}

ControlReply OrvSensor::Control(const SetupPacket& setup, std::span<const uint8_t> hostData) {
  std::lock_guard lock(mutex_);
  Behaviour behaviour;
  if (auto it = requestBehaviour_.find(setup.bRequest); it != requestBehaviour_.end()) {
    behaviour = it->second;
  }
  ControlReply reply{.answer = behaviour.answer, .delay = behaviour.delay};
  if (behaviour.answer != Answer::Ack) return reply;  // refused or never answered: no effect

  // Standard requests the host sends on the device's behalf.
  if (setup.bmRequestType == 0x80 && setup.bRequest == kGetDescriptor) {
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0200 gets the
    // configuration set, 0x0201 a stall.
    uint8_t type = uint8_t(setup.wValue >> 8);
    if (type == 0x01) {
      reply.data = SensorDeviceDescriptor();
    } else if (type == 0x02 && (setup.wValue & 0xFF) == 0) {
      reply.data = configuration_;
    } else {
      reply.answer = Answer::Stall;
    }
    return reply;
  }
  if (setup.bmRequestType == 0x00 && setup.bRequest == kSetConfiguration) {
    selectedConfiguration_ = uint8_t(setup.wValue);
    return reply;
  }
  if (setup.bmRequestType == 0x02 && setup.bRequest == kClearFeature &&
      setup.wValue == kEndpointHalt) {
    // The host clears the endpoint's halt; a pipe told never to answer stays that way.
    auto it = endpointBehaviour_.find(uint8_t(setup.wIndex));
    if (it != endpointBehaviour_.end() && it->second == Answer::Stall) endpointBehaviour_.erase(it);
    return reply;
  }

  // Class requests name the control interface; anything else is not ours.
  bool classToInterface = (setup.bmRequestType & 0x7F) == 0x21;
  // Both directions, 0x21 and 0xA1, pass the mask above. The control interface is looked up per
  // request, so a replaced configuration counts at once.
  if (!classToInterface || (setup.wIndex & 0xFF) != ControlInterface() || (setup.wIndex >> 8) != 0) {
    reply.answer = Answer::Stall;
    return reply;
  }
  switch (setup.bRequest) {
    case kSetLineCoding: {
      // Checked before parsing, because FromBytes would quietly fill the missing fields with
      // zeros.
      if (hostData.size() < 7) {
        reply.answer = Answer::Stall;
        break;
      }
      LineCoding wanted = LineCoding::FromBytes(hostData);
      // A coding the line cannot carry is refused and the old one stays.
      bool dataBitsValid = (wanted.dataBits >= 5 && wanted.dataBits <= 8) || wanted.dataBits == 16;
      if (!dataBitsValid || wanted.parityType > 4 || wanted.charFormat > 2 ||
          refusedRates_.contains(wanted.dteRate)) {
        reply.answer = Answer::Stall;
        break;
      }
      lineCoding_ = wanted;
      break;
    }
    case kGetLineCoding: {
      auto bytes = lineCoding_.Bytes();
      // The set length can only shorten the answer: 3 gives the first three rate bytes, while 20
      // or no setting gives all 7.
      size_t n = std::min(lineCodingAnswerLength_.value_or(bytes.size()), bytes.size());
      reply.data.assign(bytes.begin(), bytes.begin() + n);
      break;
    }
    case kSetControlLineState:
      controlLineState_ = setup.wValue;
      break;
    case kSendBreak:
      break;
    default:
      reply.answer = Answer::Stall;
      break;
  }
  return reply;
}

InReply OrvSensor::ReadIn(uint8_t endpointAddress, size_t room) {
  bool roomFreed = false;
  InReply reply = ReadInLocked(endpointAddress, room, &roomFreed);
  // Room in the loopback buffer: a NAKed bulk OUT may go now.
  if (roomFreed) NotifyEndpoint(kBulkOutEndpoint);
  return reply;
}

// Takes the mutex itself and releases it on return, which is why the freed room is reported
// through a flag and ReadIn does the notifying.
InReply OrvSensor::ReadInLocked(uint8_t endpointAddress, size_t room, bool* roomFreed) {
  std::lock_guard lock(mutex_);
  if (auto it = endpointBehaviour_.find(endpointAddress); it != endpointBehaviour_.end()) {
    if (it->second != Answer::Ack) return InReply{.answer = it->second};
  }
  InReply reply;
  if (endpointAddress == kNotifyEndpoint) {
    if (notifications_.empty()) return reply;
    std::vector<uint8_t> n = std::move(notifications_.front());
    notifications_.pop_front();
    // The notification has already left the queue, so what is cut off is lost: 10 bytes read with
    // room 8 lose the last 2.
    if (n.size() > room) n.resize(room);
    reply.answer = Answer::Ack;
    reply.data = std::move(n);
    return reply;
  }
  if (endpointAddress == kBulkInEndpoint) {
    if (toHost_.empty() || room == 0) return reply;
    // Unlike a notification, the rest stays queued: of 100 bytes read with room 64, 36 wait for
    // the next read.
    size_t n = std::min(room, toHost_.size());
    reply.answer = Answer::Ack;
    reply.data.assign(toHost_.begin(), toHost_.begin() + long(n));
    toHost_.erase(toHost_.begin(), toHost_.begin() + long(n));
    *roomFreed = loopback_;
    return reply;
  }
  reply.answer = Answer::Stall;
  return reply;
}

OutReply OrvSensor::WriteOut(uint8_t endpointAddress, std::span<const uint8_t> data) {
  bool looped = false;
  OutReply reply;
  {
    std::lock_guard lock(mutex_);
    // A set behaviour is looked up before the address is checked, so it also works for an endpoint
    // this sensor does not have.
    if (auto it = endpointBehaviour_.find(endpointAddress); it != endpointBehaviour_.end()) {
      if (it->second != Answer::Ack) return OutReply{.answer = it->second};
    }
    if (endpointAddress != kBulkOutEndpoint) return OutReply{.answer = Answer::Stall};
    if (!takingBulkOut_) return OutReply{.answer = Answer::Nak};
    // An empty queue takes a write of any size, or one larger than the capacity would be NAKed
    // forever. With capacity 100, 30 bytes on top of 80 must wait, but 120 into an empty queue
    // pass.
    if (loopback_ && !toHost_.empty() && toHost_.size() + data.size() > loopbackCapacity_) {
      return OutReply{.answer = Answer::Nak};
    }
    // Reached only by accepted writes, so a NAKed one that is sent again is counted once. The
    // count goes on even when the record limit is 0.
    receivedCount_ += data.size();
    if (receivedRecordLimit_ > 0) {
      // With a limit of 1000 the record grows to at most 1250 bytes between writes; one byte more
      // cuts it back to the newest 1000.
      fromHost_.insert(fromHost_.end(), data.begin(), data.end());
      // Trimmed in blocks, so a full record costs one move per quarter of it.
      if (fromHost_.size() > receivedRecordLimit_ + receivedRecordLimit_ / 4) {
        fromHost_.erase(fromHost_.begin(), fromHost_.end() - long(receivedRecordLimit_));
      }
    }
    if (loopback_ && !data.empty()) {
      toHost_.insert(toHost_.end(), data.begin(), data.end());
      looped = true;
    }
    // A write is taken whole or not at all.
    reply.accepted = data.size();
  }
  if (looped) NotifyEndpoint(kBulkInEndpoint);
  return reply;
}

}  // namespace devices
