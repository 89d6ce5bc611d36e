// The port's count of queued DPCs and set timers, and the event that tells a
// waiter none of them can still run.
#include <gtest/gtest.h>

#include <atomic>

#include "core/requests.h"
#include "emu/kernel/scheduler.h"
#include "port_fixture.h"

namespace {

// A negative due time is relative and counts 100 ns units, so 50 * kMilliseconds is -500000, or 50
// ms from now. AdvanceClock takes positive amounts, written as n * 10000.
constexpr LONGLONG kMilliseconds = -10000;

class DpcCountTest : public emu_test::PortTest {};

struct QueuedTwice {
  BOOLEAN first = FALSE;
  BOOLEAN second = FALSE;
  LONG countAfterFirst = 0;
  LONG countAfterSecond = 0;
  int runs = 0;
};
// Global because a DPC routine receives a single context pointer, and that is taken by the port.
// Each test that uses it resets it first.
QueuedTwice g_queuedTwice;

VOID CountingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  ++g_queuedTwice.runs;
  // Each run pairs with one counted queuing or timer setting; without this call the count would
  // never return to its base.
  PortDpcFinished(static_cast<PPORT_RECORD>(context));
}

// Runs on the DPC thread, so the DPC it queues cannot start before it returns.
VOID QueueTwiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PPORT_RECORD>(context);
  g_queuedTwice.first = QueuePortDpc(&port->WaitCompleteDpc, nullptr, nullptr, port);
  // Exchanging 0 for 0 changes nothing and serves as an atomic read of the count.
  g_queuedTwice.countAfterFirst = InterlockedCompareExchange(&port->OutstandingDpcs, 0, 0);
  // The DPC is still in the queue, so the kernel refuses to insert it again. QueuePortDpc must
  // then keep the count as it was, since only one run will follow to give it back.
  g_queuedTwice.second = QueuePortDpc(&port->WaitCompleteDpc, nullptr, nullptr, port);
  g_queuedTwice.countAfterSecond = InterlockedCompareExchange(&port->OutstandingDpcs, 0, 0);
  PortDpcFinished(port);
}

TEST_F(DpcCountTest, QueuingAQueuedDpcLeavesTheCountUnchanged) {
  g_queuedTwice = {};
  KeInitializeDpc(&port()->WaitCompleteDpc, CountingDpc, port());
  KeInitializeDpc(&port()->ErrorAbortDpc, QueueTwiceDpc, port());

  EXPECT_TRUE(QueuePortDpc(&port()->ErrorAbortDpc, nullptr, nullptr, port()));
  emu::WaitForIdle();

  EXPECT_TRUE(g_queuedTwice.first);
  EXPECT_FALSE(g_queuedTwice.second);
  // The base count of 1, the running ErrorAbortDpc and the queued WaitCompleteDpc make 3. The
  // second attempt must not make it 4.
  EXPECT_EQ(g_queuedTwice.countAfterFirst, 3);
  EXPECT_EQ(g_queuedTwice.countAfterSecond, 3);
  EXPECT_EQ(g_queuedTwice.runs, 1);
  EXPECT_EQ(OutstandingDpcs(), 1);
}

TEST_F(DpcCountTest, QueuingFromPassiveLevelRunsTheDpcAndCountsItOnce) {
  g_queuedTwice = {};
  KeInitializeDpc(&port()->WaitCompleteDpc, CountingDpc, port());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(QueuePortDpc(&port()->WaitCompleteDpc, nullptr, nullptr, port()));
  // Any rise in IRQL during the queuing has to be undone before the call returns.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  emu::WaitForIdle();
  EXPECT_EQ(g_queuedTwice.runs, 1);
  EXPECT_EQ(OutstandingDpcs(), 1);
}

TEST_F(DpcCountTest, TimerIsCountedOnceHoweverOftenItIsSetAndUncountedWhenCancelled) {
  g_queuedTwice = {};
  KeInitializeDpc(&port()->WriteTotalTimeoutDpc, CountingDpc, port());

  EXPECT_FALSE(SetPortTimer(&port()->WriteTotalTimer, 50 * kMilliseconds,
                            &port()->WriteTotalTimeoutDpc, port()));
  EXPECT_EQ(OutstandingDpcs(), 2);
  // TRUE says the timer was already set. Moving it from 50 to 80 ms replaces the pending expiry,
  // so one DPC is still owed and the count stays at 2.
  EXPECT_TRUE(SetPortTimer(&port()->WriteTotalTimer, 80 * kMilliseconds,
                           &port()->WriteTotalTimeoutDpc, port()));
  EXPECT_EQ(OutstandingDpcs(), 2);

  EXPECT_TRUE(CancelPortTimer(&port()->WriteTotalTimer, port()));
  EXPECT_EQ(OutstandingDpcs(), 1);
  // Nothing is pending now, so this cancel must not take a second count away.
  EXPECT_FALSE(CancelPortTimer(&port()->WriteTotalTimer, port()));
  EXPECT_EQ(OutstandingDpcs(), 1);

  // 100 ms passes both due times, so a timer that had survived the cancel would have run its DPC
  // by now.
  emu::AdvanceClock(100 * 10000);
  EXPECT_EQ(g_queuedTwice.runs, 0);
}

TEST_F(DpcCountTest, FiredTimerGivesItsCountBackThroughItsDpc) {
  g_queuedTwice = {};
  KeInitializeDpc(&port()->WriteTotalTimeoutDpc, CountingDpc, port());
  SetPortTimer(&port()->WriteTotalTimer, 10 * kMilliseconds, &port()->WriteTotalTimeoutDpc,
               port());
  emu::AdvanceClock(20 * 10000);
  EXPECT_EQ(g_queuedTwice.runs, 1);
  // The fired timer's count was given back by its DPC. If this cancel returned it again, the count
  // would fall to 0 with the port still in use.
  EXPECT_FALSE(CancelPortTimer(&port()->WriteTotalTimer, port())) << "a fired timer is not pending";
  EXPECT_EQ(OutstandingDpcs(), 1);
}

VOID BlockerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  PortDpcFinished(static_cast<PPORT_RECORD>(context));
}

// A busy processor: the DPC of a timer's expiry waits on its queue while the
// timer is set again and expires again. The second expiry adds no run of its
// own, so the timer must not be counted for one either; close would wait for
// good. The poll timers are set again and again like this, and under load on
// the real clock their DPCs wait.
TEST_F(DpcCountTest, ATimerSetAgainWhileTheRunOfItsExpiryWaitsIsCountedForTheOneRunItMakes) {
  g_queuedTwice = {};
  KeInitializeDpc(&port()->WriteTotalTimeoutDpc, CountingDpc, port());
  KeInitializeDpc(&port()->ErrorAbortDpc, BlockerDpc, port());
  {
    // Timer DPCs run on processor 0, where this thread queues the blocker.
    emu::DpcHold hold(BlockerDpc);
    QueuePortDpc(&port()->ErrorAbortDpc, nullptr, nullptr, port());
    emu::WaitForIdle();
    ASSERT_TRUE(hold.Held());
    ASSERT_EQ(hold.Processor(), 0);

    SetPortTimer(&port()->WriteTotalTimer, 10 * kMilliseconds, &port()->WriteTotalTimeoutDpc, port());
    emu::AdvanceClock(20 * 10000);
    EXPECT_EQ(emu::QueuedDpcCount(), 1u) << "the expiry's run waits behind the blocker";
    SetPortTimer(&port()->WriteTotalTimer, 10 * kMilliseconds, &port()->WriteTotalTimeoutDpc, port());
    emu::AdvanceClock(20 * 10000);
    hold.Release();
  }
  emu::WaitForIdle();
  EXPECT_EQ(g_queuedTwice.runs, 1);
  EXPECT_EQ(OutstandingDpcs(), 1) << "only the base count is left";
}

// Two processors set the same timer at once, again and again, as the starting
// DPC of the RTS-lowering timer does when it runs on both. The timer is counted
// once however the settings interleave: once it is cancelled, only the base
// count is left.
struct SettingTogether {
  PPORT_RECORD port = nullptr;
  std::atomic<int> arrived{0};
};
SettingTogether g_together;
constexpr int kSetsEach = 20000;

VOID SetTheTimerOftenDpc(PKDPC, PVOID, PVOID, PVOID) {
  PPORT_RECORD port = g_together.port;
  // Both begin at the same moment, each on its own processor.
  g_together.arrived.fetch_add(1);
  while (g_together.arrived.load() < 2) {
  }
  for (int i = 0; i < kSetsEach; ++i) {
    SetPortTimer(&port->LowerRtsTimer, 1000 * kMilliseconds, &port->LowerRtsTimerDpc, port);
  }
  PortDpcFinished(port);
}

TEST_F(DpcCountTest, TwoProcessorsSettingOneTimerAtOnceCountItOnce) {
  g_queuedTwice = {};
  g_together.port = port();
  g_together.arrived = 0;
  KeInitializeDpc(&port()->LowerRtsTimerDpc, CountingDpc, port());
  KeInitializeDpc(&port()->ErrorAbortDpc, SetTheTimerOftenDpc, port());
  KeInitializeDpc(&port()->WaitCompleteDpc, SetTheTimerOftenDpc, port());
  KeSetTargetProcessorDpc(&port()->ErrorAbortDpc, 0);
  KeSetTargetProcessorDpc(&port()->WaitCompleteDpc, 1);
  QueuePortDpc(&port()->ErrorAbortDpc, nullptr, nullptr, port());
  QueuePortDpc(&port()->WaitCompleteDpc, nullptr, nullptr, port());
  emu::WaitForIdle();

  EXPECT_EQ(OutstandingDpcs(), 2) << "the base and the one set timer";
  EXPECT_TRUE(CancelPortTimer(&port()->LowerRtsTimer, port()));
  EXPECT_EQ(OutstandingDpcs(), 1);
  EXPECT_EQ(g_queuedTwice.runs, 0);
}

// As close waits: take the base count away, wait for the event if anything is
// left, put the base back.
TEST_F(DpcCountTest, DrainEventWakesTheWaiterWhenTheLastDpcFinishes) {
  g_queuedTwice = {};
  KeInitializeDpc(&port()->WriteTotalTimeoutDpc, CountingDpc, port());
  SetPortTimer(&port()->WriteTotalTimer, 30 * kMilliseconds, &port()->WriteTotalTimeoutDpc,
               port());

  // Takes the base away, from 2 to 1. Nonzero means a timer is still out and the wait is needed.
  ASSERT_NE(InterlockedDecrement(&port()->OutstandingDpcs), 0);
  EXPECT_EQ(KeReadStateEvent(&port()->DpcsDrained), 0);
  LARGE_INTEGER before;
  KeQuerySystemTime(&before);
  EXPECT_EQ(KeWaitForSingleObject(&port()->DpcsDrained, Executive, KernelMode, FALSE, nullptr),
            STATUS_SUCCESS);
  LARGE_INTEGER after;
  KeQuerySystemTime(&after);
  // The wait cannot end before the 30 ms timer has fired and its DPC has dropped the last count.
  EXPECT_GE(after.QuadPart - before.QuadPart, 30 * 10000);
  EXPECT_EQ(g_queuedTwice.runs, 1);
  EXPECT_EQ(OutstandingDpcs(), 0);
  EXPECT_EQ(KeReadStateEvent(&port()->DpcsDrained), 0) << "a synchronization event resets";
  // The event resets when the waiter wakes, but the count stays at 0 until the base is put back
  // here.
  InterlockedIncrement(&port()->OutstandingDpcs);

  // With nothing outstanding the count drops straight to 0 and sets the event.
  PortDpcFinished(port());
  EXPECT_NE(KeReadStateEvent(&port()->DpcsDrained), 0);
  // Restores the base count that the direct call to PortDpcFinished used up.
  InterlockedIncrement(&port()->OutstandingDpcs);
}

}  // namespace
