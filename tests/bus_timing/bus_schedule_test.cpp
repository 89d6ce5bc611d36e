// The frame schedule on its own: which frame carries a transfer's last packet,
// and so when the host reports it done.
#include <gtest/gtest.h>

#include <vector>

#include "emu/usb/bus_timing.h"

namespace {

using emu::usb::BusSchedule;
using emu::usb::BusSpeed;
using emu::usb::FiguresFor;
using emu::usb::InterruptPoll;

// Times here count units of 100 ns, so 10000 is 1 ms and a second is 10'000'000. Expected
// completions are frame ends: a transfer whose last packet goes in frame n completes at (n + 1) *
// kMs.
constexpr int64_t kMs = 10000;   // one full-speed frame
constexpr int64_t kUframe = 1250;  // one high-speed microframe

// The limits are packets per frame times packet size times frames per second: 19 * 64 * 1000 =
// 1'216'000 at full speed and 13 * 512 * 8000 = 53'248'000 at high speed. Zero stands for no limit
// on the untimed bus.
TEST(BusFigures, BulkLimitsOfEachSpeed) {
  EXPECT_EQ(FiguresFor(BusSpeed::Full).BulkBytesPerSecond(), 1'216'000);
  EXPECT_EQ(FiguresFor(BusSpeed::High).BulkBytesPerSecond(), 53'248'000);
  EXPECT_EQ(FiguresFor(BusSpeed::Untimed).BulkBytesPerSecond(), 0);
}

struct BulkStep {
  bool in;
  // A read that moves less than it requested must end with a short packet. If the bytes moved fill
  // whole packets, that is an extra zero-length one: 1152 of 4096 bytes takes 18 + 1 = 19 packets
  // and uses up the frame, so the empty read after it completes at 2 * kMs.
  size_t moved;
  size_t requested;
  int64_t answeredAt;
  int64_t completesAt;
};

struct BulkCase {
  const char* name;
  BusSpeed speed;
  std::vector<BulkStep> steps;  // answered in this order on one bus
};

TEST(BusSchedule, BulkTransfersCompleteAtTheEndOfTheFrameOfTheirLastPacket) {
  const std::vector<BulkCase> cases = {
      {"one 1024-byte write takes 16 of a frame's 19 packets", BusSpeed::Full,
       {{false, 1024, 1024, 0, kMs}}},
      {"19 full packets fit one frame, the 20th spills", BusSpeed::Full,
       {{false, 1216, 1216, 0, kMs}, {false, 1, 1, 0, 2 * kMs}}},
      {"1217 bytes need a 20th packet", BusSpeed::Full, {{false, 1217, 1217, 0, 2 * kMs}}},
      {"a second write takes what the first left of the frame", BusSpeed::Full,
       {{false, 1024, 1024, 0, kMs}, {false, 1024, 1024, 0, 2 * kMs}}},
      {"a 4096-byte read is 64 packets: four frames", BusSpeed::Full,
       {{true, 4096, 4096, 0, 4 * kMs}}},
      {"the two directions do not share the budget", BusSpeed::Full,
       {{false, 1216, 1216, 0, kMs}, {true, 1216, 1216, 0, kMs}}},
      {"a short read on a packet boundary ends with a zero-length packet", BusSpeed::Full,
       {{true, 1152, 4096, 0, kMs}, {true, 0, 4096, 0, 2 * kMs}}},
      {"an empty read still takes one packet", BusSpeed::Full,
       {{true, 0, 64, 0, kMs}}},
      {"answered mid-frame: completes at that frame's end", BusSpeed::Full,
       {{false, 64, 64, kMs + 3000, 2 * kMs}}},
      {"a later frame starts with a fresh budget", BusSpeed::Full,
       {{false, 1216, 1216, 0, kMs}, {false, 1216, 1216, kMs, 2 * kMs}}},
      {"13 packets of 512 in a microframe", BusSpeed::High,
       {{false, 6656, 6656, 0, kUframe}, {false, 512, 512, 0, 2 * kUframe}}},
      {"a 4096-byte read at high speed is 8 packets", BusSpeed::High,
       {{true, 4096, 4096, 0, kUframe}}},
      {"untimed: at once", BusSpeed::Untimed,
       {{false, 1 << 20, 1 << 20, 12345, 12345}, {true, 4096, 4096, 12345, 12345}}},
  };
  for (const BulkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new schedule for each case starts with empty frames, while the steps within a case compete
    // for the same budgets, so their order matters.
    BusSchedule schedule(c.speed);
    for (const BulkStep& step : c.steps) {
      EXPECT_EQ(schedule.ReserveBulk(step.in, step.moved, step.requested, step.answeredAt),
                step.completesAt);
    }
  }
}

TEST(BusSchedule, AFullBusMovesItsLimitEachSecond) {
  // 1024-byte transfers queued ahead of time fill every frame to its budget:
  // the ones done within the first second carry the bulk limit, to within
  // one transfer.
  for (BusSpeed speed : {BusSpeed::Full, BusSpeed::High}) {
    SCOPED_TRACE(emu::usb::SpeedName(speed));
    BusSchedule schedule(speed);
    const int64_t second = 10'000'000;
    const size_t limit = size_t(FiguresFor(speed).BulkBytesPerSecond());
    // The first transfer to end after the second stops the loop and isn't counted. Full speed gets
    // 1187 transfers, 1'215'488 bytes, as the next needs packets beyond the 19'000 available; high
    // speed gets exactly 52'000, which equals the limit. An untimed bus would complete each one at
    // time 0 and never end the loop.
    size_t doneInFirstSecond = 0;
    while (schedule.ReserveBulk(false, 1024, 1024, 0) <= second) doneInFirstSecond += 1024;
    EXPECT_LE(doneInFirstSecond, limit);
    EXPECT_GT(doneInFirstSecond, limit - 1024);
  }
}

TEST(BusSchedule, SpeedChangeForgetsReservations) {
  BusSchedule schedule(BusSpeed::Full);
  EXPECT_EQ(schedule.ReserveBulk(false, 1216, 1216, 0), kMs);
  // Setting the speed it already has must clear the reservations too; otherwise the next write
  // would find frame 0 full and complete at 2 * kMs.
  schedule.SetSpeed(BusSpeed::Full);
  EXPECT_EQ(schedule.ReserveBulk(false, 1216, 1216, 0), kMs);
  schedule.SetSpeed(BusSpeed::Untimed);
  EXPECT_EQ(schedule.ReserveBulk(false, 1216, 1216, 500), 500);
}

TEST(BusSchedule, PollPeriodFollowsBIntervalForEachSpeed) {
  struct Case {
    BusSpeed speed;
    uint8_t bInterval;
    // Counted in 1 ms frames at full speed and in microframes at high speed. Full speed takes
    // bInterval as it is, with 0 read as 1; high speed takes 2^(bInterval - 1), with bInterval
    // held to 1..16, so 4 gives 8 and 200 gives 2^15 = 32768.
    int64_t frames;
  };
  const Case cases[] = {
      {BusSpeed::Full, 0, 1},   {BusSpeed::Full, 1, 1},    {BusSpeed::Full, 10, 10},
      {BusSpeed::Full, 255, 255}, {BusSpeed::High, 0, 1},  {BusSpeed::High, 1, 1},
      {BusSpeed::High, 4, 8},   {BusSpeed::High, 16, 32768}, {BusSpeed::High, 200, 32768},
  };
  for (const Case& c : cases) {
    // The cast prints bInterval as a number; a uint8_t would be streamed as a character.
    SCOPED_TRACE(::testing::Message() << emu::usb::SpeedName(c.speed) << " bInterval " << int(c.bInterval));
    EXPECT_EQ(BusSchedule(c.speed).PollPeriod(c.bInterval), c.frames);
  }
}

// Polls fall in frames whose number is a multiple of the period, and each carries one packet. With
// period 2 and 16-byte packets, 40 bytes need three polls, in frames 0, 2 and 4, and complete at 5
// * kMs. At high speed, time 3000 lies in microframe 2, so the transfer waits for microframe 8 and
// completes at 9 * kUframe.
TEST(BusSchedule, InterruptTransfersWaitForThePipesPollingFrames) {
  struct Step {
    size_t moved;
    int64_t readyAt;
    int64_t completesAt;
  };
  struct Case {
    const char* name;
    BusSpeed speed;
    uint8_t bInterval;
    size_t maxPacket;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"every 8 ms: ready in a polling frame", BusSpeed::Full, 8, 16, {{10, 0, kMs}}},
      {"every 8 ms: the next poll after the one used", BusSpeed::Full, 8, 16,
       {{10, 0, kMs}, {10, kMs, 9 * kMs}}},
      {"every 8 ms: ready between polls", BusSpeed::Full, 8, 16, {{10, 3 * kMs + 1, 9 * kMs}}},
      {"every frame", BusSpeed::Full, 1, 16, {{10, 0, kMs}, {10, 0, 2 * kMs}, {10, 5 * kMs, 6 * kMs}}},
      {"one packet a poll", BusSpeed::Full, 2, 16, {{40, 0, 5 * kMs}}},
      {"high speed, bInterval 4: every 8 microframes", BusSpeed::High, 4, 16,
       {{10, 3000, 9 * kUframe}}},
      {"untimed: at once", BusSpeed::Untimed, 8, 16, {{10, 777, 777}, {10, 777, 777}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusSchedule schedule(c.speed);
    // Shared by the steps of a case, as they stand for transfers on one pipe: a poll already used
    // can't serve the next transfer, even one ready at the same time.
    InterruptPoll poll;
    for (const Step& step : c.steps) {
      EXPECT_EQ(schedule.ReserveInterrupt(poll, c.bInterval, c.maxPacket, step.moved, step.readyAt),
                step.completesAt);
    }
  }
}

}  // namespace
