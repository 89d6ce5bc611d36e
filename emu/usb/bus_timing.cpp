#include "emu/usb/bus_timing.h"

#include <algorithm>

namespace emu::usb {

int64_t BusFigures::BulkBytesPerSecond() const {
  if (framePeriod <= 0) return 0;
  return int64_t(bulkPacketSize * bulkPacketsPerFrame) * 10'000'000 / framePeriod;
}

BusFigures FiguresFor(BusSpeed speed) {
  switch (speed) {
    case BusSpeed::Full: return {.framePeriod = 10000, .bulkPacketSize = 64, .bulkPacketsPerFrame = 19};
    case BusSpeed::High: return {.framePeriod = 1250, .bulkPacketSize = 512, .bulkPacketsPerFrame = 13};
    case BusSpeed::Untimed: break;
  }
  return {};
}

const char* SpeedName(BusSpeed speed) {
  switch (speed) {
    case BusSpeed::Full: return "full";
    case BusSpeed::High: return "high";
    case BusSpeed::Untimed: break;
  }
  return "untimed";
}

BusSchedule::BusSchedule(BusSpeed speed) : speed_(speed), figures_(FiguresFor(speed)) {}

void BusSchedule::SetSpeed(BusSpeed speed) {
  speed_ = speed;
  figures_ = FiguresFor(speed);
  in_ = {};
  out_ = {};
}

int64_t BusSchedule::FrameAt(int64_t time) const {
  return figures_.framePeriod > 0 ? std::max<int64_t>(time, 0) / figures_.framePeriod : 0;
}

int64_t BusSchedule::FrameEnd(int64_t frame) const { return (frame + 1) * figures_.framePeriod; }

size_t BusSchedule::BulkPackets(size_t moved, size_t requested) const {
  const size_t size = figures_.bulkPacketSize;
  if (size == 0) return 0;
  size_t packets = (moved + size - 1) / size;
  // A transfer that stops before its length on a packet boundary (or that
  // moved nothing) is ended by a zero-length packet.
  if (moved % size == 0 && moved < requested) ++packets;
  return std::max<size_t>(packets, 1);
}

int64_t BusSchedule::Reserve(Cursor& cursor, size_t packets, int64_t now) {
  const size_t budget = figures_.bulkPacketsPerFrame;
  int64_t frame = FrameAt(now);
  size_t used = 0;
  if (cursor.frame >= frame) {
    frame = cursor.frame;
    used = cursor.used;
  }
  if (used >= budget) {
    ++frame;
    used = 0;
  }
  // The first frame takes what is left of its budget, every later one a whole
  // budget; the last frame is the one the final packet lands in.
  size_t first = std::min(packets, budget - used);
  size_t rest = packets - first;
  if (rest == 0) {
    cursor = {frame, used + first};
  } else {
    int64_t more = int64_t((rest + budget - 1) / budget);
    size_t inLast = rest - size_t(more - 1) * budget;
    cursor = {frame + more, inLast};
    frame += more;
  }
  return FrameEnd(frame);
}

int64_t BusSchedule::ReserveBulk(bool in, size_t moved, size_t requested, int64_t now) {
  if (!Timed()) return now;
  return Reserve(in ? in_ : out_, BulkPackets(moved, requested), now);
}

int64_t BusSchedule::PollPeriod(uint8_t bInterval) const {
  if (speed_ == BusSpeed::High) {
    int exponent = std::clamp<int>(bInterval, 1, 16) - 1;
    return int64_t(1) << exponent;
  }
  return std::max<int64_t>(bInterval, 1);
}

int64_t BusSchedule::ReserveInterrupt(InterruptPoll& poll, uint8_t bInterval, size_t maxPacket,
                                      size_t moved, int64_t now) {
  if (!Timed()) return now;
  const int64_t period = PollPeriod(bInterval);
  const size_t packet = std::max<size_t>(maxPacket, 1);
  // A transfer that fills its last packet exactly still takes one poll per
  // packet; an empty one takes one poll for its zero-length packet.
  size_t packets = std::max<size_t>((moved + packet - 1) / packet, 1);
  int64_t earliest = std::max(FrameAt(now), poll.lastFrame + 1);
  int64_t firstPoll = (earliest + period - 1) / period * period;
  int64_t lastPoll = firstPoll + int64_t(packets - 1) * period;
  poll.lastFrame = lastPoll;
  return FrameEnd(lastPoll);
}

}  // namespace emu::usb
