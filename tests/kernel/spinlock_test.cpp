// Spin locks and IRQL: mutual exclusion, the raising and at-DPC-level forms,
// the cancel spin lock, and every lock rule of the verifier.
#include <thread>
#include <vector>

#include "driver/platform/nt_sync.h"
#include "emu/kernel/irql.h"
#include "kernel_test.h"

namespace {

using SpinLockTest = emu_test::KernelTest;

// Checks the spin lock and IRQL routines in two ways: correct use must give the right IRQLs, lock
// counts and exclusion, and each misuse must leave a named verifier report. A misuse test breaks
// one rule, collects the report with ExpectVerifierReport or TakeVerifierReport, and in most cases
// then puts the lock and IRQL back in order. The lock-order tests depend on sequence, because the
// order first seen is learnt and later acquisitions are judged against it.
TEST_F(SpinLockTest, RaisingFormReturnsOldIrqlAndRestoresIt) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = 0xFF;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(emu::HeldSpinLockCount(), 1u);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(emu::HeldSpinLockCount(), 0u);
}

TEST_F(SpinLockTest, AtDpcLevelFormsKeepIrqlAndTryFailsWhileHeld) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // The at-DPC-level forms leave the IRQL alone, so the caller has to raise it beforehand and
  // lower it afterwards.
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  KeAcquireSpinLockAtDpcLevel(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // Starts as TRUE so that the FALSE expected below can only come from the failed try.
  BOOLEAN otherGotIt = TRUE;
  // The try comes from a second thread because a repeat by the holder would be recursion, a
  // different case. That thread raises its own IRQL, which the raise above does not do for it.
  std::thread other([&] {
    KfRaiseIrql(DISPATCH_LEVEL);
    otherGotIt = KeTryToAcquireSpinLockAtDpcLevel(&lock);
    KfLowerIrql(PASSIVE_LEVEL);
  });
  other.join();
  EXPECT_FALSE(otherGotIt);
  KeReleaseSpinLockFromDpcLevel(&lock);
  EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
  KeReleaseSpinLockFromDpcLevel(&lock);
  KfLowerIrql(old);
}

TEST_F(SpinLockTest, ExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round keeps its own saved IRQL. A variable shared by the threads could be
        // overwritten by one still waiting for the lock.
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        long seen = counter;  // a plain read-modify-write: only the lock keeps it whole
        counter = seen + 1;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads of 20000 rounds make 80000; one lost update would leave the count short.
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST_F(SpinLockTest, CancelSpinLockRaisesToDispatch) {
  // 0xFF is no valid IRQL, so finding PASSIVE_LEVEL afterwards shows that the call stored the old
  // level.
  KIRQL irql = 0xFF;
  IoAcquireCancelSpinLock(&irql);
  EXPECT_EQ(irql, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  IoReleaseCancelSpinLock(irql);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SpinLockTest, AcquiredTwiceByOneThreadIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old, again;
  KeAcquireSpinLock(&lock, &old);
  KeAcquireSpinLock(&lock, &again);  // would deadlock: reported, not taken
  ExpectVerifierReport("spinlock-recursive");
  // The second acquire took nothing, so one release balances the lock, and it uses the level saved
  // by the first.
  KeReleaseSpinLock(&lock, old);
}

TEST_F(SpinLockTest, ReleasedWhenNotHeldIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // Raised by hand so that the release happens at the level a holder would have, leaving the
  // missing ownership as the only fault.
  KfRaiseIrql(DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
  ExpectVerifierReport("spinlock-not-held");
  KfLowerIrql(PASSIVE_LEVEL);
}

TEST_F(SpinLockTest, ReleasedToTheWrongIrqlIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // The lock was taken at PASSIVE_LEVEL, so a release to APC_LEVEL does not match the saved level.
  KeReleaseSpinLock(&lock, APC_LEVEL);
  ExpectVerifierReport("spinlock-wrong-irql");
  // Without this the test would end above PASSIVE_LEVEL, which the shutdown check at the end of
  // this suite reports as well.
  KfLowerIrql(PASSIVE_LEVEL);
}

TEST_F(SpinLockTest, AtDpcLevelFormBelowDispatchIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // Still at PASSIVE_LEVEL. The acquire and the release each break the rule, hence the two reports
  // expected.
  KeAcquireSpinLockAtDpcLevel(&lock);
  KeReleaseSpinLockFromDpcLevel(&lock);
  ExpectVerifierReport("spinlock-dpc-form-below-dispatch");
  ExpectVerifierReport("spinlock-dpc-form-below-dispatch");
}

TEST_F(SpinLockTest, LearntOrderInversionIsReported) {
  KSPIN_LOCK portLock;
  KeInitializeSpinLock(&portLock);
  emu::NameLock(&portLock, "PortLock");
  KIRQL cancelIrql;
  // The cancel spin lock before PortLock: learnt as the order.
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLockAtDpcLevel(&portLock);
  KeReleaseSpinLockFromDpcLevel(&portLock);
  IoReleaseCancelSpinLock(cancelIrql);
  EXPECT_TRUE(emu::TakeVerifierReports().empty());
  // The other way round.
  KIRQL old;
  KeAcquireSpinLock(&portLock, &old);
  KIRQL inner;
  // Only one thread is involved, so nothing can deadlock here. The report comes from comparing
  // this order with the learnt one.
  IoAcquireCancelSpinLock(&inner);
  IoReleaseCancelSpinLock(inner);
  KeReleaseSpinLock(&portLock, old);
  auto report = emu::TakeVerifierReport("lock-order-inversion");
  // Stops the test before the lines below would read an empty optional.
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->detail.find("PortLock"), std::string::npos);
  EXPECT_NE(report->detail.find("cancel spin lock"), std::string::npos);
}

TEST_F(SpinLockTest, SolitaryLockHeldWithAnotherIsReported) {
  KSPIN_LOCK flagsLock, other;
  KeInitializeSpinLock(&flagsLock);
  KeInitializeSpinLock(&other);
  emu::DeclareSolitaryLock(&flagsLock, "FlagsLock");
  KIRQL old;
  // Taken by itself the solitary lock breaks no rule. Only the later pass, with other already
  // held, does.
  KeAcquireSpinLock(&flagsLock, &old);
  KeReleaseSpinLock(&flagsLock, old);
  EXPECT_TRUE(emu::TakeVerifierReports().empty());
  KeAcquireSpinLock(&other, &old);
  KeAcquireSpinLockAtDpcLevel(&flagsLock);
  KeReleaseSpinLockFromDpcLevel(&flagsLock);
  KeReleaseSpinLock(&other, old);
  ExpectVerifierReport("lock-held-with-another");
}

TEST_F(SpinLockTest, ReinitialisedLockForgetsItsOrder) {
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL old;
  KeAcquireSpinLock(&a, &old);
  KeAcquireSpinLockAtDpcLevel(&b);
  KeReleaseSpinLockFromDpcLevel(&b);
  KeReleaseSpinLock(&a, old);
  // A new object at the same address is a new lock with no history.
  KeInitializeSpinLock(&a);
  // The reverse of the order taken above. It is acceptable only because a was initialised again in
  // between.
  KeAcquireSpinLock(&b, &old);
  KeAcquireSpinLockAtDpcLevel(&a);
  KeReleaseSpinLockFromDpcLevel(&a);
  KeReleaseSpinLock(&b, old);
}

// An order taken over and over is checked once, not forgotten: what the book
// learns later (a lock declared solitary, a lock initialised again and then
// taken the other way round) still finds a pair this thread took before.
TEST_F(SpinLockTest, OrderTakenOftenIsStillCheckedAfterTheBookChanges) {
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  // Takes outer and then inner, and lets both go in reverse. The inner lock can use the
  // at-DPC-level form because the outer one has already raised the IRQL.
  auto nest = [](KSPIN_LOCK* outer, KSPIN_LOCK* inner) {
    KIRQL old;
    KeAcquireSpinLock(outer, &old);
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLock(outer, old);
  };
  for (int i = 0; i < 3; ++i) nest(&a, &b);
  EXPECT_TRUE(emu::TakeVerifierReports().empty());

  // b is new: a-then-b is forgotten, and b-then-a is the order now.
  KeInitializeSpinLock(&b);
  nest(&b, &a);
  EXPECT_TRUE(emu::TakeVerifierReports().empty());
  nest(&a, &b);
  ExpectVerifierReport("lock-order-inversion");

  KSPIN_LOCK c, d;
  KeInitializeSpinLock(&c);
  KeInitializeSpinLock(&d);
  for (int i = 0; i < 3; ++i) nest(&c, &d);
  // Declared after the pair was taken three times without complaint, so the next pass must be
  // judged by the new rule and not by the earlier result.
  emu::DeclareSolitaryLock(&d, "solitary d");
  nest(&c, &d);
  ExpectVerifierReport("lock-held-with-another");
}

TEST_F(SpinLockTest, IrqlMisuseIsReported) {
  KfRaiseIrql(DISPATCH_LEVEL);
  // DISPATCH_LEVEL is 2 and APC_LEVEL is 1, so this raise would in fact go down.
  KfRaiseIrql(APC_LEVEL);
  ExpectVerifierReport("irql-raise-lowers");
  // Back to the bottom, so that the next call, a lower to DISPATCH_LEVEL, would go up.
  KfLowerIrql(PASSIVE_LEVEL);
  KfLowerIrql(DISPATCH_LEVEL);
  ExpectVerifierReport("irql-lower-raises");
}

TEST_F(SpinLockTest, LockHeldAtShutdownIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // Shuts down with the lock still held. Taking it also raised the IRQL, so one omission breaks
  // two rules and two reports are expected.
  ShutdownNow();
  ExpectVerifierReport("spinlock-held-at-shutdown");
  ExpectVerifierReport("irql-not-passive-at-shutdown");
}

}  // namespace
