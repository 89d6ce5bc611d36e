// The interface a simulated USB device offers the emulated host: its
// descriptors, its answers to control requests, and its endpoints. The bus
// driver calls it from its own service context; a device that gains data or
// room later tells the bus through DeviceHost::EndpointChanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emu::usb {

// The eight bytes of a control request's setup stage.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
};

// How a device answers one request or transfer.
enum class Answer {
  Ack,    // done: data moved as given
  Stall,  // the endpoint stalls the request
  Nak,    // not now: the host tries again when the device reports a change
};

struct ControlReply {
  Answer answer = Answer::Ack;
  std::vector<uint8_t> data;  // device-to-host data (the host cuts it to wLength)
  // Virtual time in 100-ns units before the answer reaches the host. A Nak
  // control request stays outstanding until the host cancels it.
  int64_t delay = 0;
};

struct InReply {
  Answer answer = Answer::Nak;
  std::vector<uint8_t> data;  // at most the room the host offered
};

struct OutReply {
  Answer answer = Answer::Ack;
  size_t accepted = 0;  // bytes taken; fewer than offered is a short transfer
};

// The host side a device talks back to.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  // Data or room appeared on an endpoint (or the device changed its mind about
  // a stall): the host retries what is outstanding there.
  virtual void EndpointChanged(uint8_t endpointAddress) = 0;
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  virtual std::vector<uint8_t> DeviceDescriptor() = 0;
  // The whole configuration descriptor set, wTotalLength bytes or any other
  // size a faulty device gives; the host learns the device's pipes from it.
  virtual std::vector<uint8_t> ConfigurationDescriptor() = 0;

  // Every control request on the default pipe, standard ones included
  // (GET_DESCRIPTOR, SET_CONFIGURATION, CLEAR_FEATURE(ENDPOINT_HALT) of a
  // pipe reset), as it arrives from the host.
  virtual ControlReply Control(const SetupPacket& setup, std::span<const uint8_t> hostData) = 0;
  // An IN transfer with room for `room` bytes.
  virtual InReply ReadIn(uint8_t endpointAddress, size_t room) = 0;
  // An OUT transfer offering `data`.
  virtual OutReply WriteOut(uint8_t endpointAddress, std::span<const uint8_t> data) = 0;

  // Attached by the bus driver for the device's lifetime on the bus.
  void AttachHost(DeviceHost* host) { host_ = host; }
  DeviceHost* Host() const { return host_; }

 protected:
  void NotifyEndpoint(uint8_t endpointAddress) {
    if (host_ != nullptr) host_->EndpointChanged(endpointAddress);
  }

 private:
  DeviceHost* host_ = nullptr;
};

}  // namespace emu::usb
