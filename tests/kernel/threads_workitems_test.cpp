// System threads, work items and fast mutexes as a driver sees them: creation
// and its failure, priorities, the two ways a thread ends, waiting on a thread
// object, work routines at PASSIVE_LEVEL, and the verifier's rules for misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/platform/platform.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"

namespace {

// Runs system threads, work items and fast mutexes on the emulated kernel and checks what a driver
// would observe. A test usually shares a probe structure with the routine it starts: the routine
// fills it in, and the test reads it after waiting on an event, on the thread object or for the
// emulator to go idle. Those structures mostly live on the test's stack, so the routine has to be
// finished with them before the test returns. Misuse is checked through the verifier's reports.
// Times are in units of 100 ns, which makes 10000 one millisecond.
constexpr LONGLONG kMs = 10000;

class ThreadsTest : public emu_test::KernelTest {
 protected:
  // Kernel waits take an object pointer, not a handle, so this looks the object up. The reference
  // it takes belongs to the caller, who must drop it with ObDereferenceObject; closing the handle
  // does not do that.
  PVOID Reference(HANDLE handle) {
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread,
                                        nullptr),
              STATUS_SUCCESS);
    return thread;
  }
  // Waits without a time limit, then gives up both the reference and the handle. The handle value
  // is invalid afterwards, which HandleChecksOnReference relies on.
  void Join(HANDLE handle) {
    PVOID thread = Reference(handle);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  }
  // Finds the emulator's record by object pointer and returns a copy, so call it again to see
  // later changes. Threads that have ended are still found. An unknown thread fails the test and
  // yields a default record.
  static emu::SystemThreadInfo InfoOf(PVOID thread) {
    for (const auto& info : emu::SystemThreads()) {
      if (info.thread == thread) return info;
    }
    ADD_FAILURE() << "no such system thread";
    return {};
  }
};

struct ThreadProbe {
  // The starting values differ from what the tests expect, so a routine that did not run cannot
  // pass by accident.
  KIRQL irql = HIGH_LEVEL;
  KPRIORITY oldPriority = -1;
  KPRIORITY priority = -1;
  bool afterTerminate = false;
  PKTHREAD self = nullptr;
  KEVENT go;
};

TEST_F(ThreadsTest, ThreadRunsAtPassiveLevelAndItsObjectIsSignalledWhenItReturns) {
  ThreadProbe probe;
  KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
  HANDLE handle = Start(
      [](PVOID context) {
        auto* p = static_cast<ThreadProbe*>(context);
        p->irql = KeGetCurrentIrql();
        p->self = KeGetCurrentThread();
        emu::SetCurrentThreadName("returner");
        // Keeps the thread alive until the test has looked at it in its running state.
        KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, nullptr);
      },
      &probe);
  PVOID thread = Reference(handle);
  // Lets the thread reach its wait first, so that its name is set by the time InfoOf is asked for
  // it.
  emu::WaitForIdle();
  // A zero timeout polls and returns at once, whereas a null timeout waits without limit.
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  EXPECT_EQ(emu::RunningSystemThreadCount(), 1u);
  EXPECT_EQ(InfoOf(thread).name, "returner");

  KeSetEvent(&probe.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  EXPECT_EQ(static_cast<PVOID>(probe.self), thread);
  EXPECT_TRUE(InfoOf(thread).ended);
  EXPECT_EQ(emu::RunningSystemThreadCount(), 0u);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(ThreadsTest, TerminateEndsTheCallingThreadWithItsStatus) {
  ThreadProbe probe;
  HANDLE handle = Start(
      [](PVOID context) {
        auto* p = static_cast<ThreadProbe*>(context);
        PsTerminateSystemThread(STATUS_CANCELLED);
        // Reached only if PsTerminateSystemThread were to return to its caller, which the test
        // rules out.
        p->afterTerminate = true;
      },
      &probe);
  PVOID thread = Reference(handle);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(probe.afterTerminate);
  // The exit status is kept in the thread's record; the wait above reports STATUS_SUCCESS whatever
  // the thread ended with.
  EXPECT_EQ(InfoOf(thread).exitStatus, STATUS_CANCELLED);
  ObDereferenceObject(thread);
  ZwClose(handle);

  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER)
      << "the test thread is not a system thread";
}

TEST_F(ThreadsTest, SetPriorityReturnsThePreviousOneAndRecordsTheNew) {
  ThreadProbe probe;
  HANDLE handle = Start(
      [](PVOID context) {
        auto* p = static_cast<ThreadProbe*>(context);
        p->oldPriority = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
        p->priority = KeQueryPriorityThread(KeGetCurrentThread());
      },
      &probe);
  PVOID thread = Reference(handle);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  // The set call hands back the priority in force before it, here the 8 a new system thread starts
  // with. LOW_REALTIME_PRIORITY is 16.
  EXPECT_EQ(probe.oldPriority, 8);
  EXPECT_EQ(probe.priority, 16);
  EXPECT_EQ(InfoOf(thread).priority, 16);
  ObDereferenceObject(thread);
  ZwClose(handle);
}

TEST_F(ThreadsTest, CreationFailsCleanlyWhenResourcesRunOut) {
  emu::FaultRule rule;
  rule.site = emu::FaultSite::Thread;
  emu::SetFaultRule(rule);
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID) {}, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  // A refused creation must not leave a thread record behind.
  EXPECT_EQ(emu::SystemThreads().size(), 0u);
  emu::ClearFaults();
}

TEST_F(ThreadsTest, HandleChecksOnReference) {
  HANDLE handle = Start([](PVOID) {}, nullptr);
  PVOID object = nullptr;
  // The address of this variable merely stands for an object type other than the thread type.
  int otherType = 0;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, &otherType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  Join(handle);
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_INVALID_HANDLE)
      << "closed";
}

TEST_F(ThreadsTest, ShutdownReportsAndEndsThreadsStillRunning) {
  // A lambda passed as a plain function pointer cannot capture, and static storage lets it name
  // the event directly. It also keeps the event in existence after the test body ends.
  static KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  HANDLE handle = Start(
      [](PVOID) {
        emu::SetCurrentThreadName("lingerer");
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      nullptr);
  // Closing the handle does not end the thread, which goes on waiting for an event nobody sets.
  ZwClose(handle);
  // The thread has to name itself before shutdown, because the report is searched for that name.
  emu::WaitForIdle();
  ShutdownNow();
  auto report = emu::TakeVerifierReport("system-thread-running-at-shutdown");
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->detail.find("lingerer"), std::string::npos);
}

// ---- work items -------------------------------------------------------------

struct WorkProbe {
  // Used by the nested test alone, where the routines free the items through these pointers.
  PIO_WORKITEM item = nullptr;
  PIO_WORKITEM second = nullptr;
  KIRQL irql = HIGH_LEVEL;
  PKTHREAD ranOn = nullptr;
  struct _DEVICE_OBJECT* device = nullptr;
  std::atomic<int> runs{0};
  KEVENT done;
  KEVENT innerDone;
};

using WorkItemsTest = ThreadsTest;

// Fills in the probe before it sets the event, so a test woken by the event sees complete results.
// The event is a notification event and stays set: clear it before queuing again, or the next wait
// returns at once.
VOID NTAPI RecordWork(struct _DEVICE_OBJECT* device, PVOID context) {
  auto* p = static_cast<WorkProbe*>(context);
  p->irql = KeGetCurrentIrql();
  p->ranOn = KeGetCurrentThread();
  p->device = device;
  ++p->runs;
  KeSetEvent(&p->done, 0, FALSE);
}

TEST_F(WorkItemsTest, RoutineRunsLaterOnAWorkerAtPassiveLevel) {
  WorkProbe probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  auto* device = reinterpret_cast<struct _DEVICE_OBJECT*>(&probe);  // only passed through
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  ASSERT_NE(item, nullptr);
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);  // queuing is allowed from a DPC
  IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &probe);
  // The IRQL has to come down before the wait below, since a thread may not block at
  // DISPATCH_LEVEL.
  KfLowerIrql(old);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  // The event is set from inside the routine, so the worker may still be finishing when the wait
  // returns. Going idle first makes it certain that the routine is over before the item is used
  // again.
  emu::WaitForIdle();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  EXPECT_NE(probe.ranOn, KeGetCurrentThread());
  EXPECT_EQ(probe.device, device);
  // Once its routine has run, the item can be queued again.
  KeClearEvent(&probe.done);
  IoQueueWorkItem(item, RecordWork, CriticalWorkQueue, &probe);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  emu::WaitForIdle();
  EXPECT_EQ(probe.runs.load(), 2);
  IoFreeWorkItem(item);
}

// The first routine blocks its worker on an event that only the second item's routine sets. The
// test can finish only if the second item gets to run while that worker waits.
TEST_F(WorkItemsTest, RoutineWaitingForAnotherWorkItemDoesNotDeadlock) {
  WorkProbe probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  KeInitializeEvent(&probe.innerDone, NotificationEvent, FALSE);
  probe.item = IoAllocateWorkItem(nullptr);
  probe.second = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(
      probe.item,
      [](struct _DEVICE_OBJECT*, PVOID context) {
        auto* p = static_cast<WorkProbe*>(context);
        IoQueueWorkItem(
            p->second,
            [](struct _DEVICE_OBJECT*, PVOID c) {
              auto* q = static_cast<WorkProbe*>(c);
              KeSetEvent(&q->innerDone, 0, FALSE);
              IoFreeWorkItem(q->second);  // freeing its own item is allowed
            },
            DelayedWorkQueue, p);
        KeWaitForSingleObject(&p->innerDone, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&p->done, 0, FALSE);
        // This reads the probe after done has been set, so the test must wait for idle as well as
        // for the event before its stack frame goes away.
        IoFreeWorkItem(p->item);
      },
      DelayedWorkQueue, &probe);
  EXPECT_EQ(KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  emu::WaitForIdle();
}

// A work routine that keeps its worker running (not waiting) until released,
// so items queued meanwhile stay in the queue.
struct Blocker {
  // Atomic because the test thread writes it while the routine spins on it.
  std::atomic<bool> release{false};
  PIO_WORKITEM item = nullptr;
};

// Yields the host thread instead of making a kernel wait, since during a kernel wait the emulator
// can let another queued item run. Set release before calling emu::WaitForIdle, as the emulator is
// not idle while this spins.
VOID NTAPI SpinUntilReleased(struct _DEVICE_OBJECT*, PVOID context) {
  auto* b = static_cast<Blocker*>(context);
  while (!b->release.load()) std::this_thread::yield();
}

TEST_F(WorkItemsTest, QueuingTwiceAndFreeingTwiceAreReported) {
  WorkProbe probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  Blocker blocker;
  blocker.item = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(blocker.item, SpinUntilReleased, DelayedWorkQueue, &blocker);
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &probe);
  // The blocker still occupies the worker, so the item is certain to be in the queue when it is
  // queued again. The second request is reported and dropped.
  IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &probe);
  ExpectVerifierReport("workitem-queued-twice");
  blocker.release = true;
  emu::WaitForIdle();
  EXPECT_EQ(probe.runs.load(), 1) << "queued twice, run once";

  IoFreeWorkItem(blocker.item);
  IoFreeWorkItem(blocker.item);
  ExpectVerifierReport("workitem-not-allocated");
  IoFreeWorkItem(item);

  // The pointer is dropped on purpose: the item is still allocated at shutdown and gives rise to
  // the leak report. The other two items are freed by then.
  ASSERT_NE(IoAllocateWorkItem(nullptr), nullptr);
  ShutdownNow();
  ExpectVerifierReport("workitem-leaked");
}

TEST_F(WorkItemsTest, FreeingAQueuedItemIsReportedAndItsRoutineDoesNotRun) {
  WorkProbe probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  Blocker blocker;
  blocker.item = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(blocker.item, SpinUntilReleased, DelayedWorkQueue, &blocker);
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &probe);
  // Freeing also takes the item out of the queue, so the worker passes over it once the blocker
  // lets go.
  IoFreeWorkItem(item);
  ExpectVerifierReport("workitem-freed-while-queued");
  blocker.release = true;
  // The probe's event would not be set here, so the test waits for idle instead.
  emu::WaitForIdle();
  EXPECT_EQ(probe.runs.load(), 0);
  IoFreeWorkItem(blocker.item);
}

TEST_F(WorkItemsTest, RoutineReturningAbovePassiveLevelIsReported) {
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(
      item, [](struct _DEVICE_OBJECT*, PVOID) { KfRaiseIrql(DISPATCH_LEVEL); }, DelayedWorkQueue,
      nullptr);
  emu::WaitForIdle();
  ExpectVerifierReport("workitem-irql-changed");
  // The worker is back at PASSIVE_LEVEL for the next item.
  WorkProbe probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  // The same item is used again, which is allowed because its first routine has returned, even
  // though at the wrong IRQL.
  IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &probe);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  emu::WaitForIdle();
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  IoFreeWorkItem(item);
}

TEST_F(WorkItemsTest, AllocationFailsWhenInjected) {
  emu::FaultRule rule;
  rule.site = emu::FaultSite::WorkItem;
  // Selects the first allocation after the rule is set; the one after it succeeds.
  rule.nth = 1;
  emu::SetFaultRule(rule);
  EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  EXPECT_NE(item, nullptr);
  IoFreeWorkItem(item);
  emu::ClearFaults();
}

// ---- fast mutexes ------------------------------------------------------------

struct Counter {
  // The constructor sets up just the events, so a test must call ExInitializeFastMutex before
  // sharing the counter.
  FAST_MUTEX mutex;
  int inside = 0;
  // The highest number of threads seen inside at once. It is plain data guarded by the mutex
  // itself, and stays at 1 if exclusion works.
  int most = 0;
  KIRQL irqlInside = PASSIVE_LEVEL;
  KEVENT held;
  KEVENT letGo;
  Counter() {
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&letGo, NotificationEvent, FALSE);
  }
};

using FastMutexTest = ThreadsTest;

// Enters twenty times, counting itself in and out while holding the mutex. If two threads were
// inside together, one of them would see inside at 2 and leave that in most.
VOID NTAPI CountUnderMutex(PVOID context) {
  auto* c = static_cast<Counter*>(context);
  for (int i = 0; i < 20; ++i) {
    ExAcquireFastMutex(&c->mutex);
    c->irqlInside = KeGetCurrentIrql();
    int now = ++c->inside;
    if (now > c->most) c->most = now;
    LARGE_INTEGER delay;
    delay.QuadPart = -1 * kMs;  // hold it across a wait so others contend
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    --c->inside;
    ExReleaseFastMutex(&c->mutex);
  }
}

TEST_F(FastMutexTest, ExcludesOtherThreadsAtApcLevel) {
  Counter counter;
  ExInitializeFastMutex(&counter.mutex);
  HANDLE a = Start(CountUnderMutex, &counter);
  HANDLE b = Start(CountUnderMutex, &counter);
  HANDLE c = Start(CountUnderMutex, &counter);
  Join(a);
  Join(b);
  Join(c);
  EXPECT_EQ(counter.most, 1);
  EXPECT_EQ(counter.irqlInside, APC_LEVEL);
  // Three threads with twenty rounds make the sixty holds. Overlapping holds would end on the same
  // ticks and give a shorter total.
  EXPECT_EQ(emu::ElapsedTime(), 60 * emu_test::TickAtOrAfter(1 * kMs))
      << "sixty one-millisecond holds, one at a time, each ending at a tick";
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Another thread takes the mutex and keeps it until told to let go.
VOID NTAPI HoldUntilReleased(PVOID context) {
  auto* c = static_cast<Counter*>(context);
  ExAcquireFastMutex(&c->mutex);
  // Signalled after the acquire, so a test that waits for held knows the mutex is taken.
  KeSetEvent(&c->held, 0, FALSE);
  KeWaitForSingleObject(&c->letGo, Executive, KernelMode, FALSE, nullptr);
  ExReleaseFastMutex(&c->mutex);
}

TEST_F(FastMutexTest, TryToAcquireFailsWhileAnotherThreadHoldsIt) {
  Counter counter;
  ExInitializeFastMutex(&counter.mutex);
  HANDLE other = Start(HoldUntilReleased, &counter);
  KeWaitForSingleObject(&counter.held, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(ExTryToAcquireFastMutex(&counter.mutex));
  // A failed attempt must leave the IRQL as it was; a successful one raises it to APC_LEVEL until
  // the release.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KeSetEvent(&counter.letGo, 0, FALSE);
  // The holder releases the mutex before it ends, so joining it guarantees that the next attempt
  // finds the mutex free.
  Join(other);
  EXPECT_TRUE(ExTryToAcquireFastMutex(&counter.mutex));
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  ExReleaseFastMutex(&counter.mutex);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // The unsafe forms expect the caller to be at APC_LEVEL already, so the test raises the IRQL by
  // hand.
  KIRQL old = KfRaiseIrql(APC_LEVEL);
  ExAcquireFastMutexUnsafe(&counter.mutex);
  ExReleaseFastMutexUnsafe(&counter.mutex);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL) << "the unsafe forms leave the IRQL alone";
  KfLowerIrql(old);
}

TEST_F(FastMutexTest, RecursionAndReleaseByANonOwnerAreReported) {
  Counter counter;
  ExInitializeFastMutex(&counter.mutex);
  ExAcquireFastMutex(&counter.mutex);
  // The emulator reports the second acquire and returns instead of blocking the thread on itself.
  // It is not counted as a level of nesting: the single release below brings the IRQL back to
  // PASSIVE_LEVEL.
  ExAcquireFastMutex(&counter.mutex);
  ExpectVerifierReport("fast-mutex-recursive");
  ExReleaseFastMutex(&counter.mutex);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  HANDLE other = Start(HoldUntilReleased, &counter);
  KeWaitForSingleObject(&counter.held, Executive, KernelMode, FALSE, nullptr);
  // The other thread owns the mutex at this point, so the release comes from the wrong thread and
  // must not free it.
  ExReleaseFastMutex(&counter.mutex);
  ExpectVerifierReport("fast-mutex-not-owner");
  KeSetEvent(&counter.letGo, 0, FALSE);
  Join(other);
  EXPECT_TRUE(ExTryToAcquireFastMutex(&counter.mutex)) << "the owner's release still counts";
  ExReleaseFastMutex(&counter.mutex);
}

}  // namespace
