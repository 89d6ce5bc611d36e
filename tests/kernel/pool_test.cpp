// Executive pool: accounting by tag, quota charging, fault injection and the
// pool rules of the verifier.
#include "driver/platform/nt_pool.h"
#include "driver/platform/nt_sync.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/pool.h"
#include "kernel_test.h"

namespace {

using PoolTest = emu_test::KernelTest;
constexpr ULONG kTag = emu::PoolTag("COMX");

// Usage is summed over both pools and in requested bytes, without rounding: 100 + 28 = 128 in two
// blocks. The 7 bytes under the other tag stay out of it.
TEST_F(PoolTest, AccountsByTag) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
  void* b = ExAllocatePoolWithTag(PagedPool, 28, kTag);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 7, emu::PoolTag("Othr"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(emu::PoolBytesInUse(kTag), 128u);
  EXPECT_EQ(emu::PoolBlocksInUse(kTag), 2u);
  EXPECT_EQ(emu::PoolTagText(kTag), "COMX");
  ExFreePool(a);
  ExFreePoolWithTag(b, kTag);
  ExFreePool(c);
  EXPECT_EQ(emu::PoolBytesInUse(kTag), 0u);
  // A tag whose last block is freed leaves the table altogether instead of staying with zero
  // bytes.
  EXPECT_TRUE(emu::PoolUsageByTag().empty());
}

TEST_F(PoolTest, QuotaAllocationIsChargedAndFailsInsteadOfRaising) {
  void* block = ExAllocatePoolWithQuotaTag(
      static_cast<POOL_TYPE>(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), 64, kTag);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(emu::PoolUsageByTag()[kTag].quotaBytes, 64u);
  ExFreePool(block);
  // The rule stays in force for both allocations below. With the flag the failure is a plain NULL
  // and no report; without it a real kernel would raise an exception, which is reported here while
  // the call returns NULL.
  emu::SetFaultRule({.site = emu::FaultSite::Pool});
  EXPECT_EQ(ExAllocatePoolWithQuotaTag(
                static_cast<POOL_TYPE>(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), 64, kTag),
            nullptr);
  EXPECT_TRUE(emu::TakeVerifierReports().empty());
  EXPECT_EQ(ExAllocatePoolWithQuotaTag(NonPagedPool, 64, kTag), nullptr);
  ExpectVerifierReport("quota-allocation-would-raise");
}

TEST_F(PoolTest, PagedAllocationAtDispatchIsReported) {
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  void* nonPaged = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  EXPECT_TRUE(emu::TakeVerifierReports().empty());
  void* paged = ExAllocatePoolWithTag(PagedPool, 8, kTag);
  ExpectVerifierReport("paged-pool-at-dispatch");
  // Lowered before the frees, because paged pool may not be freed at DISPATCH_LEVEL either.
  KfLowerIrql(old);
  ExFreePool(nonPaged);
  ExFreePool(paged);
}

TEST_F(PoolTest, DoubleFreeForeignPointerAndWrongTagAreReported) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
  ExFreePool(block);
  // Nothing is allocated in between, so the address cannot have been handed out again and this is
  // clearly a second free.
  ExFreePool(block);
  ExpectVerifierReport("pool-double-free");
  int onTheStack = 0;
  ExFreePool(&onTheStack);
  ExpectVerifierReport("pool-free-foreign");
  block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
  ExFreePoolWithTag(block, emu::PoolTag("Othr"));
  ExpectVerifierReport("pool-free-wrong-tag");
}

TEST_F(PoolTest, LeakAtShutdownNamesTheTag) {
  // The pointer is dropped on purpose: the block must still be allocated at shutdown, where the
  // report gives its tag and size.
  ASSERT_NE(ExAllocatePoolWithTag(NonPagedPool, 40, kTag), nullptr);
  ShutdownNow();
  auto report = emu::TakeVerifierReport("pool-leaked");
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->detail.find("'COMX'"), std::string::npos);
  EXPECT_NE(report->detail.find("40 bytes"), std::string::npos);
}

}  // namespace

// Each pool has the 32-bit platform's size; a request larger than what is
// left of its pool fails with NULL and takes nothing.
TEST_F(PoolTest, ARequestBeyondWhatIsLeftOfItsPoolFails) {
  // The first two sizes are one byte over a whole pool, so they fail even when it is empty. The
  // third is 2900 << 20 = 3,040,870,400 bytes, too large for an int, hence the size_t before the
  // shift.
  struct Case {
    const char* name;
    POOL_TYPE type;
    size_t bytes;
  } tooLarge[] = {
      {"non-paged, past 256 MiB", NonPagedPool, emu::kDefaultNonPagedPoolBytes + 1},
      {"paged, past 512 MiB", PagedPool, emu::kDefaultPagedPoolBytes + 1},
      {"a transmit queue of 2.9 GB", NonPagedPool, size_t(2900) << 20},
  };
  for (const Case& c : tooLarge) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExAllocatePoolWithTag(c.type, c.bytes, kTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithQuotaTag(
                  static_cast<POOL_TYPE>(c.type | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), c.bytes, kTag),
              nullptr);
  }
  EXPECT_EQ(emu::NonPagedPoolBytesInUse(), 0u);
  EXPECT_EQ(emu::PagedPoolBytesInUse(), 0u);

  // Smaller pools: each is used up on its own, and a freed block is room again.
  emu::SetPoolLimits(64 << 10, 128 << 10);
  void* first = ExAllocatePoolWithTag(NonPagedPool, 40 << 10, kTag);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 40 << 10, kTag), nullptr);
  void* paged = ExAllocatePoolWithTag(PagedPool, 100 << 10, kTag);
  ASSERT_NE(paged, nullptr);
  EXPECT_EQ(emu::NonPagedPoolBytesInUse(), size_t(40) << 10);
  EXPECT_EQ(emu::PagedPoolBytesInUse(), size_t(100) << 10);
  ExFreePool(first);
  // Exactly the limit is allowed: with the first block freed, 64 KiB fills the pool and even one
  // more byte fails.
  void* again = ExAllocatePoolWithTag(NonPagedPool, 64 << 10, kTag);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, kTag), nullptr);
  ExFreePool(again);
  ExFreePool(paged);
}

// Makes its own sessions instead of using the fixture, since it needs two boots in one test. The
// inner braces end the first session before the second starts; 4096 bytes exceed its limit of 1024
// but succeed after the new boot, so the limit is not carried over.
TEST(PoolSizes, EveryBootStartsWithThePlatformsSizes) {
  {
    emu::KernelSession session;
    emu::SetPoolLimits(1024, 1024);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4096, kTag), nullptr);
  }
  emu::KernelSession session;
  void* block = ExAllocatePoolWithTag(NonPagedPool, 4096, kTag);
  EXPECT_NE(block, nullptr);
  ExFreePool(block);
}
