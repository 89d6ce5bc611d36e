// Fault injection: by count, by tag or size, and at random with a seed that
// replays exactly.
#include <vector>

#include "driver/platform/nt_pool.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/pool.h"
#include "kernel_test.h"

namespace {

using FaultInjectionTest = emu_test::KernelTest;
// Makes pool allocations fail on purpose and checks which calls were hit. A test installs a rule,
// then runs a loop that allocates, notes null results in order and returns the pattern to compare.
// A rule set later for the same site takes the place of the earlier one, so a test can change
// rules midway.
constexpr ULONG kTag = emu::PoolTag("COMX");

// Which of `count` allocations failed, freeing the ones that did not.
std::vector<bool> AllocationFailures(int count, ULONG tag = kTag, SIZE_T size = 32) {
  std::vector<bool> failed;
  for (int i = 0; i < count; ++i) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, size, tag);
    failed.push_back(block == nullptr);
    if (block) ExFreePool(block);
  }
  return failed;
}

TEST_F(FaultInjectionTest, FailsTheNthCallOnly) {
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .nth = 3});
  EXPECT_EQ(AllocationFailures(5), (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(emu::FaultsInjected(emu::FaultSite::Pool), 1u);
  // Calls that succeed are counted too: five made, one failed.
  EXPECT_EQ(emu::FaultSiteCalls(emu::FaultSite::Pool), 5u);
}

TEST_F(FaultInjectionTest, FailsEveryCallOfATagOrSize) {
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .tag = kTag});
  EXPECT_EQ(AllocationFailures(2), (std::vector<bool>{true, true}));
  EXPECT_EQ(AllocationFailures(2, emu::PoolTag("Othr")), (std::vector<bool>{false, false}));
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .size = 521});
  EXPECT_EQ(AllocationFailures(1, kTag, 521), (std::vector<bool>{true}));
  EXPECT_EQ(AllocationFailures(1, kTag, 520), (std::vector<bool>{false}));
}

TEST_F(FaultInjectionTest, RandomFailuresReplayFromTheSeed) {
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .probability = 0.3, .seed = 42});
  auto first = AllocationFailures(200);
  // Setting the same rule again starts the sequence over, which is what lets the second run match
  // the first.
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .probability = 0.3, .seed = 42});
  auto second = AllocationFailures(200);
  EXPECT_EQ(first, second);
  auto failures = std::count(first.begin(), first.end(), true);
  // At 0.3, about 60 of 200 calls should fail; the bounds leave wide room on both sides.
  EXPECT_GT(failures, 20);
  EXPECT_LT(failures, 100);
  emu::ClearFaults();
  EXPECT_EQ(AllocationFailures(3), (std::vector<bool>{false, false, false}));
}

}  // namespace
