#include "emu/usb/wire_log.h"

#include <utility>

namespace emu::usb {

void WireLog::Record(WireEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<WireEvent> WireLog::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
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
}

}  // namespace emu::usb
