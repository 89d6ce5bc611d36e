// Scheduler cases that once stopped virtual time for good.
#include "driver/platform/nt_kernel.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"

namespace {

using SchedulerRegressionTest = emu_test::KernelTest;

VOID CountRun(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }

// Queuing wakes the idle DPC thread; taking the DPC back out at once must leave
// that thread idle, or the clock can never move again.
TEST_F(SchedulerRegressionTest, DpcRemovedBeforeItRunsLetsTimeMove) {
  int runs = 0;
  int removed = 0;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountRun, &runs);
  // Bound to the processor the boot thread is not on, so its DPC thread
  // takes it while this thread goes on.
  KeSetTargetProcessorDpc(&dpc, 1);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // The DPC thread is another processor: now and then it wins the race.
    if (KeRemoveQueueDpc(&dpc)) ++removed;
    int64_t before = emu::ElapsedTime();
    emu::AdvanceClock(10000);
    ASSERT_EQ(emu::ElapsedTime() - before, 10000);
  }
  EXPECT_GT(removed, 0);
  EXPECT_EQ(runs + removed, 200);
}

}  // namespace
