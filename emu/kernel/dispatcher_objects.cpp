// Dispatcher objects and waits: events, mutexes, semaphores, the wait
// functions and their satisfaction rules, delays, and fast mutexes.
#include <cstdio>
#include <string>
#include <string_view>

#include "driver/platform/nt_sync.h"
#include "emu/kernel/dispatcher.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"

namespace emu::sched {
namespace {

// Casts straight to the header, so it relies on each waitable object starting with its
// DISPATCHER_HEADER. The casts from a header back to KMUTANT or KTHREAD in this file rest on the
// same layout.
DISPATCHER_HEADER* HeaderOf(const void* object) {
  return static_cast<DISPATCHER_HEADER*>(const_cast<void*>(object));
}

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Tells whether this object would satisfy a wait by this particular thread, without changing
// anything. The thread matters for a mutex only: its owner may take it again although SignalState
// is 0 or below, while another thread has to wait until it is above 0.
bool Signalled(DISPATCHER_HEADER* header, ThreadRecord* thread) {
  if (header->Type == MutantObject) {
    auto* mutex = reinterpret_cast<KMUTANT*>(header);
    return header->SignalState > 0 || mutex->OwnerThread == &thread->object;
  }
  return header->SignalState > 0;
}

// The side effect of a wait satisfied by this object.
void Satisfy(DISPATCHER_HEADER* header, ThreadRecord* thread) {
  // Call this only after Signalled said yes, under the same hold of the lock, since nothing is
  // checked here. Types not listed, such as notification events, stay signalled and so let further
  // waiters through.
  switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      header->SignalState = 0;
      break;
    case SemaphoreObject:
      --header->SignalState;
      break;
    case MutantObject:
      // The count goes down once per acquisition: a free mutex at 1 becomes 0 on the first and -1
      // when its owner takes it again. KeReleaseMutex has to undo each step before the mutex is
      // free.
      --header->SignalState;
      reinterpret_cast<KMUTANT*>(header)->OwnerThread = &thread->object;
      break;
    default:
      break;
  }
}

// Tests a blocked thread's whole wait through its linked wait blocks, for a WaitAll that one newly
// signalled object might complete. TrySatisfy makes the same test from the caller's object array,
// before any block is filled in.
bool AllSignalled(ThreadRecord* thread) {
  for (ULONG i = 0; i < thread->wait.count; ++i) {
    if (!Signalled(HeaderOf(thread->wait.blocks[i].Object), thread)) return false;
  }
  return true;
}

// Satisfies the wait at once when it can; the status says how.
bool TrySatisfy(ULONG count, PVOID* objects, WAIT_TYPE type, ThreadRecord* self, NTSTATUS* status) {
  // A delay waits on no objects. Without this test the WaitAll path would count an empty set as
  // satisfied, and here the caller goes on to its time limit.
  if (count == 0) return false;
  if (type == WaitAny) {
    // The lowest signalled index wins and only that object is consumed. If objects 1 and 2 are
    // both signalled, object 1 is taken, the status is STATUS_WAIT_0 + 1 and object 2 keeps its
    // state.
    for (ULONG i = 0; i < count; ++i) {
      DISPATCHER_HEADER* header = HeaderOf(objects[i]);
      if (Signalled(header, self)) {
        Satisfy(header, self);
        *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        return true;
      }
    }
    return false;
  }
  // WaitAll takes all or nothing: every object is tested before the first is consumed. With a
  // single pass, a semaphore could lose a count to a wait that then blocks on the next object.
  for (ULONG i = 0; i < count; ++i) {
    if (!Signalled(HeaderOf(objects[i]), self)) return false;
  }
  for (ULONG i = 0; i < count; ++i) Satisfy(HeaderOf(objects[i]), self);
  *status = STATUS_SUCCESS;
  return true;
}

// A wait at DISPATCH_LEVEL or above would stop the processor: report it and
// only test the objects instead.
bool CheckWaitIrql(bool zeroTimeout, const char* api) {
  // The result is the zero-timeout flag that the caller passes on to WaitCore: true for a wait
  // that was a mere test from the start, and also for one that is turned into a test here.
  if (zeroTimeout) return true;
  KIRQL irql = KeGetCurrentIrql();
  if (irql < DISPATCH_LEVEL) return false;
  VerifierViolation("wait-at-dispatch", std::string(api) + " with a time limit other than zero at IRQL " +
                                            std::to_string(static_cast<int>(irql)));
  return true;
}

}  // namespace

// Leaves the wait list empty and linked to itself, which is what CheckHeader looks for later.
// Calling it on an object that threads still wait on would cut their blocks off from the list.
void InitHeader(DISPATCHER_HEADER* header, UCHAR type, UCHAR sizeInLongs, LONG signalState) {
  header->Type = type;
  header->Absolute = 0;
  header->Size = sizeInLongs;
  header->Inserted = 0;
  header->SignalState = signalState;
  InitializeListHead(&header->WaitListHead);
}

void CheckHeader(DISPATCHER_HEADER* header, const char* api) {
  // An initialised list head points at itself or at entries and has no null link, so a null link
  // shows memory that was zeroed but not set up. Only the list is repaired, so that walking it
  // works; type and signal state stay as found.
  if (header->WaitListHead.Flink != nullptr && header->WaitListHead.Blink != nullptr) return;
  VerifierViolation("dispatcher-object-uninitialized",
                    std::string(api) + " on object " + Pointer(header) + " that was never initialised");
  InitializeListHead(&header->WaitListHead);
}

// Reads the live header and, for mutexes and threads, the name in the thread's record, so call it
// with the dispatcher lock held and while the object still exists.
std::string DescribeObject(const void* object) {
  auto* header = HeaderOf(object);
  std::string state = header->SignalState > 0 ? "signalled" : "not signalled";
  switch (header->Type) {
    case EventNotificationObject:
      return "notification event " + Pointer(object) + " (" + state + ")";
    case EventSynchronizationObject:
      return "synchronization event " + Pointer(object) + " (" + state + ")";
    case MutantObject: {
      auto* mutex = reinterpret_cast<const KMUTANT*>(object);
      ThreadRecord* owner = RecordOf(mutex->OwnerThread);
      return "mutex " + Pointer(object) +
             (owner ? " (owned by '" + owner->name + "')" : std::string(" (free)"));
    }
    case SemaphoreObject:
      return "semaphore " + Pointer(object) + " (count " + std::to_string(header->SignalState) + ")";
    case ThreadObject: {
      ThreadRecord* thread = RecordOf(reinterpret_cast<PKTHREAD>(header));
      return "thread object of '" + (thread ? thread->name : std::string("?")) + "' (" + state + ")";
    }
    case TimerNotificationObject:
    case TimerSynchronizationObject:
      return std::string(header->Type == TimerNotificationObject ? "notification" : "synchronization") +
             " timer " + Pointer(object) + (header->Inserted ? " (set)" : " (not set)");
    default:
      return "object " + Pointer(object) + " of type " + std::to_string(header->Type);
  }
}

void Unwait(ThreadRecord* thread, NTSTATUS status) {
  WaitState& wait = thread->wait;
  // Several causes can compete to end one wait, such as a signal and a time limit. The first one
  // clears `active`, so a later one returns here and neither unlinks the blocks twice nor
  // overwrites the status.
  if (!wait.active) return;
  // A thread waiting on several objects is linked into each of their lists, so all blocks come
  // out, not just the one that was signalled. The blocks may be on the waiter's stack and must be
  // unlinked before it runs on.
  for (ULONG i = 0; i < wait.count; ++i) RemoveEntryList(&wait.blocks[i].WaitListEntry);
  wait.active = false;
  wait.done = true;
  wait.status = status;
  // The waker counts the thread as running right away instead of leaving that to the thread once
  // the host schedules it. Otherwise the system could look idle in between and virtual time could
  // move on too early.
  SetRunning(thread, true);
  Wake(thread);
}

void WakeWaiters(DISPATCHER_HEADER* header) {
  // Each release changes the wait lists, so the scan starts over after it.
  bool released = true;
  // Goes on until the object is used up or a full scan releases nobody. A semaphore at 2 with
  // three WaitAny waiters releases the first two and stops at 0. A notification event stays at 1,
  // so it ends when no waiter in the list can be released.
  while (released && header->SignalState > 0) {
    released = false;
    // Blocks are added at the tail, so the scan meets the longest waiter first. A WaitAll waiter
    // whose other objects are not ready is passed over and does not hold up those behind it.
    for (PLIST_ENTRY entry = header->WaitListHead.Flink; entry != &header->WaitListHead;
         entry = entry->Flink) {
      KWAIT_BLOCK* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
      ThreadRecord* thread = RecordOf(block->Thread);
      if (block->WaitType == WaitAny) {
        if (!Signalled(header, thread)) continue;
        Satisfy(header, thread);
        // WaitKey is the object's index in the waiter's array, so the status equals the one
        // TrySatisfy would have given.
        Unwait(thread, STATUS_WAIT_0 + block->WaitKey);
      } else {
        if (!AllSignalled(thread)) continue;
        // Consumes every object of the wait, not only the one being signalled. This may use up
        // objects that other threads wait on, which is why the outer loop reads the state again.
        for (ULONG i = 0; i < thread->wait.count; ++i) {
          Satisfy(HeaderOf(thread->wait.blocks[i].Object), thread);
        }
        Unwait(thread, STATUS_SUCCESS);
      }
      released = true;
      break;
    }
  }
}

NTSTATUS WaitCore(ULONG count, PVOID* objects, WAIT_TYPE type, PKWAIT_BLOCK blocks,
                  bool zeroTimeout, bool hasTimeout, LONGLONG timeout, bool roundToTick,
                  const char* api) {
  State& s = S();
  // This default is what a zero-timeout wait returns when TrySatisfy fails, as that path sets no
  // status of its own.
  NTSTATUS status = STATUS_TIMEOUT;
  bool terminate = false;
  std::jmp_buf* exitJump = nullptr;
  {
    std::unique_lock lock(s.mu);
    ThreadRecord* self = CurrentLocked();
    if (!zeroTimeout && self->kind == ThreadKind::Foreign) {
      lock.unlock();
      VerifierViolation("unregistered-thread",
                        std::string(api) + " on a thread that is not an emulated thread: "
                        "register it with emu::AttachedThread so the clock knows when it waits");
      lock.lock();
      // The lock was let go for the report, so the record is looked up afresh. The wait then goes
      // ahead as for any other thread.
      self = CurrentLocked();
    }
    // Copied out under the lock because the jump itself is made after the lock is dropped.
    exitJump = self->exitJump;
    for (ULONG i = 0; i < count; ++i) CheckHeader(HeaderOf(objects[i]), api);
    // Comes before the objects are tested, so during shutdown a thread with an exit jump ends at
    // its next wait, even one that is already satisfied or has a zero timeout. Threads without
    // such a jump wait as usual.
    if (s.stopping && exitJump != nullptr) {
      status = STATUS_THREAD_IS_TERMINATING;
      terminate = true;
    } else if (TrySatisfy(count, objects, type, self, &status)) {
      // satisfied at once
    } else if (!zeroTimeout) {
      int64_t deadline = 0;
      if (hasTimeout) {
        deadline = DeadlineFrom(timeout);
        // Time limits end on clock ticks. With ticks every 10000 units from 0, a deadline of 12345
        // becomes 20000, while 20000 stays as it is.
        if (roundToTick) deadline = RoundUpToTick(deadline);
      }
      // An absolute time that has already passed ends here, before any block is linked or the
      // thread stops counting as running.
      if (hasTimeout && deadline <= Now()) {
        status = STATUS_TIMEOUT;
      } else {
        for (ULONG i = 0; i < count; ++i) {
          KWAIT_BLOCK& block = blocks[i];
          block.Thread = &self->object;
          block.Object = objects[i];
          // The blocks form a ring: with three objects 0 leads to 1, 1 to 2 and 2 back to 0. A
          // single block points to itself.
          block.NextWaitBlock = &blocks[(i + 1) % count];
          block.WaitKey = static_cast<USHORT>(i);
          block.WaitType = static_cast<USHORT>(type);
          // The lock has been held since TrySatisfy found the objects not ready, so no signal can
          // slip in between that test and this link.
          InsertTailList(&HeaderOf(objects[i])->WaitListHead, &block.WaitListEntry);
        }
        // All of this must be set before SetRunning, which may move the clock and end this very
        // wait. `done` is then already true and the loops below do not sleep at all; clearing it
        // afterwards would lose the wake-up.
        WaitState& wait = self->wait;
        wait.active = true;
        wait.done = false;
        wait.blocks = blocks;
        wait.count = count;
        wait.type = type;
        wait.hasDeadline = hasTimeout;
        wait.deadline = deadline;
        wait.startedAt = Now();
        wait.status = STATUS_TIMEOUT;
        wait.terminate = false;
        wait.api = api;
        SetRunning(self, false);  // may move virtual time, even past this wait's deadline
        // In virtual time no host timer is used: whoever moves the clock past the deadline ends
        // the wait through Unwait. A wait with no limit sleeps the same way on either clock.
        if (emu::CurrentClockMode() == ClockMode::Virtual || !hasTimeout) {
          while (!wait.done) Sleep(self, lock);
        } else {
          auto until = RealTimePoint(deadline);
          while (!wait.done) {
            // Three tests guard the timeout: the host reports it, nobody ended the wait while this
            // thread was getting the lock back, and the emulated clock has reached the deadline
            // too. If one fails, the loop looks again, so a signal that came first keeps its
            // status.
            if (SleepUntil(self, lock, until) == std::cv_status::timeout && !wait.done &&
                Now() >= deadline) {
              Unwait(self, STATUS_TIMEOUT);
            }
          }
        }
        status = wait.status;
        terminate = wait.terminate;
        // The record outlives this wait but the blocks may not, so the pointer to them is dropped.
        // Unwait has already cleared `active`.
        wait.done = false;
        wait.blocks = nullptr;
        wait.count = 0;
        wait.hasDeadline = false;
      }
    }
    // Running into a time limit is not progress for the boot thread, except in AdvanceClock, whose
    // purpose is to let time pass. The name is compared as text, not by pointer.
    if (self == s.bootThread && (status != STATUS_TIMEOUT || std::string_view(api) == "AdvanceClock")) {
      s.bootProgressAt = Now();
    }
  }
  // No object with a destructor is alive in this frame any more.
  if (terminate && exitJump != nullptr) std::longjmp(*exitJump, 2);
  return status;
}

}  // namespace emu::sched

using namespace emu::sched;

// ---- events -----------------------------------------------------------------

EXTERN_C VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard lock(S().mu);
  // The header's size field counts in LONGs, not bytes. Any non-zero State is stored as 1.
  InitHeader(&Event->Header,
             Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

// Sets the state first and then lets WakeWaiters share it out. A synchronization event with a
// waiter is back at 0 on return, while a notification event stays at 1. The result is the state
// before the call; Increment and Wait have no effect here.
EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  std::lock_guard lock(S().mu);
  CheckHeader(&Event->Header, "KeSetEvent");
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  WakeWaiters(&Event->Header);
  return previous;
}

// Releases the threads whose waits can be satisfied at this moment. The lock is held until the
// state is 0 again, so a thread that starts to wait afterwards does not see the pulse.
EXTERN_C LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  std::lock_guard lock(S().mu);
  CheckHeader(&Event->Header, "KePulseEvent");
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  WakeWaiters(&Event->Header);
  Event->Header.SignalState = 0;
  return previous;
}

// Threads already released keep their result, since their waits ended when the event was set.
// KeClearEvent does the same but does not return the old state.
EXTERN_C LONG NTAPI KeResetEvent(PRKEVENT Event) {
  std::lock_guard lock(S().mu);
  CheckHeader(&Event->Header, "KeResetEvent");
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

EXTERN_C VOID NTAPI KeClearEvent(PRKEVENT Event) {
  std::lock_guard lock(S().mu);
  CheckHeader(&Event->Header, "KeClearEvent");
  Event->Header.SignalState = 0;
}

EXTERN_C LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard lock(S().mu);
  return Event->Header.SignalState;
}

// ---- mutexes and semaphores ---------------------------------------------------

EXTERN_C VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
  std::lock_guard lock(S().mu);
  // A mutex starts at 1, meaning free, and never goes above it: KeReleaseMutex refuses a release
  // when the state is already positive.
  InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTANT) / sizeof(LONG), 1);
  InitializeListHead(&Mutex->MutantListEntry);
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

EXTERN_C LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
  // The text is built under the lock, where the owner's record can be read, and reported after the
  // lock is dropped.
  std::string problem;
  LONG previous = 0;
  {
    std::lock_guard lock(S().mu);
    previous = Mutex->Header.SignalState;
    ThreadRecord* self = CurrentLocked();
    // A refused release changes nothing and still returns the state it found.
    if (Mutex->OwnerThread != &self->object || previous > 0) {
      problem = "KeReleaseMutex on " + DescribeObject(Mutex) + " by '" + self->name +
                "', which does not own it";
    } else {
      ++Mutex->Header.SignalState;
      // Only the last release frees the mutex. Taken twice it stands at -1: the first release
      // gives 0 and keeps the owner, the second gives 1, clears the owner and lets a waiter in.
      if (Mutex->Header.SignalState > 0) {
        Mutex->OwnerThread = nullptr;
        WakeWaiters(&Mutex->Header);
      }
    }
  }
  if (!problem.empty()) emu::VerifierViolation("mutex-not-owner", problem);
  return previous;
}

// Reads 1 when free, 0 when held once and a negative number when the owner has taken it
// repeatedly.
EXTERN_C LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) {
  std::lock_guard lock(S().mu);
  return Mutex->Header.SignalState;
}

EXTERN_C VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  std::lock_guard lock(S().mu);
  InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), Count);
  Semaphore->Limit = Limit;
}

EXTERN_C LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment,
                                       LONG Adjustment, BOOLEAN Wait) {
  LONG previous = 0;
  bool exceeded = false;
  {
    std::lock_guard lock(S().mu);
    CheckHeader(&Semaphore->Header, "KeReleaseSemaphore");
    previous = Semaphore->Header.SignalState;
    // Written as a subtraction because previous + Adjustment could overflow a LONG. With limit 5
    // and count 3, a release by 2 passes (3 is not above 3) and one by 3 is refused (3 is above
    // 2). A refused release leaves the count alone.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
      exceeded = true;
    } else {
      Semaphore->Header.SignalState = previous + Adjustment;
      // The whole adjustment is added before anyone is released, so one call can let several
      // waiters go, each taking 1 from the count.
      WakeWaiters(&Semaphore->Header);
    }
  }
  if (exceeded) {
    emu::VerifierViolation("semaphore-limit-exceeded",
                           "KeReleaseSemaphore by " + std::to_string(Adjustment) + " with count " +
                               std::to_string(previous) + " and limit " +
                               std::to_string(Semaphore->Limit));
  }
  return previous;
}

EXTERN_C LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard lock(S().mu);
  return Semaphore->Header.SignalState;
}

// ---- waits --------------------------------------------------------------------

EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                              KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                              PLARGE_INTEGER Timeout) {
  if (Object == nullptr) {
    emu::VerifierViolation("wait-null-object", "KeWaitForSingleObject on a null object");
    return STATUS_INVALID_PARAMETER;
  }
  // A null Timeout means no limit, whereas a Timeout of zero means test and return. The two must
  // not be confused, so the pointer is checked first.
  bool zero = Timeout != nullptr && Timeout->QuadPart == 0;
  zero = CheckWaitIrql(zero, "KeWaitForSingleObject");
  // The block can live in this frame because WaitCore returns only after Unwait has unlinked it,
  // or without having linked it.
  KWAIT_BLOCK block;
  PVOID objects[1] = {Object};
  return WaitCore(1, objects, WaitAny, &block, zero, Timeout != nullptr,
                  Timeout ? Timeout->QuadPart : 0, true, "KeWaitForSingleObject");
}

EXTERN_C NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                 KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout,
                                                 PKWAIT_BLOCK WaitBlockArray) {
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
    emu::VerifierViolation("wait-object-count", "KeWaitForMultipleObjects on " +
                                                    std::to_string(Count) + " objects");
    return STATUS_INVALID_PARAMETER;
  }
  // Only THREAD_WAIT_OBJECTS blocks fit in this function's own frame, so a larger wait must bring
  // its own array.
  if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
    emu::VerifierViolation("wait-block-array-missing",
                           "KeWaitForMultipleObjects on " + std::to_string(Count) +
                               " objects needs a wait block array");
    return STATUS_INVALID_PARAMETER;
  }
  // All entries are checked before WaitCore is called, so a bad one is refused before any object
  // is consumed or linked.
  for (ULONG i = 0; i < Count; ++i) {
    if (Object[i] == nullptr) {
      emu::VerifierViolation("wait-null-object", "KeWaitForMultipleObjects: object " +
                                                     std::to_string(i) + " is null");
      return STATUS_INVALID_PARAMETER;
    }
  }
  bool zero = Timeout != nullptr && Timeout->QuadPart == 0;
  zero = CheckWaitIrql(zero, "KeWaitForMultipleObjects");
  KWAIT_BLOCK builtIn[THREAD_WAIT_OBJECTS];
  // A caller's array is used even when the count would fit the built-in one. It must stay valid
  // until the wait ends, because the objects' lists point into it.
  PKWAIT_BLOCK blocks = WaitBlockArray ? WaitBlockArray : builtIn;
  return WaitCore(Count, Object, WaitType, blocks, zero, Timeout != nullptr,
                  Timeout ? Timeout->QuadPart : 0, true, "KeWaitForMultipleObjects");
}

EXTERN_C NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                               PLARGE_INTEGER Interval) {
  if (Interval == nullptr) {
    emu::VerifierViolation("delay-without-interval", "KeDelayExecutionThread with no interval");
    return STATUS_INVALID_PARAMETER;
  }
  bool zero = CheckWaitIrql(Interval->QuadPart == 0, "KeDelayExecutionThread");
  // With no objects, just the time limit or shutdown can end this wait. An interval of zero
  // returns at once without blocking.
  NTSTATUS status = WaitCore(0, nullptr, WaitAny, nullptr, zero, true, Interval->QuadPart, true,
                             "KeDelayExecutionThread");
  // Running out of time is the normal end of a delay, so it is turned into success. Any other
  // status is passed through.
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ---- fast mutexes -------------------------------------------------------------
// Count 1 is free; each acquirer decrements it, and one that finds it taken
// waits on the gate, which each release with waiters left signals once.

namespace {

// Owner and Count are read by threads that do not hold the mutex.
PKTHREAD OwnerOf(PFAST_MUTEX mutex) { return __atomic_load_n(&mutex->Owner, __ATOMIC_ACQUIRE); }
// The release store pairs with the acquire load in OwnerOf, which other threads use without
// holding the mutex.
void SetOwner(PFAST_MUTEX mutex, PKTHREAD owner) {
  __atomic_store_n(&mutex->Owner, owner, __ATOMIC_RELEASE);
}

bool CheckFastMutexIrql(const char* api) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql <= APC_LEVEL) return true;
  emu::VerifierViolation("fast-mutex-irql", std::string(api) + " at IRQL " +
                                                std::to_string(static_cast<int>(irql)));
  return false;
}

// A thread that waited for its own fast mutex would never wake, as it is the one that has to
// signal the gate. The unlocked read is enough: only the calling thread stores itself as owner, so
// another thread's change cannot make this test true by mistake.
bool OwnedByCaller(PFAST_MUTEX mutex, const char* api) {
  PKTHREAD owner = OwnerOf(mutex);
  if (owner == nullptr || owner != KeGetCurrentThread()) return false;
  emu::VerifierViolation("fast-mutex-recursive",
                         std::string(api) + " on a fast mutex the calling thread already owns");
  return true;
}

void AcquireFast(PFAST_MUTEX mutex) {
  // Count falls by one per arrival, so 0 means the mutex was free and anything lower means it was
  // taken. With a holder and two waiters it is -2, and a woken waiter does not decrement again
  // because its arrival is already counted.
  if (InterlockedDecrement(&mutex->Count) != 0) {
    __atomic_add_fetch(&mutex->Contention, 1, __ATOMIC_RELAXED);
    // If the holder releases between the decrement and this wait, the gate stays signalled and the
    // wait is satisfied at once, so the wake-up is not lost.
    KeWaitForSingleObject(&mutex->Gate, WrExecutive, KernelMode, FALSE, nullptr);
  }
  SetOwner(mutex, KeGetCurrentThread());
}

bool ReleaseFast(PFAST_MUTEX mutex, const char* api) {
  if (OwnerOf(mutex) != KeGetCurrentThread() || __atomic_load_n(&mutex->Count, __ATOMIC_ACQUIRE) > 0) {
    emu::VerifierViolation("fast-mutex-not-owner",
                           std::string(api) + " by a thread that does not own the fast mutex");
    return false;
  }
  // The owner is cleared before the count goes up. The other way round, a new holder could store
  // itself as owner and have that wiped out here.
  SetOwner(mutex, nullptr);
  // A result of 1 means nobody waits. From -2 the first release gives -1 and signals the gate, the
  // next gives 0 and signals again, and the last gives 1 and does not. The gate is a
  // synchronization event, so each signal admits one waiter.
  if (InterlockedIncrement(&mutex->Count) != 1) KeSetEvent(&mutex->Gate, 0, FALSE);
  return true;
}

}  // namespace

EXTERN_C VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  // The starting value 1 is what the arithmetic in AcquireFast and ReleaseFast depends on: the
  // first decrement must give exactly 0.
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  FastMutex->OldIrql = PASSIVE_LEVEL;
  // The gate must reset itself when a waiter passes. A notification event would stay open and let
  // several threads in together.
  KeInitializeEvent(&FastMutex->Gate, SynchronizationEvent, FALSE);
}

EXTERN_C VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  if (!CheckFastMutexIrql("ExAcquireFastMutex")) return;
  if (OwnedByCaller(FastMutex, "ExAcquireFastMutex")) return;
  // The IRQL goes up before the mutex is taken, so the thread is at APC_LEVEL for the whole time
  // it holds it.
  KIRQL old = KfRaiseIrql(APC_LEVEL);
  AcquireFast(FastMutex);
  // Stored only once the mutex is held, because the field belongs to the holder. Writing it before
  // the wait would overwrite the level the current holder has to return to.
  FastMutex->OldIrql = old;
}

EXTERN_C VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  // Read before the release, since the next holder may store its own level as soon as the mutex is
  // free. The IRQL is lowered only if the release was accepted.
  KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
  if (ReleaseFast(FastMutex, "ExReleaseFastMutex")) KfLowerIrql(old);
}

EXTERN_C BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
  if (!CheckFastMutexIrql("ExTryToAcquireFastMutex")) return FALSE;
  if (OwnedByCaller(FastMutex, "ExTryToAcquireFastMutex")) return FALSE;
  KIRQL old = KfRaiseIrql(APC_LEVEL);
  // Takes the mutex only if Count is exactly 1. A plain decrement would leave a failed attempt
  // counted as a waiter, and a later release would signal the gate for a thread that is not there.
  if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
    KfLowerIrql(old);
    return FALSE;
  }
  SetOwner(FastMutex, KeGetCurrentThread());
  FastMutex->OldIrql = old;
  return TRUE;
}

// Leaves the IRQL and OldIrql alone, so it pairs with ExReleaseFastMutexUnsafe. The regular
// release would lower the IRQL to an OldIrql that this call never stored.
EXTERN_C VOID FASTCALL ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) {
  if (!CheckFastMutexIrql("ExAcquireFastMutexUnsafe")) return;
  if (OwnedByCaller(FastMutex, "ExAcquireFastMutexUnsafe")) return;
  AcquireFast(FastMutex);
}

EXTERN_C VOID FASTCALL ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) {
  ReleaseFast(FastMutex, "ExReleaseFastMutexUnsafe");
}
