// Inside the scheduler: the one dispatcher lock and the state it guards, shared
// by the files that implement the dispatcher objects, DPCs, timers, threads and
// work items. Nothing outside the scheduler's own files includes this.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/platform/nt_kernel.h"
#include "emu/kernel/machine.h"

namespace emu::sched {
struct ThreadRecord;
}

// The thread object drivers see: waitable through its header, and a way back
// to the scheduler's record of the thread.
struct _KTHREAD {
  DISPATCHER_HEADER Header;
  emu::sched::ThreadRecord* record;
};

namespace emu::sched {

enum class ThreadKind { Boot, System, Dpc, Worker, Attached, Foreign };

// The one wait a thread is in, if any. The wait blocks live on the waiting
// thread's stack.
struct WaitState {
  bool active = false;  // blocks linked into the objects' wait lists
  bool done = false;    // satisfied, timed out or ended
  PKWAIT_BLOCK blocks = nullptr;
  ULONG count = 0;
  WAIT_TYPE type = WaitAny;
  bool hasDeadline = false;
  int64_t deadline = 0;  // interrupt time
  int64_t startedAt = 0;  // interrupt time the wait began
  NTSTATUS status = STATUS_SUCCESS;
  bool terminate = false;  // the kernel is shutting down: end the thread
  const char* api = "";    // for hang reports
};

struct ThreadRecord : std::enable_shared_from_this<ThreadRecord> {
  KTHREAD object{};
  ThreadKind kind = ThreadKind::Foreign;
  uint64_t session = 0;
  std::string name;
  // Takes part in the running count (every emulated thread; not foreign ones).
  bool counted = true;
  bool running = false;
  // Only this thread waits on it (Sleep, SleepUntil); others wake it through
  // Wake once they have dropped the dispatcher lock.
  std::condition_variable cv;
  WaitState wait;
  // Service threads (DPC, workers) waiting for work.
  bool serviceIdle = false;
  // In WaitForIdle, or in KeFlushQueuedDpcs.
  bool idleWaiter = false;
  bool idleWoken = false;
  bool flushWaiter = false;
  KPRIORITY priority = 8;
  // The processor the thread runs on: a DPC it queues goes to that
  // processor's queue. Fixed when the record is made (round robin; a DPC
  // thread is its processor's), read under the lock.
  int processor = 0;
  bool ended = false;
  NTSTATUS exitStatus = STATUS_SUCCESS;
  LONG objectReferences = 0;
  void* currentWorkItem = nullptr;  // worker threads: the item whose routine runs
  // This thread queued a DPC on its own processor and runs that processor's
  // queue once its IRQL is below DISPATCH_LEVEL. Set by the thread itself in
  // QueueDpcLocked, cleared by it in RunOwedDpcs or, should it block first, in
  // SetRunning, which hands the queue to the DPC thread; under the lock.
  bool owesDpcs = false;
  PKSTART_ROUTINE start = nullptr;
  PVOID context = nullptr;
  // Where PsTerminateSystemThread and shutdown leave the thread's code.
  std::jmp_buf* exitJump = nullptr;
  std::thread os;
};

using ThreadPtr = std::shared_ptr<ThreadRecord>;

// The most processors a machine can have (the 32-bit platform's limit).
constexpr int kMaxProcessors = 32;
// KDPC.Number of a DPC bound to a processor by KeSetTargetProcessorDpc is
// this plus the processor's number; below it the DPC runs where it is queued.
constexpr USHORT kTargetedDpc = kMaxProcessors;

// One emulated processor: its DPC queue and the thread that drains it at
// DISPATCH_LEVEL. All of it is guarded by the dispatcher lock. Processor 0
// also takes the clock interrupt: timer DPCs are queued there, and on the
// real clock its DPC thread is the one that waits for the next timer.
struct Processor {
  int number = 0;
  LIST_ENTRY dpcQueue;  // DPCs queued here, in order
  size_t dpcCount = 0;
  bool executing = false;  // a DPC routine of this processor runs now
  ThreadRecord* dpcThread = nullptr;
  // A thread placed on this processor that runs its queue itself, as the
  // processor's IRQL drops below DISPATCH_LEVEL (RunOwedDpcs); the DPC thread
  // leaves the queue alone meanwhile. Set and cleared by that thread.
  ThreadRecord* inlineRunner = nullptr;
  // Threads placed here that owe this queue a run (their owesDpcs is set):
  // until they run it, or block and hand it over, the processor is theirs
  // and the DPC thread leaves the queue alone. Counted up in QueueDpcLocked
  // and down wherever owesDpcs is cleared (ClearOwedDpcs); under the lock.
  int owingThreads = 0;
};

// A test's DpcHold (scheduler.h): the next DPC with `routine` to leave a
// queue stops before its routine runs until `released` (or a new hold bumps
// `generation`). The DpcHold sets all but `taken`, `processor` and `dpc`,
// which the DPC thread it stops sets (`dpc` only while it is stopped); all
// under the dispatcher lock.
struct DpcHoldState {
  PKDEFERRED_ROUTINE routine = nullptr;
  bool taken = false;
  bool released = false;
  int processor = -1;
  PRKDPC dpc = nullptr;
  bool freed = false;  // its memory went meanwhile: the routine is not run
  uint64_t generation = 0;
};

inline ThreadRecord* RecordOf(PKTHREAD thread) { return thread ? thread->record : nullptr; }

// The one dispatcher lock. A thread that ends another's wait (or hands a
// service thread work) under it only notes the thread to wake (Wake); the
// wake-ups go out once the lock is dropped, so the woken thread does not run
// straight into the lock its waker still holds, and the lock is never held
// across the host's wake-up call.
class DispatcherLock {
 public:
  void lock() { mutex_.lock(); }
  // Drops the lock, then wakes the threads this thread noted meanwhile.
  void unlock();
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

struct State {
  DispatcherLock mu;
  bool booted = false;
  bool stopping = false;
  uint64_t session = 0;
  KernelOptions options;
  std::atomic<int64_t> virtualNow{0};
  std::chrono::steady_clock::time_point realBoot;
  int64_t bootSystemTime = 0;
  int running = 0;
  // The clock tick: the machine's own (baseTick), made finer while
  // timer-resolution requests are outstanding (the finest of them wins).
  // Ticks fall on tickOrigin + n * TimerResolution(); tickOrigin and
  // ticksAtOrigin move to the last tick whenever the tick changes, so the tick
  // count keeps counting. Guarded by the lock.
  int64_t baseTick = 10000;
  std::vector<int64_t> resolutionRequests;
  // The kernel-mode callers' one request among them (0: none): a second
  // ExSetTimerResolution replaces the first, a cancel takes it back.
  int64_t kernelResolutionRequest = 0;
  int64_t tickOrigin = 0;
  int64_t ticksAtOrigin = 0;
  // Virtual time the boot thread may spend in one wait with no time limit
  // while timers keep the clock moving before that counts as a hang (0: never).
  int64_t hangTimeLimit = 0;
  // Interrupt time the boot thread last made progress: a wait of its own
  // ended by something other than its time limit, or its AdvanceClock ended.
  // Set by the boot thread in WaitCore.
  int64_t bootProgressAt = 0;
  std::vector<ThreadPtr> threads;  // every emulated thread of the session
  ThreadRecord* bootThread = nullptr;
  // Timers set, by due time (equal due times in the order they were set).
  LIST_ENTRY timerQueue;
  size_t timerCount = 0;
  // The processors; processorCount of them are in use this session.
  Processor processors[kMaxProcessors];
  int processorCount = 1;
  // The processor the next thread record is placed on (round robin).
  int nextProcessor = 0;
  // DPCs queued on every processor together.
  size_t dpcCount = 0;
  DpcHoldState dpcHold;
  // Work items queued, in order.
  LIST_ENTRY workQueue;
  size_t workCount = 0;
  std::vector<ThreadRecord*> workers;
  // Real clock: the due time processor 0's DPC thread sleeps until (INT64_MAX:
  // no timer; INT64_MIN: it is awake and looks at the timer queue before it
  // sleeps again). Only a timer due earlier than this wakes it.
  int64_t clockSleepsUntil = INT64_MIN;
};

State& S();

// Current interrupt time in 100-ns units (virtual or real). Any thread.
int64_t Now();
// Rounds an interrupt time up to the first clock tick at or after it. With
// the lock held.
int64_t RoundUpToTick(int64_t time);
// Clock ticks since boot at an interrupt time. With the lock held.
int64_t TicksAt(int64_t time);
// Recomputes the tick from the requests outstanding. With the lock held.
int64_t ApplyTick();
// Converts a due time or timeout (negative relative, positive absolute system
// time) into an interrupt time, with the lock held.
int64_t DeadlineFrom(LONGLONG dueTime);
std::chrono::steady_clock::time_point RealTimePoint(int64_t interruptTime);

// The calling thread's record: an emulated thread of this session, or a
// per-thread foreign record that is not counted. With the lock held.
ThreadRecord* CurrentLocked();
// Without the lock: the record if the thread is emulated in this session.
ThreadRecord* CurrentEmulated();

// ---- with the lock held ----------------------------------------------------
// Notes a thread to wake (its condition variable) once the calling thread
// drops the lock. The thread's state that the wake is about must already be
// set, under the lock.
void Wake(ThreadRecord* thread);
// The calling thread's own waits on its condition variable, the lock held
// around them. Wake-ups it still owes others go out first, with the lock
// dropped for a moment; then it returns at once as if woken spuriously, so
// every caller waits in a loop that tests its condition again.
void Sleep(ThreadRecord* self, std::unique_lock<DispatcherLock>& lock);
std::cv_status SleepUntil(ThreadRecord* self, std::unique_lock<DispatcherLock>& lock,
                          std::chrono::steady_clock::time_point until);

// Marks a thread running or not; when nothing runs any more the system is
// idle: threads waiting for idleness wake, or (virtual time) the clock moves.
void SetRunning(ThreadRecord* thread, bool running);
// Ends a thread's wait with this status and wakes it.
void Unwait(ThreadRecord* thread, NTSTATUS status);
// Lets the waiters of an object that may have become signalled go.
void WakeWaiters(DISPATCHER_HEADER* header);
// Initialises a dispatcher header.
void InitHeader(DISPATCHER_HEADER* header, UCHAR type, UCHAR sizeInLongs, LONG signalState);
// Reports and repairs an object whose header was never initialised.
void CheckHeader(DISPATCHER_HEADER* header, const char* api);

// Expires a timer now: signalled, its DPC queued (on `processor`, or on the
// clock's processor 0), re-armed when periodic.
void ExpireTimer(PKTIMER timer, int64_t now, int processor = 0);
// Expires every timer due at or before `now`.
void ExpireDueTimers(int64_t now);
// Queues a DPC on a processor (-1: the calling thread's) unless the DPC is
// bound to one; false when it was queued already. `fromDriver`: queued by
// KeInsertQueueDpc, so that on the calling thread's own processor the thread
// runs it itself as its IRQL drops below DISPATCH_LEVEL.
bool QueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2, int processor = -1,
                    bool fromDriver = false);
// A thread that owed its processor's DPCs blocks: the DPC thread takes them.
void HandOwedDpcs(ThreadRecord* thread);
// Clears the thread's owesDpcs and its processor's count of owing threads.
void ClearOwedDpcs(ThreadRecord* thread);
// Starts or wakes a worker when work is queued and no worker can take it.
void EnsureWorker();
// The earliest timer due time, if any timer is set.
bool EarliestTimer(int64_t* due);
// True when some set timer would make something run on expiry: it has a DPC,
// or a thread waits on it.
bool AnyTimerCanWakeSomething();

// Describes a dispatcher object for reports.
std::string DescribeObject(const void* object);

// ---- without the lock ------------------------------------------------------
// The wait itself: satisfied at once, or blocks until satisfied, timed out or
// ended. `zeroTimeout`: only test the objects; `hasTimeout`: `timeout` is a
// due time (negative relative, positive absolute). A system or service thread
// that the shutting-down kernel ends does not return from here.
NTSTATUS WaitCore(ULONG count, PVOID* objects, WAIT_TYPE type, PKWAIT_BLOCK blocks,
                  bool zeroTimeout, bool hasTimeout, LONGLONG timeout, bool roundToTick,
                  const char* api);
// Makes the calling thread this record's thread (null: none).
void BindCurrentThread(ThreadRecord* record);

// Service thread bodies and lifetime (started by StartScheduler): one DPC
// thread per processor.
void StartDpcThreads();
// Registers a new emulated thread record (counted, running) for the session.
ThreadPtr NewThreadRecord(ThreadKind kind, std::string name);

// Shutdown helpers, with the lock held: describe (rule, detail) and drop what
// is left.
using Reports = std::vector<std::pair<std::string, std::string>>;
void CollectTimerLeftovers(Reports* reports);
void CollectDpcLeftovers(Reports* reports);
void CollectWorkLeftovers(Reports* reports);
// Joins system threads that ended and that nothing refers to any more.
void ReapEndedThreads();
// Work items: frees everything at shutdown (lock not held).
void ResetWorkItems();

// Memory about to be freed (lock not held): a timer set in it, a DPC queued
// in it, or a DPC in it held before its routine (DpcHold) is reported, as the
// platform's verifier does for freed pool; the timer and the queued DPC are
// taken out of their queues so nothing runs on the freed memory.
void ForgetDeferredWorkIn(const void* start, size_t size);

}  // namespace emu::sched
