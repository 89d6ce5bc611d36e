// DPCs and kernel timers as a driver sees them: queuing rules and their return
// values, set/cancel return values, expiry order, tick rounding, periodic
// timers, timers as waitable objects, and what the verifier says about DPCs.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "driver/platform/platform.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"

namespace {

// Queues DPCs and sets kernel timers, then moves the emulator's virtual clock and checks what ran,
// when and in which order. In many tests a Probe joins a DPC to a timer, and its routine appends
// an entry to a Log that the test reads after the DPCs have finished. Nothing depends on real
// time, so expiry times can be compared exactly. They are largely computed from the tick length,
// because a timer expires on a tick. Times are in units of 100 ns, 10000 to the millisecond.
constexpr LONGLONG kMs = 10000;
constexpr ULONG kTestTag = emu::PoolTag("Test");

// A negative due time counts from now and a positive one is an absolute system time, hence the
// sign change: 20 ms becomes -200000.
LARGE_INTEGER Relative(LONGLONG units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

// Records each run of a DPC: which one, when, at what IRQL.
struct Run {
  int id;
  int64_t at;
  KIRQL irql;
};

struct Log {
  std::vector<Run> runs;  // written only by the DPC thread, read once it is idle
};

// The DPC gets the address of its Probe as context, so a Probe must stay in place while its DPC or
// timer is active.
struct Probe {
  KDPC dpc;
  KTIMER timer;
  int id = 0;
  Log* log = nullptr;
};

VOID NTAPI RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* probe = static_cast<Probe*>(context);
  probe->log->runs.push_back({probe->id, emu::ElapsedTime(), KeGetCurrentIrql()});
}

// Sets up both objects but queues nothing. The log is stored without a check and RecordDpc
// dereferences it, so it has to outlive the last run.
void InitProbe(Probe* probe, int id, Log* log) {
  probe->id = id;
  probe->log = log;
  KeInitializeDpc(&probe->dpc, RecordDpc, probe);
  KeInitializeTimer(&probe->timer);
}

std::vector<int> Order(const Log& log) {
  std::vector<int> ids;
  for (const Run& run : log.runs) ids.push_back(run.id);
  return ids;
}

using DpcsTest = emu_test::KernelTest;
using TimersTest = emu_test::KernelTest;

// What a DPC routine returns about queuing another DPC, seen from DISPATCH_LEVEL
// on the DPC thread, where nothing else can run the queue in between.
struct QueueProbe {
  KDPC outer;
  Probe inner;
  // removedAgain starts as TRUE and first as FALSE, the opposite of what the tests expect, so they
  // fail if the outer routine did not run.
  BOOLEAN first = FALSE, second = FALSE, removed = FALSE, removedAgain = TRUE;
  bool remove = false;
};

// The inner DPC cannot start before this routine returns, so the second insertion surely finds it
// queued. For the same reason the first removal must succeed and the second must find nothing.
VOID NTAPI QueueTwiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* q = static_cast<QueueProbe*>(context);
  q->first = KeInsertQueueDpc(&q->inner.dpc, nullptr, nullptr);
  q->second = KeInsertQueueDpc(&q->inner.dpc, nullptr, nullptr);
  if (q->remove) {
    q->removed = KeRemoveQueueDpc(&q->inner.dpc);
    q->removedAgain = KeRemoveQueueDpc(&q->inner.dpc);
  }
}

TEST_F(DpcsTest, InsertingAQueuedDpcReturnsFalseAndItRunsOnceAtDispatchLevel) {
  Log log;
  QueueProbe q;
  InitProbe(&q.inner, 1, &log);
  KeInitializeDpc(&q.outer, QueueTwiceDpc, &q);
  EXPECT_TRUE(KeInsertQueueDpc(&q.outer, nullptr, nullptr));
  emu::WaitForIdle();
  EXPECT_TRUE(q.first);
  EXPECT_FALSE(q.second);
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0].irql, DISPATCH_LEVEL);
  // Once run, it can be queued again.
  EXPECT_TRUE(KeInsertQueueDpc(&q.inner.dpc, nullptr, nullptr));
  emu::WaitForIdle();
  EXPECT_EQ(log.runs.size(), 2u);
}

TEST_F(DpcsTest, RemovingAQueuedDpcReturnsTrueAndItDoesNotRun) {
  Log log;
  QueueProbe q;
  q.remove = true;
  InitProbe(&q.inner, 1, &log);
  KeInitializeDpc(&q.outer, QueueTwiceDpc, &q);
  KeInsertQueueDpc(&q.outer, nullptr, nullptr);
  emu::WaitForIdle();
  EXPECT_TRUE(q.removed);
  EXPECT_FALSE(q.removedAgain);
  EXPECT_TRUE(log.runs.empty());
  EXPECT_FALSE(KeRemoveQueueDpc(&q.inner.dpc)) << "never queued";
}

VOID NTAPI ArgumentsDpc(PKDPC, PVOID context, PVOID a1, PVOID a2) {
  auto* seen = static_cast<PVOID*>(context);
  seen[0] = a1;
  seen[1] = a2;
}

TEST_F(DpcsTest, RoutineGetsItsContextAndTheInsertionArguments) {
  PVOID seen[2] = {};
  KDPC dpc;
  KeInitializeDpc(&dpc, ArgumentsDpc, seen);
  int a = 0, b = 0;
  KeInsertQueueDpc(&dpc, &a, &b);
  // Returns once the queued DPCs have run, so the results can be read and the local variables may
  // go out of scope.
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen[0], &a);
  EXPECT_EQ(seen[1], &b);
}

TEST_F(DpcsTest, RoutineReturningAtTheWrongIrqlOrHoldingALockIsReported) {
  struct Bad {
    KDPC lowers;
    KDPC keepsLock;
    KSPIN_LOCK lock;
  } bad;
  KeInitializeSpinLock(&bad.lock);
  KeInitializeDpc(
      &bad.lowers, [](PKDPC, PVOID, PVOID, PVOID) { KfLowerIrql(PASSIVE_LEVEL); }, nullptr);
  KeInitializeDpc(
      &bad.keepsLock,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        // This form of acquire leaves the IRQL alone, so the only rule broken on return is the one
        // about the held lock.
        KeAcquireSpinLockAtDpcLevel(&static_cast<Bad*>(context)->lock);
      },
      &bad);
  KeInsertQueueDpc(&bad.lowers, nullptr, nullptr);
  // The first DPC is finished and its report checked before the second is queued, which keeps the
  // two reports apart.
  emu::WaitForIdle();
  ExpectVerifierReport("dpc-irql-changed");
  KeInsertQueueDpc(&bad.keepsLock, nullptr, nullptr);
  emu::WaitForIdle();
  ExpectVerifierReport("dpc-spinlock-held");
}

TEST_F(DpcsTest, DpcsQueuedDuringAStallingDpcRunAfterIt) {
  Log log;
  struct Staller {
    KDPC dpc;
    Log* log;
  } staller{{}, &log};
  KeInitializeDpc(
      &staller.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        // The argument is in microseconds: 20000 is 20 ms, and the stall moves virtual time by
        // that much.
        KeStallExecutionProcessor(20000);  // longer than a tick
        static_cast<Staller*>(context)->log->runs.push_back({0, emu::ElapsedTime(), DISPATCH_LEVEL});
      },
      &staller);
  Probe late;
  InitProbe(&late, 1, &log);
  // Falls due in the middle of the stall, so its DPC has to wait for the processor.
  KeSetTimer(&late.timer, Relative(1 * kMs), &late.dpc);
  KeInsertQueueDpc(&staller.dpc, nullptr, nullptr);
  emu::AdvanceClock(25 * kMs);
  ASSERT_EQ(Order(log), (std::vector<int>{0, 1}));
  EXPECT_EQ(log.runs[0].at, 20 * kMs);
  EXPECT_EQ(log.runs[1].at, 20 * kMs) << "queued at the first tick, run once the stalling DPC returned";
}

// Does nothing when it runs. Its use is as a routine that DpcHold can recognize and stop at.
VOID NTAPI BlockerDpc(PKDPC, PVOID, PVOID, PVOID) {}

// Pool freed with deferred work inside: a timer still set, a DPC still queued,
// or a DPC already off its queue whose routine is about to run (held there,
// as a slow processor would). Each is reported, and none runs on the freed
// memory afterwards.
TEST_F(DpcsTest, FreeingPoolThatHoldsDeferredWorkIsReportedAndNothingRunsOnIt) {
  enum class Inside { SetTimer, QueuedDpc, DpcAboutToRun };
  const struct {
    Inside inside;
    const char* rule;
  } cases[] = {
      {Inside::SetTimer, "timer-freed-while-set"},
      {Inside::QueuedDpc, "dpc-freed-while-queued"},
      {Inside::DpcAboutToRun, "dpc-freed-while-running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Log log;
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Probe), kTestTag);
    ASSERT_NE(block, nullptr);
    // Builds the Probe inside the pool block, so that freeing the block takes the timer and DPC
    // with it. The log stays on the stack and can still be read afterwards.
    auto* probe = new (block) Probe;
    InitProbe(probe, 1, &log);
    KDPC blocker;
    KeInitializeDpc(&blocker, BlockerDpc, nullptr);
    {
      // The held DPC keeps its processor: one queued behind it waits there.
      emu::DpcHold hold(c.inside == Inside::QueuedDpc ? BlockerDpc : RecordDpc);
      if (c.inside == Inside::SetTimer) {
        KeSetTimer(&probe->timer, Relative(10 * kMs), &probe->dpc);
      } else {
        // The blocker has to go in first, or the probe's DPC would run ahead of it.
        if (c.inside == Inside::QueuedDpc) KeInsertQueueDpc(&blocker, nullptr, nullptr);
        KeInsertQueueDpc(&probe->dpc, nullptr, nullptr);
        emu::WaitForIdle();
        ASSERT_TRUE(hold.Held());
      }
      // Shows that the setup raised no report, so the one expected next is due to the free.
      EXPECT_TRUE(emu::TakeVerifierReports().empty());
      ExFreePoolWithTag(block, kTestTag);
      ExpectVerifierReport(c.rule);
    }
    // The hold has ended with its scope, so a held DPC can proceed, and 20 ms also passes the
    // timer's 10 ms due time. Work that had survived the free would show up in the log now.
    emu::AdvanceClock(20 * kMs);
    EXPECT_TRUE(log.runs.empty());
    EXPECT_EQ(emu::QueuedDpcCount(), 0u);
    EXPECT_EQ(emu::SetTimerCount(), 0u);
  }
}

TEST_F(TimersTest, SettingASetTimerReturnsTrueAndTheNewDueTimeReplacesTheOld) {
  Log log;
  Probe p;
  InitProbe(&p, 1, &log);
  EXPECT_FALSE(KeSetTimer(&p.timer, Relative(50 * kMs), &p.dpc));
  EXPECT_TRUE(KeSetTimer(&p.timer, Relative(20 * kMs), &p.dpc));
  // Goes well past the replaced 50 ms due time as well, so a leftover expiry would add a second
  // entry.
  emu::AdvanceClock(100 * kMs);
  ASSERT_EQ(log.runs.size(), 1u) << "the first due time is gone";
  EXPECT_EQ(log.runs[0].at, emu_test::TickAtOrAfter(20 * kMs));
  EXPECT_EQ(log.runs[0].irql, DISPATCH_LEVEL);
  EXPECT_FALSE(KeSetTimer(&p.timer, Relative(5 * kMs), &p.dpc)) << "an expired timer is not set";
  EXPECT_TRUE(KeCancelTimer(&p.timer));
}

TEST_F(TimersTest, CancelReturnsTrueOnlyWhenTheDpcWillNotRun) {
  Log log;
  Probe p;
  InitProbe(&p, 1, &log);
  KeSetTimer(&p.timer, Relative(10 * kMs), &p.dpc);
  emu::AdvanceClock(5 * kMs);
  EXPECT_TRUE(KeCancelTimer(&p.timer));
  EXPECT_FALSE(KeCancelTimer(&p.timer));
  emu::AdvanceClock(20 * kMs);
  EXPECT_TRUE(log.runs.empty());

  KeSetTimer(&p.timer, Relative(10 * kMs), &p.dpc);
  // AdvanceClock takes a span, not a point in time, so the current time is subtracted. The clock
  // stops exactly on the tick where the timer expires.
  emu::AdvanceClock(emu_test::TickAtOrAfter(emu::ElapsedTime() + 10 * kMs) - emu::ElapsedTime());
  EXPECT_FALSE(KeCancelTimer(&p.timer)) << "it fired";
  EXPECT_EQ(log.runs.size(), 1u);
}

TEST_F(TimersTest, ExpiryFollowsDueTimeAndEqualDueTimesKeepTheOrderSet) {
  Log log;
  Probe p[5];
  for (int i = 0; i < 5; ++i) InitProbe(&p[i], i, &log);
  // Due times a tick apart, so each expires at a tick of its own.
  const int64_t tick = emu_test::Tick();
  KeSetTimer(&p[0].timer, Relative(3 * tick), &p[0].dpc);
  KeSetTimer(&p[1].timer, Relative(tick), &p[1].dpc);
  KeSetTimer(&p[2].timer, Relative(2 * tick), &p[2].dpc);
  KeSetTimer(&p[3].timer, Relative(tick), &p[3].dpc);
  LARGE_INTEGER absolute;
  // A positive value is an absolute time. It lands on the same tick as timers 1 and 3, and being
  // set after them it must run after them.
  absolute.QuadPart = emu::CurrentSystemTime() + tick;
  KeSetTimer(&p[4].timer, absolute, &p[4].dpc);
  emu::AdvanceClock(5 * tick);
  // Timers 1, 3 and 4 share the first tick, 2 follows on the second and 0 on the third.
  EXPECT_EQ(Order(log), (std::vector<int>{1, 3, 4, 2, 0}));
  ASSERT_EQ(log.runs.size(), 5u);
  EXPECT_EQ(log.runs[2].at, tick) << "the absolute due time";
  EXPECT_EQ(log.runs[4].at, 3 * tick);
}

TEST_F(TimersTest, DueTimesRoundUpToTheNextTick) {
  struct Case {
    LONGLONG due;
    int64_t firesAt;
  };
  const int64_t tick = emu_test::Tick();
  // One unit or a full tick both expire at the first tick, while one unit more than a tick has to
  // wait for the second.
  const Case cases[] = {{-1, tick}, {-tick, tick}, {-(tick + 1), 2 * tick}, {-(3 * tick), 3 * tick}};
  for (const Case& c : cases) {
    Log log;
    Probe p;
    InitProbe(&p, 1, &log);
    // Time carries on from case to case. Every case advances by five whole ticks, so each starts
    // on a tick and the differences stay exact.
    int64_t start = emu::ElapsedTime();
    // The table holds negative due times and Relative negates its argument, so the sign is flipped
    // twice and the table's value is what gets set.
    KeSetTimer(&p.timer, Relative(-c.due), &p.dpc);
    emu::AdvanceClock(5 * tick);
    ASSERT_EQ(log.runs.size(), 1u) << "due " << c.due;
    EXPECT_EQ(log.runs[0].at - start, c.firesAt) << "due " << c.due;
  }
}

TEST_F(TimersTest, ZeroOrPastDueTimeExpiresAtOnce) {
  Log log;
  Probe p;
  InitProbe(&p, 1, &log);
  // Zero is not a relative time but an absolute one long past, so the timer expires without the
  // clock moving.
  LARGE_INTEGER zero{};
  EXPECT_FALSE(KeSetTimer(&p.timer, zero, &p.dpc));
  emu::WaitForIdle();
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0].at, 0);
  EXPECT_TRUE(KeReadStateTimer(&p.timer));
}

TEST_F(TimersTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  Log log;
  Probe p;
  InitProbe(&p, 1, &log);
  // The due time is in 100 ns units but the period is in milliseconds, so both amount to 3 ms.
  KeSetTimerEx(&p.timer, Relative(3 * kMs), 3, &p.dpc);
  // Each period runs from the tick the timer last expired at.
  const int64_t first = emu_test::TickAtOrAfter(3 * kMs);
  // The next period is added to the tick and rounded up again. If a tick were 10 ms, the expiries
  // would fall at 10, 20 and 30 ms, not at 3, 6 and 9.
  const int64_t second = emu_test::TickAtOrAfter(first + 3 * kMs);
  const int64_t third = emu_test::TickAtOrAfter(second + 3 * kMs);
  emu::AdvanceClock(third + 1);
  ASSERT_EQ(log.runs.size(), 3u);
  EXPECT_EQ(log.runs[0].at, first);
  EXPECT_EQ(log.runs[1].at, second);
  EXPECT_EQ(log.runs[2].at, third);
  EXPECT_TRUE(KeCancelTimer(&p.timer)) << "a periodic timer stays set";
  emu::AdvanceClock(10 * kMs);
  EXPECT_EQ(log.runs.size(), 3u);
}

TEST_F(TimersTest, TimerIsWaitableNotificationStaysSignalledSynchronizationResets) {
  KTIMER notification;
  KTIMER synchronization;
  KeInitializeTimerEx(&notification, NotificationTimer);
  KeInitializeTimerEx(&synchronization, SynchronizationTimer);
  // Without a DPC the timer merely signals its own object.
  KeSetTimer(&notification, Relative(4 * kMs), nullptr);
  KeSetTimer(&synchronization, Relative(7 * kMs), nullptr);
  // Nothing advances the clock here: virtual time moves on by itself while the only runnable
  // thread waits.
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(emu::ElapsedTime(), emu_test::TickAtOrAfter(4 * kMs));
  EXPECT_TRUE(KeReadStateTimer(&notification));
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(emu::ElapsedTime(), emu_test::TickAtOrAfter(7 * kMs));
  // The successful wait used up the signal, as a synchronization timer releases one waiter and
  // resets.
  EXPECT_FALSE(KeReadStateTimer(&synchronization));
  // Setting a timer again clears its signal.
  KeSetTimer(&notification, Relative(4 * kMs), nullptr);
  EXPECT_FALSE(KeReadStateTimer(&notification));
  // The timer is a local variable and would be reported if still set at shutdown.
  KeCancelTimer(&notification);
}

TEST_F(TimersTest, ClockQueriesFollowVirtualTime) {
  EXPECT_EQ(KeQueryTimeIncrement(), static_cast<ULONG>(emu_test::Tick()));
  LARGE_INTEGER start;
  KeQuerySystemTime(&start);
  emu::AdvanceClock(25 * kMs);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  EXPECT_EQ(now.QuadPart - start.QuadPart, 25 * kMs);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  // Integer division drops a tick that has not finished: with 10 ms ticks, 25 ms would count as 2.
  EXPECT_EQ(ticks.QuadPart, 25 * kMs / emu_test::Tick());
  // 50 microseconds are 500 units, and a stall is not rounded to a tick.
  KeStallExecutionProcessor(50);
  EXPECT_EQ(emu::ElapsedTime(), 25 * kMs + 500) << "a stall takes exactly its time";
}

TEST_F(TimersTest, ShutdownReportsTimersStillSet) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  // The clock is not moved before shutdown, so the timer cannot have expired by then.
  KeSetTimer(&timer, Relative(1000 * kMs), nullptr);
  ShutdownNow();
  ExpectVerifierReport("timer-set-at-shutdown");
}

class CoarseTimersTest : public emu_test::KernelTest {
 protected:
  // Replaces the fixture's default settings with a coarser clock for the tests of this class.
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.timerResolution = 156250;  // 15.625 ms
    return options;
  }
};

TEST_F(CoarseTimersTest, ResolutionIsASetting) {
  EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER limit = Relative(20 * kMs);
  // Nobody sets the event, so the wait must time out. The limit of 200000 units lies between one
  // tick, 156250, and two, 312500, so it ends at the second.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit), STATUS_TIMEOUT);
  EXPECT_EQ(emu::ElapsedTime(), 312500) << "two ticks";
}

}  // namespace
