// Events, mutexes, semaphores and the wait functions as a driver sees them:
// return values, who a signal releases, wait-any indexes, time limits.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/platform/platform.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"

namespace {

// Checks the kernel's wait functions from two sides: threads that run WaitLoop and count how often
// a signal let them through, and direct calls whose status, elapsed time and remaining object
// state are compared. Tests with threads call emu::WaitForIdle between steps, so that the threads
// have blocked or finished counting before the next signal or check. The objects live on the
// test's stack and the threads hold pointers to them, so every thread is joined before its test
// returns. Times are in units of 100 ns, 10000 to the millisecond.
constexpr LONGLONG kMs = 10000;

class EventsTest : public emu_test::KernelTest {
 protected:
  static LARGE_INTEGER Relative(LONGLONG units) {
    LARGE_INTEGER t;
    t.QuadPart = -units;
    return t;
  }
};

// A waiter that counts how often it got through the event, until told to stop.
struct Waiters {
  KEVENT event;
  // Has to be a notification event: one set must end all the threads that wait on it, and it must
  // still be signalled for a thread that comes to it later.
  KEVENT stop;
  // Atomic because several waiting threads add to it while the test reads it.
  std::atomic<int> released{0};
};

// The event stands at index 0, so STATUS_WAIT_0 means a release to count, and STATUS_WAIT_1, from
// `stop`, ends the loop.
VOID NTAPI WaitLoop(PVOID context) {
  auto* w = static_cast<Waiters*>(context);
  PVOID objects[2] = {&w->event, &w->stop};
  while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                  nullptr) == STATUS_WAIT_0) {
    ++w->released;
    // A notification event stays signalled: wait for the test to reset it.
    if (w->event.Header.Type == EventNotificationObject) {
      // Looping back would find the event still signalled and count without end. Parking on `stop`
      // makes each thread count a notification event at most once.
      KeWaitForSingleObject(&w->stop, Executive, KernelMode, FALSE, nullptr);
      return;
    }
  }
}

TEST_F(EventsTest, SetResetAndPulseReturnThePreviousState) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 0);
  // Like KeSetEvent, a pulse returns the state before the call, so 0 here and not the 1 it passed
  // through.
  EXPECT_EQ(KePulseEvent(&event, 0, FALSE), 0);
  EXPECT_EQ(KeReadStateEvent(&event), 0) << "a pulse leaves the event not signalled";
  KeSetEvent(&event, 0, FALSE);
  // KeClearEvent returns nothing, unlike KeResetEvent, so its effect is read from the state.
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);

  KEVENT initiallySet;
  KeInitializeEvent(&initiallySet, SynchronizationEvent, TRUE);
  EXPECT_EQ(KeReadStateEvent(&initiallySet), 1);
}

TEST_F(EventsTest, SynchronizationEventReleasesOneWaiterPerSignalAndResets) {
  Waiters w;
  KeInitializeEvent(&w.event, SynchronizationEvent, FALSE);
  KeInitializeEvent(&w.stop, NotificationEvent, FALSE);
  HANDLE a = Start(WaitLoop, &w);
  HANDLE b = Start(WaitLoop, &w);
  // Both threads must be blocked before the first signal; otherwise a count of 1 would not prove
  // that one of two waiters was chosen.
  emu::WaitForIdle();
  EXPECT_EQ(w.released.load(), 0);

  EXPECT_EQ(KeSetEvent(&w.event, 0, FALSE), 0);
  emu::WaitForIdle();
  EXPECT_EQ(w.released.load(), 1);
  EXPECT_EQ(KeReadStateEvent(&w.event), 0) << "the release reset the event";

  KeSetEvent(&w.event, 0, FALSE);
  emu::WaitForIdle();
  // The released thread has gone back to waiting, so either of the two may take this signal; only
  // the total is checked.
  EXPECT_EQ(w.released.load(), 2);

  KeSetEvent(&w.stop, 0, FALSE);
  Join(a);
  Join(b);
}

TEST_F(EventsTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
  Waiters w;
  KeInitializeEvent(&w.event, NotificationEvent, FALSE);
  KeInitializeEvent(&w.stop, NotificationEvent, FALSE);
  HANDLE a = Start(WaitLoop, &w);
  HANDLE b = Start(WaitLoop, &w);
  emu::WaitForIdle();
  KeSetEvent(&w.event, 0, FALSE);
  emu::WaitForIdle();
  // Two threads with one count each, since WaitLoop does not go round again on a notification
  // event.
  EXPECT_EQ(w.released.load(), 2);
  EXPECT_EQ(KeReadStateEvent(&w.event), 1);
  KeSetEvent(&w.stop, 0, FALSE);
  Join(a);
  Join(b);
}

TEST_F(EventsTest, PulseReleasesOnlyThoseAlreadyWaiting) {
  Waiters w;
  KeInitializeEvent(&w.event, NotificationEvent, FALSE);
  KeInitializeEvent(&w.stop, NotificationEvent, FALSE);
  HANDLE a = Start(WaitLoop, &w);
  // The thread has to be waiting before the pulse. A pulse without a waiter leaves no trace, and
  // the count would stay 0.
  emu::WaitForIdle();
  KePulseEvent(&w.event, 0, FALSE);
  emu::WaitForIdle();
  EXPECT_EQ(w.released.load(), 1);
  // A zero time limit tests the object without blocking; here it shows that a wait begun after the
  // pulse finds nothing.
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  KeSetEvent(&w.stop, 0, FALSE);
  Join(a);
}

struct Pair {
  KEVENT first;
  KEVENT second;
};

TEST_F(EventsTest, WaitAnyReturnsTheIndexOfTheSignalledObject) {
  Pair p;
  KeInitializeEvent(&p.first, SynchronizationEvent, FALSE);
  KeInitializeEvent(&p.second, SynchronizationEvent, FALSE);
  PVOID objects[2] = {&p.first, &p.second};

  // The second one is signalled later, by a thread.
  HANDLE setter = Start(
      [](PVOID context) {
        LARGE_INTEGER delay;
        // Negative for a relative delay, 5 ms from now.
        delay.QuadPart = -5 * kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&static_cast<Pair*>(context)->second, 0, FALSE);
      },
      &p);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                     nullptr),
            STATUS_WAIT_1);
  // The wait has no limit of its own, so the setter's delay alone decides when it ends, and that
  // delay is rounded up to a tick.
  EXPECT_EQ(emu::ElapsedTime(), emu_test::TickAtOrAfter(5 * kMs));
  Join(setter);

  // With both signalled, the lowest index wins and only that one is consumed.
  KeSetEvent(&p.first, 0, FALSE);
  KeSetEvent(&p.second, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                     nullptr),
            STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&p.first), 0);
  // Still signalled: a wait-any takes only the object whose index it returns.
  EXPECT_EQ(KeReadStateEvent(&p.second), 1);
}

TEST_F(EventsTest, WaitAllWaitsForEveryObjectAndConsumesThemTogether) {
  Pair p;
  // The first object is already signalled, so only the second holds the wait up. If the wait took
  // objects one by one, the first would be lost at the timeout.
  KeInitializeEvent(&p.first, SynchronizationEvent, TRUE);
  KeInitializeEvent(&p.second, SynchronizationEvent, FALSE);
  PVOID objects[2] = {&p.first, &p.second};
  LARGE_INTEGER limit = Relative(20 * kMs);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &limit,
                                     nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&p.first), 1) << "a wait-all that timed out consumes nothing";

  HANDLE setter = Start(
      [](PVOID context) { KeSetEvent(&static_cast<Pair*>(context)->second, 0, FALSE); },
      &p);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr,
                                     nullptr),
            STATUS_SUCCESS);
  // Both are synchronization events, so a wait-all that succeeds resets the two of them.
  EXPECT_EQ(KeReadStateEvent(&p.first), 0);
  EXPECT_EQ(KeReadStateEvent(&p.second), 0);
  Join(setter);
}

TEST_F(EventsTest, TimeLimitsRelativeAbsoluteAndPolling) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);

  LARGE_INTEGER relative = Relative(30 * kMs);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
  const int64_t first = emu_test::TickAtOrAfter(30 * kMs);
  EXPECT_EQ(emu::ElapsedTime(), first);

  LARGE_INTEGER absolute;
  // A positive value is an absolute system time, so it has to be built from the present time and
  // can be used only once: after the wait it lies in the past.
  absolute.QuadPart = emu::CurrentSystemTime() + 70 * kMs;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  // The 70 ms count from the tick at which the first wait ended, not from 30 ms, and the sum is
  // rounded up again.
  const int64_t second = emu_test::TickAtOrAfter(first + 70 * kMs);
  EXPECT_EQ(emu::ElapsedTime(), second);

  // An absolute time already past, and a zero time limit, only test the object.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  // Neither of the two waits above may move the clock.
  EXPECT_EQ(emu::ElapsedTime(), second);
  KeSetEvent(&event, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0) << "a successful poll consumes the synchronization event";
}

TEST_F(EventsTest, TenSecondTimeoutPassesInVirtualTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER tenSeconds = Relative(10000 * kMs);
  LARGE_INTEGER before;
  KeQuerySystemTime(&before);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tenSeconds), STATUS_TIMEOUT);
  LARGE_INTEGER after;
  KeQuerySystemTime(&after);
  // Exact equality works because ten seconds are a whole number of ticks, for example 640 of
  // 15.625 ms or 1000 of 10 ms; other lengths would need rounding up.
  EXPECT_EQ(after.QuadPart - before.QuadPart, 10000 * kMs);
  // Interrupt time counts from boot, so this also shows that no time had passed before the wait.
  EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(10000 * kMs));
}

TEST_F(EventsTest, WaitAtDispatchLevelIsReportedAndOnlyPolls) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  // A thread must not block at DISPATCH_LEVEL. The wait without a limit is reported and returns at
  // once as if it had timed out, so the test cannot hang here.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  KfLowerIrql(old);
  // Uses up the expected report, so the next line finds none left from the poll with a zero limit.
  ExpectVerifierReport("wait-at-dispatch");
  EXPECT_FALSE(emu::HasVerifierReport("wait-at-dispatch")) << "a zero time limit is allowed";
}

TEST_F(EventsTest, KernelMutexIsRecursiveForItsOwnerOnly) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The owner gets the mutex again without blocking, and each acquisition needs its own release.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

  struct Probe {
    KMUTEX* mutex;
    // Starts as STATUS_PENDING, so a thread that never reached its wait cannot pass for one that
    // timed out.
    NTSTATUS status;
  } probe{&mutex, STATUS_PENDING};
  HANDLE other = Start(
      [](PVOID context) {
        auto* p = static_cast<Probe*>(context);
        LARGE_INTEGER poll{};
        p->status = KeWaitForSingleObject(p->mutex, Executive, KernelMode, FALSE, &poll);
        // The release is reported and must leave the count alone, which the values returned to the
        // owner below confirm.
        KeReleaseMutex(p->mutex, FALSE);  // not the owner
      },
      &probe);
  Join(other);
  EXPECT_EQ(probe.status, STATUS_TIMEOUT);
  ExpectVerifierReport("mutex-not-owner");

  // KeReleaseMutex returns the state before the call: 1 is free, 0 held once and -1 held twice.
  // The owner's two releases therefore give -1 and 0 and leave 1.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(EventsTest, SemaphoreCountsReleasesUpToItsLimit) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 0, 2);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  // Returns the count before the release, 0, and raises it to the limit of 2; the wait below takes
  // one and leaves 1.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
  // 1 + 2 would pass the limit of 2, so nothing is added, not even the one that would still fit.
  // The call returns the unchanged count and a report is made.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 1);
  ExpectVerifierReport("semaphore-limit-exceeded");
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

}  // namespace
