// The scheduler as tests drive it: moving virtual time, letting the system
// settle, threads registered from outside, hang detection, the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "driver/platform/platform.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"

namespace {

// Checks how the emulated scheduler moves time and notices hangs, with the test body itself
// running as the boot thread. Most tests use virtual time: they set timers or block threads, let
// AdvanceClock, WaitForIdle or a wait of their own drive the system, then compare the recorded
// times. The death tests run in a child process and match the hang message it dies with. The last
// fixture switches to the real clock, where only lower bounds can be checked.
constexpr LONGLONG kMs = 10000;

// Kernel times are in units of 100 ns, and a negative value means "from now" while a positive one
// is an absolute time. Relative(5 * kMs) is therefore -50000, or 5 ms ahead.
LARGE_INTEGER Relative(LONGLONG units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

class SchedulerTest : public emu_test::KernelTest {};

// A chain across deadlines: a timer's DPC wakes a thread, which sets a second
// timer; each step only happens if the system settled after the one before.
struct Chain {
  KTIMER first;
  KDPC firstDpc;
  KEVENT wake;
  KTIMER second;
  KDPC secondDpc;
  // Minus one marks a step that did not happen, since elapsed time starts at zero.
  int64_t secondRanAt = -1;
  int64_t threadWokeAt = -1;
};

TEST_F(SchedulerTest, AdvanceClockRunsEveryDeadlineInBetweenInOrder) {
  Chain chain;
  KeInitializeTimer(&chain.first);
  KeInitializeTimer(&chain.second);
  // A synchronization event stays set until one wait takes it, so the chain works whether the
  // thread reaches its wait before or after the DPC sets the event.
  KeInitializeEvent(&chain.wake, SynchronizationEvent, FALSE);
  KeInitializeDpc(
      &chain.firstDpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        KeSetEvent(&static_cast<Chain*>(context)->wake, 0, FALSE);
      },
      &chain);
  KeInitializeDpc(
      &chain.secondDpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<Chain*>(context)->secondRanAt = emu::ElapsedTime();
      },
      &chain);
  HANDLE thread = Start(
      [](PVOID context) {
        auto* c = static_cast<Chain*>(context);
        KeWaitForSingleObject(&c->wake, Executive, KernelMode, FALSE, nullptr);
        c->threadWokeAt = emu::ElapsedTime();
        // The due time counts from the moment the thread runs, so the second deadline depends on
        // when the first was really served.
        KeSetTimer(&c->second, Relative(3 * kMs), &c->secondDpc);
      },
      &chain);
  KeSetTimer(&chain.first, Relative(5 * kMs), &chain.firstDpc);

  // Timers expire on clock ticks, so each expected time is rounded up to one. The second is worked
  // out from the rounded first, because that is when the thread set its timer; rounding 5 + 3 ms
  // in one go could give an earlier tick.
  const int64_t woke = emu_test::TickAtOrAfter(5 * kMs);
  const int64_t secondRan = emu_test::TickAtOrAfter(woke + 3 * kMs);
  // Goes 2 ms past the last deadline to show that the clock stops at the requested time and not at
  // the last expiry.
  emu::AdvanceClock(secondRan + 2 * kMs);
  EXPECT_EQ(emu::ElapsedTime(), secondRan + 2 * kMs);
  EXPECT_EQ(chain.threadWokeAt, woke);
  EXPECT_EQ(chain.secondRanAt, secondRan);
  // The thread uses chain, which lives on this stack, so it has to end before the test returns.
  Join(thread);
}

TEST_F(SchedulerTest, WaitForIdleLetsThreadsRunWithoutMovingTime) {
  struct Steps {
    std::atomic<int> done{0};
  } steps;
  HANDLE thread = Start(
      [](PVOID context) {
        auto* s = static_cast<Steps*>(context);
        s->done = 1;
        LARGE_INTEGER delay = Relative(5 * kMs);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        s->done = 2;
      },
      &steps);
  // Returns once the thread is blocked in its delay. The first step is then done, the second is
  // not, and the clock still reads zero.
  emu::WaitForIdle();
  EXPECT_EQ(steps.done.load(), 1);
  EXPECT_EQ(emu::ElapsedTime(), 0);
  emu::AdvanceClock(emu_test::TickAtOrAfter(5 * kMs));
  EXPECT_EQ(steps.done.load(), 2);
  Join(thread);
}

TEST_F(SchedulerTest, AttachedThreadTakesPartInVirtualTime) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::promise<void> attached;
  int64_t timedOutAt = -1;
  NTSTATUS status = STATUS_PENDING;
  std::thread application([&] {
    // Registers this std::thread with the scheduler for the life of the object. It is declared
    // first so that it covers both the wait and the reading of the clock.
    emu::AttachedThread registration("application");
    attached.set_value();
    LARGE_INTEGER limit = Relative(50 * kMs);
    status = KeWaitForSingleObject(&never, Executive, UserMode, FALSE, &limit);
    timedOutAt = emu::ElapsedTime();
  });
  // Until it is registered the clock must not move; a std:: wait keeps this
  // thread running in the scheduler's eyes.
  attached.get_future().wait();
  emu::AdvanceClock(100 * kMs);
  // status and timedOutAt are plain variables written by the other thread; the join is what makes
  // reading them here well defined.
  application.join();
  EXPECT_EQ(status, STATUS_TIMEOUT);
  EXPECT_EQ(timedOutAt, emu_test::TickAtOrAfter(50 * kMs));
}

TEST_F(SchedulerTest, WaitOnAnUnregisteredThreadIsReported) {
  KEVENT event;
  // Set from the start, so the wait succeeds at once and the test needs no clock movement. What is
  // under test is the report, which comes even though the wait works.
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  NTSTATUS status = STATUS_PENDING;
  std::thread stranger([&] {
    LARGE_INTEGER limit = Relative(kMs);
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit);
    KeSetEvent(&event, 0, FALSE);  // signalling needs no registration
  });
  stranger.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  ExpectVerifierReport("unregistered-thread");
}

using SchedulerDeathTest = SchedulerTest;

TEST_F(SchedulerDeathTest, EveryThreadWaitingWithNoDeadlineIsAHangNamingEachWaiter) {
  // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters in a process that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static KEVENT never;
        KeInitializeEvent(&never, SynchronizationEvent, FALSE);
        HANDLE thread = Start(
            [](PVOID) {
              // The expected message looks for this name, which proves that the report lists the
              // started thread as well as the boot thread.
              emu::SetCurrentThreadName("stuck");
              KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            },
            nullptr);
        ZwClose(thread);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      "hang: (.|\n)*boot thread 'boot' in KeWaitForSingleObject(.|\n)*'stuck' in "
      "KeWaitForSingleObject on synchronization event");
}

TEST_F(SchedulerDeathTest, TimersThatCanWakeNothingDoNotHideAHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The timer has no DPC and no thread waits on it, so its expiries can wake nobody. The endless
  // wait must count as a hang although a deadline is always pending.
  EXPECT_DEATH(
      {
        static KTIMER ticker;
        KeInitializeTimer(&ticker);
        KeSetTimerEx(&ticker, Relative(3 * kMs), 3, nullptr);
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      "hang: ");
}

TEST_F(SchedulerDeathTest, BusyTimersDoNotHideAHangForEver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Here the timer does run a DPC, which might set an event, so a pending deadline alone proves
  // nothing. The time limit decides: 60 * 1000 * kMs is 60 s, the figure in the message.
  EXPECT_DEATH(
      {
        emu::SetHangTimeLimit(60 * 1000 * kMs);
        static KTIMER ticker;
        static KDPC tick;
        KeInitializeTimer(&ticker);
        KeInitializeDpc(&tick, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
        KeSetTimerEx(&ticker, Relative(3 * kMs), 3, &tick);
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      "hang: the boot thread has waited with no time limit for 60 s");
}

TEST_F(SchedulerDeathTest, AWaitLoopThatRetriesEverySecondIsAHangAfterAnHour) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each wait has a limit and ends, so no single one is a hang; it is the row of timeouts that
  // counts as no progress. The message comes at 3601 s, the first one-second step beyond an hour.
  EXPECT_DEATH(
      {
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER second = Relative(1000 * kMs);
        while (KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &second) == STATUS_TIMEOUT) {
        }
      },
      "hang: the boot thread has made no progress for 3601 s");
}

TEST_F(SchedulerTest, LongAdvancesAndWaitsThatEndAreProgress) {
  // Two hours in one step, then an hour and a half of one-second waits each
  // ended by the event a periodic timer's DPC sets: no hang.
  struct Ticker {
    KTIMER timer;
    KDPC dpc;
    KEVENT event;
  } t;
  KeInitializeTimer(&t.timer);
  KeInitializeEvent(&t.event, SynchronizationEvent, FALSE);
  KeInitializeDpc(
      &t.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<Ticker*>(context)->event, 0, FALSE); },
      &t);
  emu::AdvanceClock(7200LL * 1000 * kMs);
  // The first due time is in 100 ns units but the period is in milliseconds, so both mean half a
  // second.
  KeSetTimerEx(&t.timer, Relative(500 * kMs), 500, &t.dpc);
  LARGE_INTEGER second = Relative(1000 * kMs);
  // 10800 waits of half a second make 5400 s, an hour and a half. The one-second limit is longer
  // than the timer's period, so the event should end each wait before it times out.
  for (int i = 0; i < 5400 * 2; ++i) {
    ASSERT_EQ(KeWaitForSingleObject(&t.event, Executive, KernelMode, FALSE, &second), STATUS_SUCCESS);
  }
  // The timer is on this stack and periodic, so it has to be cancelled before it goes out of
  // scope.
  KeCancelTimer(&t.timer);
}

TEST_F(SchedulerTest, PeriodicTimerKeepsTimeMovingSoLongWaitsEnd) {
  // Nothing waits without a deadline here, yet only the timer is due: time
  // moves from expiry to expiry until the wait's own limit.
  KTIMER ticker;
  KeInitializeTimer(&ticker);
  KeSetTimerEx(&ticker, Relative(3 * kMs), 3, nullptr);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER limit = Relative(1000 * kMs);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &limit), STATUS_TIMEOUT);
  EXPECT_EQ(emu::ElapsedTime(), 1000 * kMs);
  KeCancelTimer(&ticker);
}

class RealClockTest : public SchedulerTest {
 protected:
  // The clock mode is the only option changed; the others keep their defaults.
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.clock = emu::ClockMode::Real;
    return options;
  }
};

TEST_F(RealClockTest, TimersAndTimeLimitsFollowTheSteadyClock) {
  EXPECT_EQ(emu::CurrentClockMode(), emu::ClockMode::Real);
  struct Fired {
    KTIMER timer;
    KDPC dpc;
    KEVENT event;
  } fired;
  KeInitializeTimer(&fired.timer);
  KeInitializeEvent(&fired.event, NotificationEvent, FALSE);
  KeInitializeDpc(
      &fired.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<Fired*>(context)->event, 0, FALSE); },
      &fired);
  KeSetTimer(&fired.timer, Relative(5 * kMs), &fired.dpc);
  // Far longer than the 5 ms timer, so a slow machine does not fail the test, while a timer that
  // never fires still ends it.
  LARGE_INTEGER generous = Relative(5000 * kMs);
  EXPECT_EQ(KeWaitForSingleObject(&fired.event, Executive, KernelMode, FALSE, &generous), STATUS_SUCCESS);
  EXPECT_GE(emu::ElapsedTime(), 5 * kMs);

  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // Real time has already passed by now, so the second wait is measured as a difference and not
  // from zero.
  int64_t before = emu::ElapsedTime();
  LARGE_INTEGER limit = Relative(20 * kMs);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &limit), STATUS_TIMEOUT);
  EXPECT_GE(emu::ElapsedTime() - before, 20 * kMs);
}

}  // namespace
