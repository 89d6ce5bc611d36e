/*
 * Holds wire events in a queue that one mutex guards together with its byte count, drop count and
 * sink. Recording shows an event to the sink, then queues it and drops from the old end until the
 * kept data fits the limit. The queries return copies, so a caller can go through a result while
 * recording goes on.
 */
#include "emu/usb/wire_log.h"

#include <utility>

namespace emu::usb {

void WireLog::Record(WireEvent event) {
  std::lock_guard lock(mutex_);
  if (sink_) sink_(event);
  // Counted before the move below, which takes the data out of `event`.
  retainedBytes_ += event.data.size();
  events_.push_back(std::move(event));
  // With a limit of 100, events of 60 and 70 bytes make 130, so the 60 goes and 70 stays.
  while (events_.size() > 1 && retainedBytes_ > retentionLimit_) {
    retainedBytes_ -= events_.front().data.size();
    events_.pop_front();
    ++dropped_;
  }
}

void WireLog::SetRetention(size_t dataBytes) {
  std::lock_guard lock(mutex_);
  retentionLimit_ = dataBytes;
  while (events_.size() > 1 && retainedBytes_ > retentionLimit_) {
    retainedBytes_ -= events_.front().data.size();
    events_.pop_front();
    ++dropped_;
  }
}

void WireLog::SetSink(Sink sink, bool replayRetained) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  if (sink_ && replayRetained) {
    for (const WireEvent& event : events_) sink_(event);
  }
}

size_t WireLog::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<WireEvent> WireLog::Events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

std::vector<WireEvent> WireLog::Events(WireKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<WireEvent> out;
  for (const WireEvent& e : events_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<WireEvent> WireLog::Requests(uint8_t bRequest) const {
  std::lock_guard lock(mutex_);
  std::vector<WireEvent> out;
  for (const WireEvent& e : events_) {
    if (e.kind == WireKind::Control && e.setup.bRequest == bRequest) out.push_back(e);
  }
  return out;
}

size_t WireLog::Count(WireKind kind) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const WireEvent& e : events_) n += e.kind == kind ? 1 : 0;
  return n;
}

void WireLog::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  retainedBytes_ = 0;
  // The sink and the limit stay as set.
  dropped_ = 0;
}

}  // namespace emu::usb
