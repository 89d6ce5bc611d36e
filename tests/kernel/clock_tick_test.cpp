// The clock tick: at each tick the machine offers, a timer's DPC runs, a
// wait's time limit ends and a delay ends at the first tick at or after the
// due time (never before it); a driver's resolution request makes the tick
// finer and the tick count keeps counting across the change; a device's own
// interrupt does not wait for the tick.
#include <gtest/gtest.h>

#include <string>

#include "driver/platform/platform.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"

namespace {

// Times are in the kernel's units of 100 ns, so 10000 is one millisecond. Each test works out by
// arithmetic the tick at which something must end, moves the clock by AdvanceClock or by a wait,
// and compares the result with emu::ElapsedTime(). For timers, RecordTime stores the moment its
// DPC ran in a Fired record. One fixture runs its tests with several tick lengths; the other
// starts from the multiprocessor tick and checks changes to it and a timer that ignores it.
constexpr int64_t kMs = 10000;

// A negative due time counts from now, a positive one is an absolute system time, so `units` must
// be above zero.
LARGE_INTEGER Relative(LONGLONG units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

// Rounds up to a multiple of `tick`, taking ticks to lie on multiples from time zero. With a tick
// of 100000, 100000 stays and 100001 becomes 200000.
int64_t FirstTickAtOrAfter(int64_t time, int64_t tick) { return (time + tick - 1) / tick * tick; }

// The kernel holds pointers to the timer and the DPC while they are queued, so a Fired must stay
// in place until the DPC has run. `at` is -1 until then, because 0 is a valid time.
struct Fired {
  KTIMER timer;
  KDPC dpc;
  int64_t at = -1;
};

VOID NTAPI RecordTime(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<Fired*>(context)->at = emu::ElapsedTime();
}

class ClockTickTest : public emu_test::KernelTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.timerResolution = GetParam();
    return options;
  }
};

TEST_P(ClockTickTest, TimersWaitsAndDelaysEndAtTheFirstTickAtOrAfterTheirDueTime) {
  const int64_t tick = GetParam();
  ASSERT_EQ(KeQueryTimeIncrement(), static_cast<ULONG>(tick));
  // Relative due times from a start on a tick and from one between ticks.
  const int64_t dues[] = {1, tick - 1, tick, tick + 1, 5 * kMs, 20 * kMs, 5 * tick / 2};
  // 30007 units lie between ticks even at the finest tick of 10000, where they are 7 past one.
  for (int64_t startOffset : {int64_t{0}, 3 * kMs + 7}) {
    for (int64_t due : dues) {
      SCOPED_TRACE("tick " + std::to_string(tick) + ", start offset " + std::to_string(startOffset) +
                   ", due " + std::to_string(due));
      // Start on a fresh tick, then move off it.
      emu::AdvanceClock(FirstTickAtOrAfter(emu::ElapsedTime() + 1, tick) - emu::ElapsedTime());
      emu::AdvanceClock(startOffset);
      const int64_t start = emu::ElapsedTime();
      // The rounding applies to the end, not to the length. At a tick of 156250, a start 30007
      // past a tick with a due time of 156250 ends at the second tick from there, not the first.
      const int64_t expected = FirstTickAtOrAfter(start + due, tick);
      ASSERT_GT(expected, start);

      Fired f;
      KeInitializeTimer(&f.timer);
      KeInitializeDpc(&f.dpc, RecordTime, &f);
      KeSetTimer(&f.timer, Relative(due), &f.dpc);
      // Nothing signals this event, so the wait can end only by its limit. The wait also moves the
      // clock on for the timer set just before it.
      KEVENT never;
      KeInitializeEvent(&never, NotificationEvent, FALSE);
      LARGE_INTEGER limit = Relative(due);
      EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &limit), STATUS_TIMEOUT);
      EXPECT_EQ(emu::ElapsedTime(), expected) << "the wait's time limit";
      // The wait's return does not show that the DPC has run, so it is given time to finish before
      // `at` is read.
      emu::WaitForIdle();
      EXPECT_EQ(f.at, expected) << "the timer's DPC";

      // Brings the clock to twice startOffset past a multiple of the tick: on a tick for 0, and
      // 60014 units past one for 30007, so the delay too is tried from between ticks.
      emu::AdvanceClock(startOffset + tick - (emu::ElapsedTime() - start) % tick);
      const int64_t delayStart = emu::ElapsedTime();
      LARGE_INTEGER interval = Relative(due);
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
      EXPECT_EQ(emu::ElapsedTime(), FirstTickAtOrAfter(delayStart + due, tick)) << "the delay";
    }
  }
}

TEST_P(ClockTickTest, DueTimeMinusOneExpiresAtTheNextTick) {
  const int64_t tick = GetParam();
  for (int64_t offset : {int64_t{0}, int64_t{1}, tick / 2, tick - 1}) {
    emu::AdvanceClock(FirstTickAtOrAfter(emu::ElapsedTime() + 1, tick) - emu::ElapsedTime() + offset);
    const int64_t start = emu::ElapsedTime();
    Fired f;
    KeInitializeTimer(&f.timer);
    KeInitializeDpc(&f.dpc, RecordTime, &f);
    KeSetTimer(&f.timer, Relative(1), &f.dpc);
    EXPECT_EQ(f.at, -1) << "not at once";
    emu::AdvanceClock(tick);
    // start - offset is the tick the round began from. With offset 0 the due time is one unit past
    // it and a whole tick passes; with tick - 1 the due time falls exactly on the next tick.
    EXPECT_EQ(f.at, start - offset + tick) << "offset " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTick, ClockTickTest,
                         ::testing::Values(emu::kFinestTick, emu::kUniprocessorTick,
                                           emu::kMultiprocessorTick),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return "Tick" + std::to_string(info.param);
                         });

// Unless told otherwise the machine is what Windows 2000/XP runs on most: two
// processors and their clock's 15.625 ms tick, so every test that does not
// ask for a finer tick meets the coarse one.
class DefaultMachineTest : public emu_test::KernelTest {};

TEST_F(DefaultMachineTest, TicksAtTheMultiprocessorTickOnTwoProcessors) {
  EXPECT_EQ(KeQueryTimeIncrement(), static_cast<ULONG>(emu::kMultiprocessorTick));
  EXPECT_EQ(emu::ProcessorCount(), 2);
  Fired f;
  KeInitializeTimer(&f.timer);
  KeInitializeDpc(&f.dpc, RecordTime, &f);
  const int64_t start = emu::ElapsedTime();
  KeSetTimer(&f.timer, Relative(kMs), &f.dpc);
  emu::AdvanceClock(emu::kMultiprocessorTick + kMs);
  EXPECT_EQ(f.at, FirstTickAtOrAfter(start + kMs, emu::kMultiprocessorTick))
      << "a 1 ms timer waits for the next 15.625 ms tick";
}

class MultiprocessorTickTest : public emu_test::KernelTest {
 protected:
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.timerResolution = emu::kMultiprocessorTick;
    return options;
  }
};

TEST_F(MultiprocessorTickTest, AResolutionRequestMakesTheTickFinerUntilItIsTakenBack) {
  LARGE_INTEGER ticks;
  emu::AdvanceClock(2 * emu::kMultiprocessorTick + 5 * kMs);
  KeQueryTickCount(&ticks);
  // 312500 + 50000 units have passed, which holds two whole ticks of 156250.
  EXPECT_EQ(ticks.QuadPart, 2);

  EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
  EXPECT_EQ(KeQueryTimeIncrement(), 10000u);
  // A request finer than the finest tick gets the finest.
  EXPECT_EQ(emu::RequestTimerResolution(5000), 10000);
  // The request for 10000 made above still stands, so taking this one back leaves the tick as it
  // is.
  EXPECT_EQ(emu::ReleaseTimerResolution(5000), 10000);
  Fired f;
  KeInitializeTimer(&f.timer);
  KeInitializeDpc(&f.dpc, RecordTime, &f);
  const int64_t start = emu::ElapsedTime();
  KeSetTimer(&f.timer, Relative(1), &f.dpc);
  emu::AdvanceClock(20 * kMs);
  EXPECT_EQ(f.at, start + 10000) << "the next 1 ms tick";
  KeQueryTickCount(&ticks);
  // The clock stands at 562500: 250000 units after the second long tick make 25 short ones, so the
  // count is 27.
  EXPECT_EQ(ticks.QuadPart, 2 + (emu::ElapsedTime() - 2 * emu::kMultiprocessorTick) / 10000)
      << "two ticks of 15.625 ms, then 1 ms ones from the last of them";

  EXPECT_EQ(ExSetTimerResolution(0, FALSE), static_cast<ULONG>(emu::kMultiprocessorTick));
  EXPECT_EQ(emu::ReleaseTimerResolution(10000), -1) << "nothing left to take back";
  const int64_t before = ticks.QuadPart;
  // A span of exactly one tick holds one tick wherever it starts.
  emu::AdvanceClock(emu::kMultiprocessorTick);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, before + 1);
}

TEST_F(MultiprocessorTickTest, ADeviceInterruptComesAtItsOwnTimeNotAtATick) {
  Fired f;
  KeInitializeTimer(&f.timer);
  KeInitializeDpc(&f.dpc, RecordTime, &f);
  // 30001 is a multiple of neither 10000 nor 156250, so a timer rounded to a tick would show a
  // different time.
  const int64_t at = 3 * kMs + 1;
  EXPECT_FALSE(emu::SetDeviceTimer(&f.timer, at, &f.dpc));
  emu::AdvanceClock(emu::kMultiprocessorTick);
  EXPECT_EQ(f.at, at);
  // KeCancelTimer returns TRUE only for a timer still queued.
  EXPECT_FALSE(KeCancelTimer(&f.timer)) << "it expired";
}

}  // namespace
