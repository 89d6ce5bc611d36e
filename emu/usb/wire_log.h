// What crossed the USB wire between the host and one device, in order: every
// control request with its data, every bulk and interrupt transfer with its
// bytes, every pipe abort and reset. Tests read it to see what the device saw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "emu/usb/device_model.h"

namespace emu::usb {

enum class WireKind { Control, Bulk, Interrupt, Abort, Reset };

struct WireEvent {
  WireKind kind = WireKind::Control;
  SetupPacket setup;           // Control
  uint8_t endpoint = 0;        // transfers, aborts and resets
  std::vector<uint8_t> data;   // bytes that crossed, either direction
  bool stalled = false;        // the device stalled it
};

class WireLog {
 public:
  void Record(WireEvent event);
  std::vector<WireEvent> Events() const;
  // Only the events of one kind.
  std::vector<WireEvent> Events(WireKind kind) const;
  // Control requests with this bRequest.
  std::vector<WireEvent> Requests(uint8_t bRequest) const;
  size_t Count(WireKind kind) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<WireEvent> events_;
};

}  // namespace emu::usb
