// When a transfer on the emulated bus completes. A sensor's bus runs at full
// speed (1 ms frames, 64-byte bulk packets, at most 19 bulk packets a frame in
// each direction), at high speed (125 us microframes, 512-byte bulk packets,
// at most 13 a microframe) or untimed (a transfer completes as soon as the
// device has answered it). Interrupt endpoints are polled once every
// bInterval.
//
// The schedule is arithmetic on interrupt time (100-ns units since boot) and
// nothing else: frame n covers [n * period, (n + 1) * period), and the same
// sequence of transfers always gets the same completion times, so on the
// virtual clock every run gives the same figures.
#pragma once
#include <cstddef>
#include <cstdint>

namespace emu::usb {

enum class BusSpeed {
  Untimed,  // transfers complete as fast as the emulation moves them
  Full,     // 12 Mbit/s
  High,     // 480 Mbit/s
};

// What a speed allows bulk transfers. Untimed: all zero.
struct BusFigures {
  int64_t framePeriod = 0;         // 100-ns units: 10000 (1 ms) or 1250 (125 us)
  size_t bulkPacketSize = 0;       // bytes in one full bulk packet
  size_t bulkPacketsPerFrame = 0;  // bulk packets one direction gets in a frame
  // The best bulk rate in one direction: 1,216,000 at full speed,
  // 53,248,000 at high speed.
  int64_t BulkBytesPerSecond() const;
};

BusFigures FiguresFor(BusSpeed speed);
const char* SpeedName(BusSpeed speed);

// Where the previous transfer on an interrupt pipe was polled, so that the
// next one waits for a later poll.
struct InterruptPoll {
  int64_t lastFrame = -1;
};

// The frame schedule of one device's bus. Not thread-safe: the bus driver
// calls it under its own lock.
class BusSchedule {
 public:
  explicit BusSchedule(BusSpeed speed = BusSpeed::Untimed);

  BusSpeed Speed() const { return speed_; }
  bool Timed() const { return speed_ != BusSpeed::Untimed; }
  // A new speed forgets the packets reserved at the old one.
  void SetSpeed(BusSpeed speed);
  const BusFigures& Figures() const { return figures_; }

  // The frame that `time` falls in.
  int64_t FrameAt(int64_t time) const;
  // Interrupt time at which frame `frame` ends (and the next begins).
  int64_t FrameEnd(int64_t frame) const;

  // Packets a bulk transfer takes on the wire: one per full packet, one for
  // the short packet that ends it, and a zero-length packet when it ends
  // before `requested` exactly on a packet boundary (or moved nothing).
  size_t BulkPackets(size_t moved, size_t requested) const;

  // Reserves the packets of a bulk transfer that moved `moved` of `requested`
  // bytes in one direction, answered by the device at `now`: they go into the
  // frame of `now` and the frames after it, behind the packets already
  // reserved in that direction, at most bulkPacketsPerFrame a frame. Returns
  // the interrupt time at which the transfer completes: the end of the frame
  // that carries its last packet (the host controller reports completions at
  // frame ends). Untimed: `now`.
  int64_t ReserveBulk(bool in, size_t moved, size_t requested, int64_t now);

  // Polling period of an interrupt endpoint in frames of this speed: bInterval
  // frames at full speed (0 counts as 1), 2^(bInterval-1) microframes at high
  // speed (bInterval clamped to 1..16).
  int64_t PollPeriod(uint8_t bInterval) const;

  // An interrupt transfer of `moved` bytes with data ready at `now`: one
  // packet of at most maxPacket bytes each poll, in the polling frames
  // (frame numbers that are multiples of the period) at or after the frame of
  // `now` and after the pipe's previous poll. Returns the completion time,
  // the end of the last polling frame used. Untimed: `now`.
  int64_t ReserveInterrupt(InterruptPoll& poll, uint8_t bInterval, size_t maxPacket, size_t moved,
                           int64_t now);

 private:
  struct Cursor {
    int64_t frame = -1;  // the last frame with packets reserved
    size_t used = 0;     // packets reserved in it
  };
  int64_t Reserve(Cursor& cursor, size_t packets, int64_t now);

  BusSpeed speed_;
  BusFigures figures_;
  Cursor in_;
  Cursor out_;
};

}  // namespace emu::usb
