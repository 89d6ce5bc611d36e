// Processors as a driver meets them: each runs its own DPCs, so DPCs on two
// processors run at the same time; a DPC runs on the processor it was queued
// from or bound to, timer DPCs on the clock's processor; spin locks still
// exclude across processors and the lock verifier still sees every order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/platform/platform.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"

namespace {

constexpr LONGLONG kMs = 10000;

LARGE_INTEGER Relative(LONGLONG units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

// Spins at DISPATCH_LEVEL until the flag is set, for at most a few seconds of
// wall clock (a machine that cannot run the other side would spin for ever).
bool SpinUntil(const std::atomic<bool>& flag) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class ProcessorsTest : public emu_test::KernelTest {};

// Two DPCs that each wait, at DISPATCH_LEVEL, for the other to have started:
// both finish only if they run at the same time. The second holds a spin lock
// while it waits, which the first must find taken.
struct Rendezvous {
  KDPC dpc[2];
  KSPIN_LOCK lock;
  std::atomic<bool> started[2] = {false, false};
  std::atomic<bool> lockHeld{false};
  bool sawOther[2] = {false, false};
  int processor[2] = {-1, -1};
  BOOLEAN gotLock = TRUE;
};

VOID NTAPI FirstOfTwo(PKDPC, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<Rendezvous*>(context);
  r->processor[0] = emu::CurrentProcessor();
  r->started[0] = true;
  r->sawOther[0] = SpinUntil(r->started[1]) && SpinUntil(r->lockHeld);
  r->gotLock = KeTryToAcquireSpinLockAtDpcLevel(&r->lock);
  if (r->gotLock) KeReleaseSpinLockFromDpcLevel(&r->lock);
  r->lockHeld = false;  // lets the second go
}

VOID NTAPI SecondOfTwo(PKDPC, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<Rendezvous*>(context);
  r->processor[1] = emu::CurrentProcessor();
  KeAcquireSpinLockAtDpcLevel(&r->lock);
  r->lockHeld = true;
  r->started[1] = true;
  r->sawOther[1] = SpinUntil(r->started[0]);
  // Held until the first has tried it (or gave up waiting).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (r->lockHeld.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  KeReleaseSpinLockFromDpcLevel(&r->lock);
}

TEST_F(ProcessorsTest, TwoDpcsOnTwoProcessorsRunAtTheSameTime) {
  ASSERT_EQ(emu::ProcessorCount(), 2) << "the machine has two processors by default";
  Rendezvous r;
  KeInitializeSpinLock(&r.lock);
  KeInitializeDpc(&r.dpc[0], FirstOfTwo, &r);
  KeInitializeDpc(&r.dpc[1], SecondOfTwo, &r);
  KeSetTargetProcessorDpc(&r.dpc[0], 0);
  KeSetTargetProcessorDpc(&r.dpc[1], 1);
  KeInsertQueueDpc(&r.dpc[0], nullptr, nullptr);
  KeInsertQueueDpc(&r.dpc[1], nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(r.processor[0], 0);
  EXPECT_EQ(r.processor[1], 1);
  EXPECT_TRUE(r.sawOther[0]);
  EXPECT_TRUE(r.sawOther[1]);
  EXPECT_FALSE(r.gotLock) << "a spin lock held on one processor is taken on the other";
}

// The same DPC routine with the same context, queued from threads on the two
// processors (as two requests of one port would): its two runs overlap. Each
// runs on the processor of the thread that queued it, as soon as that
// processor drops below DISPATCH_LEVEL.
struct SharedContext {
  KDPC dpc[2];
  KEVENT go;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<bool> bothQueued{false};
};

VOID NTAPI CountInside(PKDPC, PVOID context, PVOID, PVOID) {
  auto* c = static_cast<SharedContext*>(context);
  int now = ++c->inside;
  int most = c->mostInside.load();
  while (now > most && !c->mostInside.compare_exchange_weak(most, now)) {
  }
  // Stays until the other run has come in too (or long enough to be sure it cannot).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c->mostInside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  --c->inside;
}

TEST_F(ProcessorsTest, OneRoutineQueuedFromThreadsOnBothProcessorsRunsTwiceAtOnce) {
  SharedContext c;
  KeInitializeDpc(&c.dpc[0], CountInside, &c);
  KeInitializeDpc(&c.dpc[1], CountInside, &c);
  KeInitializeEvent(&c.go, NotificationEvent, FALSE);
  // The boot thread is on processor 0; the first thread made after it on 1.
  HANDLE thread = Start(
      [](PVOID context) {
        auto* c = static_cast<SharedContext*>(context);
        KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
        KeInsertQueueDpc(&c->dpc[1], nullptr, nullptr);
      },
      &c);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeInsertQueueDpc(&c.dpc[0], nullptr, nullptr);
  KeSetEvent(&c.go, 0, FALSE);
  KeLowerIrql(old);  // processor 0 runs its DPC now, while the thread on 1 queues its own
  Join(thread);
  KeFlushQueuedDpcs();
  EXPECT_EQ(c.mostInside.load(), 2);
}

// Where each DPC ran.
struct Placement {
  KDPC dpc;
  KTIMER timer;
  int ranOn = -1;
};

VOID NTAPI RecordProcessor(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<Placement*>(context)->ranOn = emu::CurrentProcessor();
}

struct FromThread {
  Placement* placement;
  int threadProcessor = -1;
};

TEST_F(ProcessorsTest, ADpcRunsWhereItWasQueuedOrBoundAndTimerDpcsOnTheClockProcessor) {
  Placement fromBoot, fromFirst, fromSecond, bound, timer, boundTimer;
  for (Placement* p : {&fromBoot, &fromFirst, &fromSecond, &bound, &timer, &boundTimer}) {
    KeInitializeDpc(&p->dpc, RecordProcessor, p);
    KeInitializeTimer(&p->timer);
  }
  KeInsertQueueDpc(&fromBoot.dpc, nullptr, nullptr);
  // Threads take the processors in turn: the first made after the boot
  // thread is on processor 1, the next on 0 again.
  FromThread first{&fromFirst}, second{&fromSecond};
  auto queueFromHere = [](PVOID context) {
    auto* f = static_cast<FromThread*>(context);
    f->threadProcessor = emu::CurrentProcessor();
    KeInsertQueueDpc(&f->placement->dpc, nullptr, nullptr);
  };
  HANDLE a = Start(queueFromHere, &first);
  HANDLE b = Start(queueFromHere, &second);
  Join(a);
  Join(b);
  KeSetTargetProcessorDpc(&bound.dpc, 1);
  KeInsertQueueDpc(&bound.dpc, nullptr, nullptr);
  KeSetTimer(&timer.timer, Relative(5 * kMs), &timer.dpc);
  KeSetTargetProcessorDpc(&boundTimer.dpc, 1);
  KeSetTimer(&boundTimer.timer, Relative(5 * kMs), &boundTimer.dpc);
  emu::AdvanceClock(emu_test::TickAtOrAfter(emu::ElapsedTime() + 5 * kMs) - emu::ElapsedTime());

  EXPECT_EQ(emu::CurrentProcessor(), 0);
  EXPECT_EQ(fromBoot.ranOn, 0);
  EXPECT_EQ(first.threadProcessor, 1);
  EXPECT_EQ(fromFirst.ranOn, 1);
  EXPECT_EQ(second.threadProcessor, 0);
  EXPECT_EQ(fromSecond.ranOn, 0);
  EXPECT_EQ(bound.ranOn, 1);
  EXPECT_EQ(timer.ranOn, 0);
  EXPECT_EQ(boundTimer.ranOn, 1);
}

TEST_F(ProcessorsTest, BindingADpcToAProcessorTheMachineLacksIsReported) {
  Placement p;
  KeInitializeDpc(&p.dpc, RecordProcessor, &p);
  KeSetTargetProcessorDpc(&p.dpc, 2);
  ExpectVerifierReport("dpc-target-processor-invalid");
  KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(p.ranOn, 0) << "it stays unbound";
}

// A DPC that stalls on processor 1 is waited for by a flush from processor 0.
// A DPC queued on the processor the thread runs on interrupts that thread as
// soon as the processor is below DISPATCH_LEVEL: at once when queued at
// PASSIVE_LEVEL, at the release of the spin lock held while queuing it, and
// not while the lock is still held. It runs on the thread that queued it.
struct OwnProcessorDpc {
  KDPC dpc;
  int runs = 0;
  KIRQL irql = PASSIVE_LEVEL;
  PKTHREAD thread = nullptr;
};

VOID NTAPI NoteOwnRun(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<OwnProcessorDpc*>(context);
  ++d->runs;
  d->irql = KeGetCurrentIrql();
  d->thread = KeGetCurrentThread();
}

TEST_F(ProcessorsTest, ADpcQueuedOnTheThreadsOwnProcessorRunsAsItsIrqlDropsBelowDispatch) {
  OwnProcessorDpc d;
  KeInitializeDpc(&d.dpc, NoteOwnRun, &d);
  ASSERT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
  EXPECT_EQ(d.runs, 1) << "queued at PASSIVE_LEVEL it has run when the call returns";
  EXPECT_EQ(d.irql, DISPATCH_LEVEL);
  EXPECT_EQ(d.thread, KeGetCurrentThread());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  ASSERT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr)) << "still queued while the lock is held";
  EXPECT_EQ(d.runs, 1);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(d.runs, 2) << "the release to PASSIVE_LEVEL lets it run";
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ASSERT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&d.dpc)) << "taken back before the processor came down to run it";
  KeLowerIrql(old);
  EXPECT_EQ(d.runs, 2);
}

TEST_F(ProcessorsTest, FlushWaitsForTheDpcsOfEveryProcessor) {
  struct Slow {
    KDPC dpc;
    std::atomic<bool> done{false};
  } slow;
  KeInitializeDpc(
      &slow.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        KeStallExecutionProcessor(500);
        static_cast<Slow*>(context)->done = true;
      },
      &slow);
  KeSetTargetProcessorDpc(&slow.dpc, 1);
  KeInsertQueueDpc(&slow.dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_TRUE(slow.done.load());
}

// Locks taken in one order by a DPC on one processor and in the other by a
// DPC on the other processor: the verifier learns orders across processors.
struct Orders {
  KDPC dpc[2];
  KSPIN_LOCK a;
  KSPIN_LOCK b;
};

TEST_F(ProcessorsTest, LockOrderLearntOnOneProcessorHoldsOnTheOther) {
  Orders o;
  KeInitializeSpinLock(&o.a);
  KeInitializeSpinLock(&o.b);
  KeInitializeDpc(
      &o.dpc[0],
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* o = static_cast<Orders*>(context);
        KeAcquireSpinLockAtDpcLevel(&o->a);
        KeAcquireSpinLockAtDpcLevel(&o->b);
        KeReleaseSpinLockFromDpcLevel(&o->b);
        KeReleaseSpinLockFromDpcLevel(&o->a);
      },
      &o);
  KeInitializeDpc(
      &o.dpc[1],
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* o = static_cast<Orders*>(context);
        KeAcquireSpinLockAtDpcLevel(&o->b);
        KeAcquireSpinLockAtDpcLevel(&o->a);
        KeReleaseSpinLockFromDpcLevel(&o->a);
        KeReleaseSpinLockFromDpcLevel(&o->b);
      },
      &o);
  KeSetTargetProcessorDpc(&o.dpc[0], 0);
  KeSetTargetProcessorDpc(&o.dpc[1], 1);
  KeInsertQueueDpc(&o.dpc[0], nullptr, nullptr);
  KeFlushQueuedDpcs();
  KeInsertQueueDpc(&o.dpc[1], nullptr, nullptr);
  KeFlushQueuedDpcs();
  ExpectVerifierReport("lock-order-inversion");
}

class OneProcessorTest : public ProcessorsTest {
 protected:
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.processors = 1;
    return options;
  }
};

TEST_F(OneProcessorTest, DpcsRunOneAfterAnotherWhereverTheyWereQueuedFrom) {
  ASSERT_EQ(emu::ProcessorCount(), 1);
  struct Serial {
    KDPC dpc[3];
    std::atomic<int> inside{0};
    bool overlapped = false;
    std::vector<int> order;
  } s;
  auto body = [](PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* s = static_cast<Serial*>(context);
    if (++s->inside != 1) s->overlapped = true;
    KeStallExecutionProcessor(100);
    s->order.push_back(static_cast<int>(dpc - s->dpc));
    --s->inside;
  };
  for (KDPC& dpc : s.dpc) KeInitializeDpc(&dpc, body, &s);
  HANDLE thread = Start(
      [](PVOID context) {
        auto* s = static_cast<Serial*>(context);
        EXPECT_EQ(emu::CurrentProcessor(), 0);
        KeInsertQueueDpc(&s->dpc[1], nullptr, nullptr);
      },
      &s);
  KeInsertQueueDpc(&s.dpc[0], nullptr, nullptr);
  Join(thread);
  KeInsertQueueDpc(&s.dpc[2], nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_FALSE(s.overlapped);
  EXPECT_EQ(s.order.size(), 3u);
}

}  // namespace
