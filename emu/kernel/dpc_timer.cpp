// Deferred procedure calls, kernel timers and time: each processor's DPC
// queue and the DPC thread that runs it at DISPATCH_LEVEL, the timer queue
// ordered by due time, the real clock (processor 0's DPC thread sleeping until
// the next timer), and the time queries.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "emu/kernel/dispatcher.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"

namespace emu::sched {
namespace {

constexpr UCHAR kDpcObjectType = 19;

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::string RoutineName(const void* routine) {
  char text[40];
  std::snprintf(text, sizeof text, "routine %p", routine);
  return text;
}

PKTIMER TimerAt(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, KTIMER, TimerListEntry); }

int64_t DueOf(PKTIMER timer) { return static_cast<int64_t>(timer->DueTime.QuadPart); }

bool InTimerQueue(PKTIMER timer) {
  State& s = S();
  for (PLIST_ENTRY e = s.timerQueue.Flink; e != &s.timerQueue; e = e->Flink) {
    if (TimerAt(e) == timer) return true;
  }
  return false;
}

// The processor whose queue holds the DPC, or null when it is not queued.
Processor* QueueHolding(PRKDPC dpc) {
  State& s = S();
  for (int i = 0; i < s.processorCount; ++i) {
    if (dpc->DpcData == &s.processors[i].dpcQueue) return &s.processors[i];
  }
  return nullptr;
}

bool InDpcQueue(PRKDPC dpc) {
  State& s = S();
  for (int i = 0; i < s.processorCount; ++i) {
    LIST_ENTRY& queue = s.processors[i].dpcQueue;
    for (PLIST_ENTRY e = queue.Flink; e != &queue; e = e->Flink) {
      if (CONTAINING_RECORD(e, KDPC, DpcListEntry) == dpc) return true;
    }
  }
  return false;
}

// No processor has a DPC queued or running.
bool AllProcessorsIdle() {
  State& s = S();
  for (int i = 0; i < s.processorCount; ++i) {
    if (!IsListEmpty(&s.processors[i].dpcQueue) || s.processors[i].executing) return false;
  }
  return true;
}

bool RealClock() { return CurrentClockMode() == ClockMode::Real; }

void RemoveTimer(PKTIMER timer) {
  if (!timer->Header.Inserted) return;
  RemoveEntryList(&timer->TimerListEntry);
  timer->Header.Inserted = 0;
  --S().timerCount;
}

// Equal due times keep the order in which the timers were set.
void InsertTimer(PKTIMER timer) {
  State& s = S();
  PLIST_ENTRY after = s.timerQueue.Blink;
  while (after != &s.timerQueue && DueOf(TimerAt(after)) > DueOf(timer)) after = after->Blink;
  InsertHeadList(after, &timer->TimerListEntry);
  timer->Header.Inserted = 1;
  ++s.timerCount;
  // The real clock sleeps until its earliest timer: only one due before that
  // needs to wake it (one due later is seen when it wakes anyway).
  if (DueOf(timer) < s.clockSleepsUntil) {
    s.clockSleepsUntil = DueOf(timer);
    if (ThreadRecord* clock = s.processors[0].dpcThread) Wake(clock);
  }
}

void WakeFlushWaiters() {
  State& s = S();
  for (size_t i = 0; i < s.threads.size(); ++i) {
    ThreadRecord* t = s.threads[i].get();
    if (!t->flushWaiter) continue;
    t->flushWaiter = false;
    SetRunning(t, true);
    Wake(t);
  }
}

// Runs a DPC routine at DISPATCH_LEVEL and comes back to `after`.
void RunDpc(PKDEFERRED_ROUTINE routine, PRKDPC dpc, PVOID context, PVOID argument1, PVOID argument2,
            KIRQL after = PASSIVE_LEVEL) {
  SetCurrentIrqlForNewThread(DISPATCH_LEVEL);
  routine(dpc, context, argument1, argument2);
  KIRQL irql = KeGetCurrentIrql();
  if (irql != DISPATCH_LEVEL) {
    VerifierViolation("dpc-irql-changed", "DPC " + RoutineName(reinterpret_cast<const void*>(routine)) +
                                              " returned at IRQL " + std::to_string(static_cast<int>(irql)));
  }
  if (size_t held = HeldSpinLockCount(); held != 0) {
    VerifierViolation("dpc-spinlock-held", "DPC " + RoutineName(reinterpret_cast<const void*>(routine)) +
                                               " returned holding " + std::to_string(held) +
                                               " spin lock(s)");
    // Reported; the locks stay taken, but the thread goes on without them.
    DropHeldSpinLocks();
  }
  SetCurrentIrqlForNewThread(after);
}

// A DpcHold on this routine stops the processor here, the DPC already off
// its queue and its routine not yet entered, until the hold is released. The
// DPC thread counts as waiting meanwhile, so time moves on. True when the
// routine must not run: the machine shuts down, or its DPC's memory was
// freed meanwhile (reported as that happened).
bool HoldHere(Processor& p, PRKDPC dpc, PKDEFERRED_ROUTINE routine,
              std::unique_lock<DispatcherLock>& lock) {
  State& s = S();
  DpcHoldState& hold = s.dpcHold;
  if (hold.routine != routine || hold.taken) return false;
  hold.taken = true;
  hold.processor = p.number;
  hold.dpc = dpc;
  const uint64_t generation = hold.generation;
  ThreadRecord* self = p.dpcThread;
  SetRunning(self, false);
  // A later hold (a new generation) lets this one go as well.
  while (!hold.released && hold.generation == generation && !s.stopping) Sleep(self, lock);
  SetRunning(self, true);
  hold.dpc = nullptr;
  return s.stopping || hold.freed;
}

// What a DPC runs with, read as it leaves its queue.
struct TakenDpc {
  PRKDPC dpc;
  PKDEFERRED_ROUTINE routine;
  PVOID context;
  PVOID argument1;
  PVOID argument2;
};

// Takes the DPC at the head of the processor's queue off it; under the lock.
TakenDpc TakeFirstDpc(Processor& p) {
  State& s = S();
  PRKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&p.dpcQueue), KDPC, DpcListEntry);
  --p.dpcCount;
  --s.dpcCount;
  // Taken off the queue before it runs, so the routine may queue it again.
  dpc->DpcData = nullptr;
  return {dpc, dpc->DeferredRoutine, dpc->DeferredContext, dpc->SystemArgument1,
          dpc->SystemArgument2};
}

// Takes one DPC off the processor's queue and runs it, the lock released
// meanwhile.
void RunNextDpc(Processor& p, std::unique_lock<DispatcherLock>& lock) {
  TakenDpc t = TakeFirstDpc(p);
  p.executing = true;
  if (t.routine != nullptr && HoldHere(p, t.dpc, t.routine, lock)) t.routine = nullptr;
  lock.unlock();
  if (t.routine != nullptr) RunDpc(t.routine, t.dpc, t.context, t.argument1, t.argument2);
  lock.lock();
}

void DpcThreadMain(ThreadRecord* self, Processor* p) {
  BindCurrentThread(self);
  SetCurrentIrqlForNewThread(PASSIVE_LEVEL);
  State& s = S();
  // On the real clock processor 0 takes the clock interrupt: it expires the
  // timers that are due and runs their DPCs itself, with no other thread in
  // between. In virtual time the scheduler moves the clock instead.
  const bool clock = p->number == 0 && RealClock();
  std::unique_lock lock(s.mu);
  while (!s.stopping) {
    if (clock) ExpireDueTimers(Now());
    // While a thread of this processor runs the queue itself, the processor
    // is busy with it: the DPC thread waits.
    if (!IsListEmpty(&p->dpcQueue) && p->inlineRunner == nullptr && p->owingThreads == 0) {
      RunNextDpc(*p, lock);
      continue;
    }
    if (p->inlineRunner == nullptr) p->executing = false;
    if (AllProcessorsIdle()) WakeFlushWaiters();
    self->serviceIdle = true;
    SetRunning(self, false);
    int64_t due = INT64_MAX;
    if (clock) {
      EarliestTimer(&due);
      s.clockSleepsUntil = due;
    }
    auto work = [&] {
      return s.stopping ||
             (!IsListEmpty(&p->dpcQueue) && p->inlineRunner == nullptr && p->owingThreads == 0) ||
             (clock && s.clockSleepsUntil < due);
    };
    const auto until = RealTimePoint(due);
    while (!work()) {
      // Woken for DPCs that a thread of this processor then ran itself: not
      // running after all (which may move virtual time, so look again).
      if (self->running) {
        SetRunning(self, false);
        continue;
      }
      if (due == INT64_MAX) {
        Sleep(self, lock);
      } else if (SleepUntil(self, lock, until) == std::cv_status::timeout) {
        break;
      }
    }
    if (clock) s.clockSleepsUntil = INT64_MIN;
    self->serviceIdle = false;
    SetRunning(self, true);
  }
  p->executing = false;
  if (AllProcessorsIdle()) WakeFlushWaiters();
  self->ended = true;
}

bool Booted(const char* api) {
  if (S().booted) return true;
  VerifierViolation("kernel-not-booted", std::string(api) + " while no kernel is booted");
  return false;
}

}  // namespace

bool QueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2, int processor, bool fromDriver) {
  State& s = S();
  if (dpc->DpcData != nullptr) return false;
  ThreadRecord* self = processor >= 0 ? nullptr : CurrentLocked();
  int number = self != nullptr ? self->processor : processor;
  if (dpc->Number >= kTargetedDpc) number = dpc->Number - kTargetedDpc;
  if (number < 0 || number >= s.processorCount) number = 0;
  Processor& p = s.processors[number];
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  dpc->DpcData = &p.dpcQueue;
  InsertTailList(&p.dpcQueue, &dpc->DpcListEntry);
  ++p.dpcCount;
  ++s.dpcCount;
  // A thread queuing a DPC on the processor it runs on is interrupted by it
  // as soon as that processor's IRQL is below DISPATCH_LEVEL: the DPC runs on
  // this thread, not on another. The DPC thread runs the DPCs of timers, of
  // devices and of other processors' threads, and those bound to a processor:
  // the thread that binds one may be on any processor, so it may run at the
  // same time.
  if (fromDriver && self != nullptr && self->counted && self->kind != ThreadKind::Dpc &&
      dpc->Number < kTargetedDpc && number == self->processor) {
    if (!self->owesDpcs) ++p.owingThreads;
    self->owesDpcs = true;
    emu::t_owesDpcs = true;
    return true;
  }
  // Only a DPC thread waiting for work is woken: one inside a routine (even
  // one stalling in it) comes back to the queue by itself.
  if (p.dpcThread != nullptr && p.dpcThread->serviceIdle && p.inlineRunner == nullptr &&
      p.owingThreads == 0) {
    SetRunning(p.dpcThread, true);
    Wake(p.dpcThread);
  }
  return true;
}

void ClearOwedDpcs(ThreadRecord* thread) {
  if (!thread->owesDpcs) return;
  thread->owesDpcs = false;
  --S().processors[thread->processor].owingThreads;
}

void HandOwedDpcs(ThreadRecord* thread) {
  State& s = S();
  ClearOwedDpcs(thread);
  Processor& p = s.processors[thread->processor];
  if (p.inlineRunner != nullptr || p.owingThreads != 0 || IsListEmpty(&p.dpcQueue)) return;
  if (p.dpcThread != nullptr && p.dpcThread->serviceIdle) {
    SetRunning(p.dpcThread, true);
    Wake(p.dpcThread);
  }
}

bool EarliestTimer(int64_t* due) {
  State& s = S();
  if (IsListEmpty(&s.timerQueue)) return false;
  *due = DueOf(TimerAt(s.timerQueue.Flink));
  return true;
}

bool AnyTimerCanWakeSomething() {
  State& s = S();
  for (PLIST_ENTRY e = s.timerQueue.Flink; e != &s.timerQueue; e = e->Flink) {
    PKTIMER timer = TimerAt(e);
    if (timer->Dpc != nullptr || !IsListEmpty(&timer->Header.WaitListHead)) return true;
  }
  return false;
}

void ExpireTimer(PKTIMER timer, int64_t now, int processor) {
  RemoveTimer(timer);
  timer->Header.SignalState = 1;
  WakeWaiters(&timer->Header);
  PKDPC dpc = timer->Dpc;
  if (timer->Period > 0) {
    int64_t period = static_cast<int64_t>(timer->Period) * 10000;
    int64_t next = DueOf(timer) + period;
    if (next <= now) next = now + period;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(RoundUpToTick(next));
    InsertTimer(timer);
  }
  if (dpc != nullptr) {
    // The DPC's arguments are the expiry's system time, as on the platform.
    LARGE_INTEGER systemTime;
    systemTime.QuadPart = CurrentSystemTime() - Now() + now;
    QueueDpcLocked(dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.u.LowPart)),
                   reinterpret_cast<PVOID>(static_cast<LONG_PTR>(systemTime.u.HighPart)), processor);
  }
}

void ExpireDueTimers(int64_t now) {
  State& s = S();
  while (!IsListEmpty(&s.timerQueue)) {
    PKTIMER head = TimerAt(s.timerQueue.Flink);
    if (DueOf(head) > now) break;
    ExpireTimer(head, now);
  }
}

void StartDpcThreads() {
  State& s = S();
  std::lock_guard lock(s.mu);
  for (int i = 0; i < s.processorCount; ++i) {
    Processor& p = s.processors[i];
    ThreadPtr record = NewThreadRecord(ThreadKind::Dpc, "DPC " + std::to_string(i));
    record->processor = i;
    p.dpcThread = record.get();
    record->os = std::thread(DpcThreadMain, record.get(), &p);
  }
}

void CollectTimerLeftovers(Reports* reports) {
  State& s = S();
  int64_t now = Now();
  while (!IsListEmpty(&s.timerQueue)) {
    PKTIMER timer = TimerAt(s.timerQueue.Flink);
    std::string text = "timer " + Pointer(timer) + " still set, due in " +
                       std::to_string((DueOf(timer) - now) / 10000) + " ms";
    if (timer->Period > 0) text += ", periodic every " + std::to_string(timer->Period) + " ms";
    if (timer->Dpc != nullptr) {
      text += ", DPC " + RoutineName(reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine));
    }
    reports->emplace_back("timer-set-at-shutdown", std::move(text));
    RemoveTimer(timer);
  }
}

void CollectDpcLeftovers(Reports* reports) {
  State& s = S();
  for (int i = 0; i < s.processorCount; ++i) {
    Processor& p = s.processors[i];
    while (!IsListEmpty(&p.dpcQueue)) {
      PRKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&p.dpcQueue), KDPC, DpcListEntry);
      dpc->DpcData = nullptr;
      reports->emplace_back("dpc-queued-at-shutdown",
                            "DPC " + Pointer(dpc) + " (" +
                                RoutineName(reinterpret_cast<const void*>(dpc->DeferredRoutine)) +
                                ") still queued on processor " + std::to_string(i));
    }
    p.dpcCount = 0;
  }
  s.dpcCount = 0;
}

void ForgetDeferredWorkIn(const void* start, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(start);
  auto inside = [&](const void* object) {
    auto at = reinterpret_cast<uintptr_t>(object);
    return at >= begin && at - begin < size;
  };
  State& s = S();
  Reports reports;
  {
    std::lock_guard lock(s.mu);
    if (!s.booted) return;
    // Off its queue, so no KeRemoveQueueDpc can take it back, and certain to
    // run: the DPC a DpcHold stopped before its routine. (Once a routine runs
    // the machine cannot tell whether it still uses the memory: one that
    // gives a count back as its last action may be freed the next moment.)
    const DpcHoldState& hold = s.dpcHold;
    if (hold.dpc != nullptr && inside(hold.dpc)) {
      reports.emplace_back("dpc-freed-while-running",
                           "memory freed holding DPC " + Pointer(hold.dpc) + " (" +
                               RoutineName(reinterpret_cast<const void*>(hold.dpc->DeferredRoutine)) +
                               "), taken off its queue on processor " +
                               std::to_string(hold.processor) + " and about to run");
      s.dpcHold.freed = true;
    }
    for (int i = 0; i < s.processorCount; ++i) {
      Processor& p = s.processors[i];
      for (PLIST_ENTRY e = p.dpcQueue.Flink; e != &p.dpcQueue;) {
        PRKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        e = e->Flink;
        if (!inside(dpc)) continue;
        RemoveEntryList(&dpc->DpcListEntry);
        dpc->DpcData = nullptr;
        --p.dpcCount;
        --s.dpcCount;
        reports.emplace_back("dpc-freed-while-queued",
                             "memory freed holding DPC " + Pointer(dpc) + " (" +
                                 RoutineName(reinterpret_cast<const void*>(dpc->DeferredRoutine)) +
                                 "), queued on processor " + std::to_string(i));
      }
      if (IsListEmpty(&p.dpcQueue) && p.dpcThread != nullptr && p.dpcThread->serviceIdle) {
        SetRunning(p.dpcThread, false);
      }
    }
    for (PLIST_ENTRY e = s.timerQueue.Flink; e != &s.timerQueue;) {
      PKTIMER timer = TimerAt(e);
      e = e->Flink;
      if (!inside(timer)) continue;
      RemoveTimer(timer);
      reports.emplace_back("timer-freed-while-set", "memory freed holding timer " + Pointer(timer) +
                                                        ", which is still set");
    }
  }
  for (auto& [rule, detail] : reports) VerifierViolation(rule, std::move(detail));
}

}  // namespace emu::sched

using namespace emu::sched;

namespace emu {

thread_local bool t_owesDpcs = false;

void RunOwedDpcs() {
  t_owesDpcs = false;
  State& s = S();
  const KIRQL back = KeGetCurrentIrql();
  std::unique_lock lock(s.mu);
  ThreadRecord* self = CurrentLocked();
  if (!self->owesDpcs) return;
  ClearOwedDpcs(self);
  Processor& p = s.processors[self->processor];
  // The processor is in a DPC already (its DPC thread's, or another of its
  // threads running the queue): that one takes this DPC too.
  if (p.executing || p.inlineRunner != nullptr) return;
  p.inlineRunner = self;
  p.executing = true;
  while (!IsListEmpty(&p.dpcQueue)) {
    PRKDPC dpc = CONTAINING_RECORD(p.dpcQueue.Flink, KDPC, DpcListEntry);
    // A test holding this routine stops it on the DPC thread, where the wait
    // does not stop the thread that queued it.
    if (s.dpcHold.routine != nullptr && s.dpcHold.routine == dpc->DeferredRoutine && !s.dpcHold.taken) break;
    TakenDpc t = TakeFirstDpc(p);
    lock.unlock();
    if (t.routine != nullptr) RunDpc(t.routine, t.dpc, t.context, t.argument1, t.argument2, back);
    lock.lock();
  }
  // Routines it ran may have queued more on this processor: they ran above.
  ClearOwedDpcs(self);
  t_owesDpcs = false;
  p.inlineRunner = nullptr;
  p.executing = false;
  if (!IsListEmpty(&p.dpcQueue)) {
    if (p.dpcThread != nullptr && p.dpcThread->serviceIdle && p.owingThreads == 0) {
      SetRunning(p.dpcThread, true);
      Wake(p.dpcThread);
    }
  } else if (AllProcessorsIdle()) {
    WakeFlushWaiters();
  }
}

DpcHold::DpcHold(PKDEFERRED_ROUTINE routine) {
  std::lock_guard lock(S().mu);
  DpcHoldState& hold = S().dpcHold;
  hold.routine = routine;
  hold.taken = false;
  hold.released = false;
  hold.freed = false;
  hold.processor = -1;
  ++hold.generation;
}

DpcHold::~DpcHold() {
  Release();
  std::lock_guard lock(S().mu);
  S().dpcHold.routine = nullptr;
}

bool DpcHold::Held() const {
  std::lock_guard lock(S().mu);
  return S().dpcHold.taken && !S().dpcHold.released;
}

int DpcHold::Processor() const {
  std::lock_guard lock(S().mu);
  return S().dpcHold.processor;
}

void DpcHold::Release() {
  State& s = S();
  std::lock_guard lock(s.mu);
  DpcHoldState& hold = s.dpcHold;
  if (hold.released) return;
  hold.released = true;
  if (!hold.taken || !s.booted) return;
  // Running again from now on, so that time does not move before it wakes.
  ThreadRecord* thread = s.processors[hold.processor].dpcThread;
  if (thread == nullptr) return;
  SetRunning(thread, true);
  Wake(thread);
}

}  // namespace emu

// ---- DPCs -------------------------------------------------------------------

EXTERN_C VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                    PVOID DeferredContext) {
  bool wasQueued = false;
  {
    std::lock_guard lock(S().mu);
    if (InDpcQueue(Dpc)) {
      wasQueued = true;
      RemoveEntryList(&Dpc->DpcListEntry);
      if (Processor* p = QueueHolding(Dpc)) --p->dpcCount;
      --S().dpcCount;
    }
    Dpc->Type = kDpcObjectType;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
  }
  if (wasQueued) {
    emu::VerifierViolation("dpc-reinitialized-while-queued",
                           "KeInitializeDpc on DPC " + Pointer(Dpc) + " that is queued");
  }
}

EXTERN_C BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  bool queued = false;
  {
    std::lock_guard lock(S().mu);
    if (!Booted("KeInsertQueueDpc")) return FALSE;
    queued = QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2, -1, /*fromDriver=*/true);
  }
  if (emu::t_owesDpcs && KeGetCurrentIrql() < DISPATCH_LEVEL) emu::RunOwedDpcs();
  return queued ? TRUE : FALSE;
}

EXTERN_C BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
  State& s = S();
  std::lock_guard lock(s.mu);
  Processor* p = QueueHolding(Dpc);
  if (p == nullptr) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  --p->dpcCount;
  --s.dpcCount;
  Dpc->DpcData = nullptr;
  // Queuing woke the idle DPC thread; with the queue empty again it has nothing
  // to come for, so it must not keep counting as running (virtual time would
  // stop for good).
  if (IsListEmpty(&p->dpcQueue) && p->dpcThread != nullptr && p->dpcThread->serviceIdle) {
    SetRunning(p->dpcThread, false);
  }
  return TRUE;
}

EXTERN_C VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  // Each processor drains its queue in order: importance changes nothing here.
  Dpc->Importance = static_cast<UCHAR>(Importance);
}

EXTERN_C VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
  int processors = emu::ProcessorCount();
  if (Number < 0 || Number >= processors) {
    emu::VerifierViolation("dpc-target-processor-invalid",
                           "KeSetTargetProcessorDpc to processor " + std::to_string(Number) +
                               " on a machine with " + std::to_string(processors) + " processor(s)");
    return;
  }
  Dpc->Number = static_cast<USHORT>(kTargetedDpc + Number);
}

EXTERN_C VOID NTAPI KeFlushQueuedDpcs(VOID) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    emu::VerifierViolation("flush-dpcs-irql", "KeFlushQueuedDpcs above PASSIVE_LEVEL");
    return;
  }
  State& s = S();
  std::unique_lock lock(s.mu);
  if (AllProcessorsIdle()) return;
  ThreadRecord* self = CurrentLocked();
  self->flushWaiter = true;
  SetRunning(self, false);
  while (self->flushWaiter && !s.stopping) Sleep(self, lock);
  self->flushWaiter = false;
  SetRunning(self, true);
}

// ---- timers -------------------------------------------------------------------

EXTERN_C VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  bool wasSet = false;
  {
    std::lock_guard lock(S().mu);
    if (InTimerQueue(Timer)) {
      wasSet = true;
      RemoveEntryList(&Timer->TimerListEntry);
      --S().timerCount;
    }
    InitHeader(&Timer->Header,
               Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject,
               sizeof(KTIMER) / sizeof(LONG), 0);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
  }
  if (wasSet) {
    emu::VerifierViolation("timer-reinitialized-while-set",
                           "KeInitializeTimer on timer " + Pointer(Timer) + " that is set");
  }
}

EXTERN_C VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

namespace {

// With the lock held: sets the timer to expire at `due` (interrupt time), at
// once when that has passed.
bool SetTimerLocked(PKTIMER Timer, int64_t due, LONG Period, PKDPC Dpc) {
  bool wasSet = Timer->Header.Inserted != 0;
  RemoveTimer(Timer);
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period > 0 ? Period : 0;
  int64_t now = Now();
  Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due > now ? due : now);
  if (due <= now) {
    ExpireTimer(Timer, now, CurrentLocked()->processor);
  } else {
    InsertTimer(Timer);
  }
  return wasSet;
}

}  // namespace

EXTERN_C BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!Booted("KeSetTimer")) return FALSE;
  CheckHeader(&Timer->Header, "KeSetTimer");
  // The clock interrupt finds a timer due at the first tick at or after its
  // due time: a due time of -1 expires at the next tick.
  int64_t due = RoundUpToTick(DeadlineFrom(DueTime.QuadPart));
  return SetTimerLocked(Timer, due, Period, Dpc) ? TRUE : FALSE;
}

namespace emu {

bool QueueDeviceDpc(PKDPC dpc) {
  std::lock_guard lock(S().mu);
  if (!Booted("QueueDeviceDpc")) return false;
  return QueueDpcLocked(dpc, nullptr, nullptr);
}

bool SetDeviceTimer(PKTIMER timer, int64_t interruptTime, PKDPC dpc) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!Booted("SetDeviceTimer")) return false;
  CheckHeader(&timer->Header, "SetDeviceTimer");
  return SetTimerLocked(timer, interruptTime, 0, dpc);
}

}  // namespace emu

EXTERN_C BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

EXTERN_C BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
  std::lock_guard lock(S().mu);
  bool wasSet = Timer->Header.Inserted != 0;
  RemoveTimer(Timer);
  return wasSet ? TRUE : FALSE;
}

EXTERN_C BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard lock(S().mu);
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// ---- time ---------------------------------------------------------------------

EXTERN_C VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = emu::CurrentSystemTime();
}

EXTERN_C ULONGLONG NTAPI KeQueryInterruptTime(VOID) { return static_cast<ULONGLONG>(Now()); }

EXTERN_C VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
  std::lock_guard lock(S().mu);
  TickCount->QuadPart = TicksAt(Now());
}

EXTERN_C ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.kernelResolutionRequest != 0) {
    auto& requests = s.resolutionRequests;
    auto it = std::find(requests.begin(), requests.end(), s.kernelResolutionRequest);
    if (it != requests.end()) requests.erase(it);
    s.kernelResolutionRequest = 0;
  }
  if (SetResolution) {
    s.kernelResolutionRequest = DesiredTime > 0 ? static_cast<int64_t>(DesiredTime) : 1;
    s.resolutionRequests.push_back(s.kernelResolutionRequest);
  }
  return static_cast<ULONG>(ApplyTick());
}

EXTERN_C ULONG NTAPI KeQueryTimeIncrement(VOID) { return static_cast<ULONG>(emu::TimerResolution()); }

EXTERN_C VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
  if (MicroSeconds == 0) return;
  if (emu::CurrentClockMode() == emu::ClockMode::Real) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < until) {
    }
    return;
  }
  // In virtual time the stall lets exactly that much time pass; it is allowed
  // at any IRQL, so it is not a wait in the verifier's sense.
  if (CurrentEmulated() == nullptr) return;
  WaitCore(0, nullptr, WaitAny, nullptr, false, true, -static_cast<LONGLONG>(MicroSeconds) * 10,
           false, "KeStallExecutionProcessor");
}
