// What crossed the USB wire between the host and one device, in order: every
// control request with its data, every bulk and interrupt transfer with its
// bytes, every pipe abort and reset. Tests read it to see what the device saw.
//
// The log keeps the newest events up to a retention limit (by data bytes, so
// a long session at full rate stays bounded), and can hand every event to a
// sink as it happens, so a complete record can be streamed to a file while
// memory holds only the tail.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "emu/usb/device_model.h"

namespace emu::usb {

enum class WireKind { Control, Bulk, Interrupt, Abort, Reset };

struct WireEvent {
  WireKind kind = WireKind::Control;
  SetupPacket setup;           // Control
  uint8_t endpoint = 0;        // transfers, aborts and resets
  uint16_t function = 0;       // aborts and resets: the URB function the driver sent
  std::vector<uint8_t> data;   // bytes that crossed, either direction
  bool stalled = false;        // the device stalled it
  bool babble = false;         // IN: the device sent more than the transfer had room for
  // The data toggles were out of step (one side reset without the other):
  // the receiver took the first packet for a repeat and dropped it; `data`
  // holds only what it kept.
  bool repeatDropped = false;
};

class WireLog {
 public:
  // Data bytes kept by default: far more than any test moves, far less than
  // a day of full-rate traffic.
  static constexpr size_t kDefaultRetainedBytes = size_t(256) << 20;
  using Sink = std::function<void(const WireEvent&)>;

  void Record(WireEvent event);
  // Keeps at most this many data bytes of the newest events (and at least the
  // newest event); older events are dropped from memory, not from the sink.
  void SetRetention(size_t dataBytes);
  // Every later event goes to the sink first, in wire order, under the log's
  // lock (so a sink must not touch this log); with replayRetained, the events
  // still kept go to it first, so it misses none from then on and sees none
  // twice. An empty sink ends streaming.
  void SetSink(Sink sink, bool replayRetained = false);
  // Events dropped by the retention limit since the last Clear.
  size_t Dropped() const;
  std::vector<WireEvent> Events() const;
  // Only the events of one kind.
  std::vector<WireEvent> Events(WireKind kind) const;
  // Control requests with this bRequest.
  std::vector<WireEvent> Requests(uint8_t bRequest) const;
  size_t Count(WireKind kind) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  // All below under mutex_; Record appends and trims, Clear empties.
  std::deque<WireEvent> events_;
  size_t retainedBytes_ = 0;
  size_t retentionLimit_ = kDefaultRetainedBytes;
  size_t dropped_ = 0;
  Sink sink_;
};

}  // namespace emu::usb
