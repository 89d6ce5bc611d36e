// The scheduler's core: emulated threads and the running count, the clock
// (virtual or real), idleness, the jump to the next deadline, hang detection,
// and starting and stopping the kernel's service threads.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "emu/kernel/dispatcher.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"

namespace emu::sched {
namespace {

thread_local ThreadRecord* t_self = nullptr;
thread_local uint64_t t_session = 0;
thread_local ThreadPtr t_foreign;
// Threads this thread noted to wake while it held the dispatcher lock; woken
// (and the list emptied) as it drops the lock. Only this thread touches it.
thread_local std::vector<ThreadPtr> t_wakes;

std::atomic<int> g_clockMode{static_cast<int>(ClockMode::Virtual)};
std::atomic<int64_t> g_resolution{10000};
std::atomic<int64_t> g_realBootTicks{0};
std::atomic<int64_t> g_bootSystemTime{0};

// Virtual machines boot on 1 January 2004, 00:00 UTC, so every run sees the
// same dates.
constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL;
constexpr int64_t kVirtualBootSystemTime = kUnixEpochAsSystemTime + 1072915200LL * 10000000LL;

bool VirtualClock() { return g_clockMode.load() == static_cast<int>(ClockMode::Virtual); }

const char* KindName(ThreadKind kind) {
  switch (kind) {
    case ThreadKind::Boot: return "boot thread";
    case ThreadKind::System: return "system thread";
    case ThreadKind::Dpc: return "DPC thread";
    case ThreadKind::Worker: return "worker thread";
    case ThreadKind::Attached: return "attached thread";
    case ThreadKind::Foreign: return "unregistered thread";
  }
  return "thread";
}

// Every emulated thread waits and nothing can end any of the waits: report
// what each one waits for, and stop the process (nothing can happen any more).
constexpr int64_t kDefaultHangTimeLimit = 3600LL * 10000000LL;  // one hour of virtual time

[[noreturn]] void ReportHang(std::string detail) {
  State& s = S();
  for (const ThreadPtr& t : s.threads) {
    if (t->ended || !t->counted) continue;
    if (t->serviceIdle) continue;  // idle DPC and worker threads are not stuck
    detail += "\n  " + std::string(KindName(t->kind)) + " '" + t->name + "'";
    if (!t->wait.active) {
      detail += " (not in a kernel wait)";
      continue;
    }
    detail += " in " + std::string(t->wait.api);
    if (t->wait.count == 0) {
      detail += " with no objects";
    } else {
      detail += t->wait.count > 1 ? (t->wait.type == WaitAll ? " (wait all) on" : " (wait any) on") : " on";
      for (ULONG i = 0; i < t->wait.count; ++i) {
        detail += (i ? ", " : " ") + DescribeObject(t->wait.blocks[i].Object);
      }
    }
  }
  if (s.workCount != 0) {
    detail += "\n  " + std::to_string(s.workCount) + " work item(s) queued with every worker blocked";
  }
  VerifierViolation("hang", detail);
  std::fflush(stderr);
  std::abort();
}

// Virtual time: nothing runs, so jump to the next deadline, expire what is due
// there and let it run; repeat while nothing became runnable.
void AdvanceVirtual() {
  State& s = S();
  while (s.running == 0 && !s.stopping) {
    int64_t next = 0;
    bool have = EarliestTimer(&next);
    bool waitDeadline = false;
    for (const ThreadPtr& t : s.threads) {
      if (t->wait.active && t->wait.hasDeadline && (!have || t->wait.deadline < next)) {
        next = t->wait.deadline;
        have = true;
      }
      waitDeadline = waitDeadline || (t->wait.active && t->wait.hasDeadline);
    }
    // Timers that neither queue a DPC nor have a waiter cannot end anything:
    // moving time for them alone would spin for ever.
    if (!have || (!waitDeadline && !AnyTimerCanWakeSomething())) {
      ReportHang("every emulated thread waits with no time limit and nothing is due:");
    }
    // Timers alone can keep the clock moving while the test waits for ever.
    const WaitState& boot = s.bootThread ? s.bootThread->wait : WaitState{};
    if (s.hangTimeLimit > 0 && boot.active && !boot.hasDeadline &&
        next - boot.startedAt > s.hangTimeLimit) {
      ReportHang("the boot thread has waited with no time limit for " +
                 std::to_string((next - boot.startedAt) / 10000000) +
                 " s of virtual time while only timers ran:");
    }
    // A loop that waits with a time limit and tries again moves the clock for
    // ever too; a test's own AdvanceClock is not such a wait.
    if (s.hangTimeLimit > 0 && boot.active && std::string_view(boot.api) != "AdvanceClock" &&
        next - s.bootProgressAt > s.hangTimeLimit) {
      ReportHang("the boot thread has made no progress for " +
                 std::to_string((next - s.bootProgressAt) / 10000000) +
                 " s of virtual time: every wait it began since then ran out of time:");
    }
    if (next > s.virtualNow.load()) s.virtualNow.store(next);
    int64_t now = s.virtualNow.load();
    ExpireDueTimers(now);
    for (size_t i = 0; i < s.threads.size(); ++i) {
      ThreadRecord* t = s.threads[i].get();
      if (t->wait.active && t->wait.hasDeadline && t->wait.deadline <= now) {
        Unwait(t, STATUS_TIMEOUT);
      }
    }
  }
}

void OnIdle() {
  State& s = S();
  bool woke = false;
  for (size_t i = 0; i < s.threads.size(); ++i) {
    ThreadRecord* t = s.threads[i].get();
    if (!t->idleWaiter) continue;
    t->idleWaiter = false;
    t->idleWoken = true;
    SetRunning(t, true);
    Wake(t);
    woke = true;
  }
  if (!woke && VirtualClock()) AdvanceVirtual();
}

}  // namespace

void Wake(ThreadRecord* thread) {
  if (thread == t_self) return;  // the caller is awake: it is not in its wait
  for (const ThreadPtr& noted : t_wakes) {
    if (noted.get() == thread) return;
  }
  // Held by reference until the wake is sent: once the lock is dropped the
  // thread may end and its record go.
  t_wakes.push_back(thread->shared_from_this());
}

void DispatcherLock::unlock() {
  if (t_wakes.empty()) {
    mutex_.unlock();
    return;
  }
  std::vector<ThreadPtr> wakes;
  wakes.swap(t_wakes);
  mutex_.unlock();
  for (const ThreadPtr& thread : wakes) thread->cv.notify_one();
  // Nothing was noted meanwhile (that takes the lock): the storage is kept
  // for the next time.
  wakes.clear();
  t_wakes.swap(wakes);
}

void Sleep(ThreadRecord* self, std::unique_lock<DispatcherLock>& lock) {
  if (!t_wakes.empty()) {
    lock.unlock();
    lock.lock();
    return;
  }
  std::unique_lock<std::mutex> native(lock.mutex()->native(), std::adopt_lock);
  self->cv.wait(native);
  native.release();
}

std::cv_status SleepUntil(ThreadRecord* self, std::unique_lock<DispatcherLock>& lock,
                          std::chrono::steady_clock::time_point until) {
  if (!t_wakes.empty()) {
    lock.unlock();
    lock.lock();
    return std::cv_status::no_timeout;
  }
  std::unique_lock<std::mutex> native(lock.mutex()->native(), std::adopt_lock);
  std::cv_status status = self->cv.wait_until(native, until);
  native.release();
  return status;
}

State& S() {
  static State* state = new State;  // lives for the process: threads may outlive a session
  return *state;
}

int64_t Now() {
  if (VirtualClock()) return S().virtualNow.load();
  auto elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - g_realBootTicks.load();
  using Ticks = std::chrono::steady_clock::duration;
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
             Ticks(elapsed))
      .count();
}

int64_t RoundUpToTick(int64_t time) {
  State& s = S();
  int64_t res = g_resolution.load();
  if (res <= 1 || time <= s.tickOrigin) return time;
  int64_t since = time - s.tickOrigin;
  if (since > INT64_MAX - res) return INT64_MAX;
  return s.tickOrigin + ((since + res - 1) / res) * res;
}

int64_t TicksAt(int64_t time) {
  State& s = S();
  if (time <= s.tickOrigin) return s.ticksAtOrigin;
  return s.ticksAtOrigin + (time - s.tickOrigin) / g_resolution.load();
}

// With the lock held: the tick the outstanding requests and the machine's own
// tick give, taking effect from the last tick of the old one.
int64_t ApplyTick() {
  State& s = S();
  int64_t tick = s.baseTick;
  for (int64_t request : s.resolutionRequests) tick = std::min(tick, std::max(request, kFinestTick));
  if (tick == g_resolution.load()) return tick;
  int64_t now = Now();
  s.ticksAtOrigin = TicksAt(now);
  int64_t res = g_resolution.load();
  if (now > s.tickOrigin) s.tickOrigin += (now - s.tickOrigin) / res * res;
  g_resolution.store(tick);
  return tick;
}



int64_t DeadlineFrom(LONGLONG dueTime) {
  int64_t now = Now();
  if (dueTime < 0) {
    if (dueTime == INT64_MIN) return INT64_MAX;
    int64_t interval = -dueTime;
    return interval > INT64_MAX - now ? INT64_MAX : now + interval;
  }
  return dueTime - g_bootSystemTime.load();
}

std::chrono::steady_clock::time_point RealTimePoint(int64_t interruptTime) {
  using Ticks = std::chrono::steady_clock::duration;
  auto boot = std::chrono::steady_clock::time_point(Ticks(g_realBootTicks.load()));
  // Far deadlines are capped so the arithmetic cannot overflow.
  int64_t capped = interruptTime > (int64_t{1} << 52) ? (int64_t{1} << 52) : interruptTime;
  return boot + std::chrono::duration_cast<Ticks>(
                    std::chrono::duration<int64_t, std::ratio<1, 10000000>>(capped));
}

ThreadRecord* CurrentLocked() {
  State& s = S();
  if (t_self != nullptr && t_session == s.session && s.booted) return t_self;
  if (!t_foreign || t_foreign->session != s.session) {
    auto record = std::make_shared<ThreadRecord>();
    record->object.record = record.get();
    InitHeader(&record->object.Header, ThreadObject, sizeof(KTHREAD) / sizeof(LONG), 0);
    record->kind = ThreadKind::Foreign;
    record->counted = false;
    record->session = s.session;
    record->name = "unregistered";
    t_foreign = record;
    if (s.booted) s.threads.push_back(record);
  }
  return t_foreign.get();
}

ThreadRecord* CurrentEmulated() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (t_self != nullptr && t_session == s.session && s.booted) return t_self;
  return nullptr;
}

void SetRunning(ThreadRecord* thread, bool running) {
  if (!thread->counted || thread->running == running) return;
  State& s = S();
  thread->running = running;
  s.running += running ? 1 : -1;
  if (!running && thread->owesDpcs) HandOwedDpcs(thread);
  if (!running && thread->kind == ThreadKind::Worker && s.workCount != 0) EnsureWorker();
  if (s.running == 0) OnIdle();
}

ThreadPtr NewThreadRecord(ThreadKind kind, std::string name) {
  State& s = S();
  auto record = std::make_shared<ThreadRecord>();
  record->object.record = record.get();
  InitHeader(&record->object.Header, ThreadObject, sizeof(KTHREAD) / sizeof(LONG), 0);
  record->kind = kind;
  record->session = s.session;
  record->name = std::move(name);
  record->counted = true;
  record->running = true;
  // Threads are spread over the processors in the order they are made, so
  // the same run places them the same way. A DPC thread is placed on its own
  // processor by the one who makes it.
  if (kind != ThreadKind::Dpc) {
    record->processor = s.nextProcessor;
    s.nextProcessor = (s.nextProcessor + 1) % s.processorCount;
  }
  ++s.running;
  s.threads.push_back(record);
  return record;
}

void BindCurrentThread(ThreadRecord* record) {
  t_self = record;
  t_session = record ? record->session : 0;
}

}  // namespace emu::sched

namespace emu {

using namespace sched;

ClockMode CurrentClockMode() { return static_cast<ClockMode>(g_clockMode.load()); }

int64_t ElapsedTime() { return Now(); }

int64_t CurrentSystemTime() { return g_bootSystemTime.load() + Now(); }

int64_t TimerResolution() { return g_resolution.load(); }

int64_t RequestTimerResolution(int64_t tick) {
  std::lock_guard lock(S().mu);
  S().resolutionRequests.push_back(tick);
  return ApplyTick();
}

int64_t ReleaseTimerResolution(int64_t tick) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = std::find(s.resolutionRequests.begin(), s.resolutionRequests.end(), tick);
  if (it == s.resolutionRequests.end()) return -1;
  s.resolutionRequests.erase(it);
  return ApplyTick();
}

int ProcessorCount() {
  std::lock_guard lock(S().mu);
  return S().processorCount;
}

int CurrentProcessor() {
  std::lock_guard lock(S().mu);
  return CurrentLocked()->processor;
}

void WaitForIdle() {
  State& s = S();
  std::unique_lock lock(s.mu);
  ThreadRecord* self = CurrentLocked();
  if (!self->counted) {
    lock.unlock();
    VerifierViolation("unregistered-thread",
                      "WaitForIdle called on a thread that is not an emulated thread");
    return;
  }
  self->idleWaiter = true;
  self->idleWoken = false;
  SetRunning(self, false);  // may find the system idle at once
  auto settled = [&] { return self->idleWoken || s.stopping; };
  if (VirtualClock()) {
    while (!settled()) Sleep(self, lock);
  } else {
    // A real clock may never find the whole system idle: give up after a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!settled() && SleepUntil(self, lock, until) != std::cv_status::timeout) {
    }
  }
  if (self->idleWaiter) {
    self->idleWaiter = false;
    SetRunning(self, true);
  }
}

void AdvanceClock(int64_t duration100ns) {
  if (duration100ns > 0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -duration100ns;
    // Exactly this long, not rounded to a tick: the test decides the step.
    WaitCore(0, nullptr, WaitAny, nullptr, false, true, interval.QuadPart, false, "AdvanceClock");
  }
  WaitForIdle();
}

void SetCurrentThreadName(std::string_view name) {
  State& s = S();
  std::lock_guard lock(s.mu);
  CurrentLocked()->name = std::string(name);
}

std::string CurrentThreadName() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return CurrentLocked()->name;
}

void SetThreadName(PKTHREAD thread, std::string_view name) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (ThreadRecord* record = RecordOf(thread)) record->name = std::string(name);
}

std::vector<SystemThreadInfo> SystemThreads() {
  State& s = S();
  std::lock_guard lock(s.mu);
  std::vector<SystemThreadInfo> result;
  for (const ThreadPtr& t : s.threads) {
    if (t->kind != ThreadKind::System) continue;
    result.push_back({&t->object, t->name, t->priority, t->ended, t->exitStatus});
  }
  return result;
}

size_t RunningSystemThreadCount() {
  State& s = S();
  std::lock_guard lock(s.mu);
  size_t count = 0;
  for (const ThreadPtr& t : s.threads) count += t->kind == ThreadKind::System && !t->ended;
  return count;
}

bool IsEmulatedThread() { return CurrentEmulated() != nullptr; }

void SetHangTimeLimit(int64_t duration100ns) {
  std::lock_guard lock(S().mu);
  S().hangTimeLimit = duration100ns;
}

size_t QueuedDpcCount() {
  std::lock_guard lock(S().mu);
  return S().dpcCount;
}

size_t QueuedWorkItemCount() {
  std::lock_guard lock(S().mu);
  return S().workCount;
}

size_t SetTimerCount() {
  std::lock_guard lock(S().mu);
  return S().timerCount;
}

AttachedThread::AttachedThread(std::string_view name) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.booted || (t_self != nullptr && t_session == s.session)) return;
  ThreadPtr record = NewThreadRecord(ThreadKind::Attached, std::string(name));
  BindCurrentThread(record.get());
  attached_ = true;
  session_ = s.session;
}

AttachedThread::~AttachedThread() {
  if (!attached_) return;
  State& s = S();
  bool live = false;
  {
    std::lock_guard lock(s.mu);
    live = s.booted && !s.stopping && s.session == session_ && t_self != nullptr &&
           t_session == session_;
  }
  // The thread ends: what it left outstanding is cancelled, and it waits for
  // that, while it still counts as an emulated thread.
  if (live) CancelThreadIo();
  ThreadPtr leaving;  // destroyed outside the lock
  {
    std::lock_guard lock(s.mu);
    if (s.booted && s.session == session_ && t_self != nullptr && t_session == session_) {
      ThreadRecord* self = t_self;
      self->ended = true;
      for (auto it = s.threads.begin(); it != s.threads.end(); ++it) {
        if (it->get() == self) {
          leaving = std::move(*it);
          s.threads.erase(it);
          break;
        }
      }
      SetRunning(self, false);
    }
  }
  BindCurrentThread(nullptr);
}

void StartScheduler(const KernelOptions& options) {
  State& s = S();
  {
    std::lock_guard lock(s.mu);
    ++s.session;
    s.booted = true;
    s.stopping = false;
    s.options = options;
    g_clockMode.store(static_cast<int>(options.clock));
    s.baseTick = options.timerResolution > 0 ? options.timerResolution : 1;
    s.resolutionRequests.clear();
    s.kernelResolutionRequest = 0;
    s.tickOrigin = 0;
    s.ticksAtOrigin = 0;
    g_resolution.store(s.baseTick);
    s.virtualNow.store(0);
    g_realBootTicks.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (options.clock == ClockMode::Virtual) {
      g_bootSystemTime.store(kVirtualBootSystemTime);
    } else {
      auto sinceUnix = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
          std::chrono::system_clock::now().time_since_epoch());
      g_bootSystemTime.store(kUnixEpochAsSystemTime + sinceUnix.count());
    }
    s.running = 0;
    s.hangTimeLimit = kDefaultHangTimeLimit;
    s.bootProgressAt = 0;
    s.threads.clear();
    InitializeListHead(&s.timerQueue);
    s.timerCount = 0;
    s.clockSleepsUntil = INT64_MIN;
    s.processorCount = std::clamp(options.processors, 1, kMaxProcessors);
    s.nextProcessor = 0;
    for (int i = 0; i < kMaxProcessors; ++i) {
      Processor& p = s.processors[i];
      p.number = i;
      InitializeListHead(&p.dpcQueue);
      p.dpcCount = 0;
      p.executing = false;
      p.dpcThread = nullptr;
    }
    s.dpcCount = 0;
    s.dpcHold = DpcHoldState{};
    InitializeListHead(&s.workQueue);
    s.workCount = 0;
    s.workers.clear();
    ThreadPtr boot = NewThreadRecord(ThreadKind::Boot, "boot");
    s.bootThread = boot.get();
    BindCurrentThread(boot.get());
  }
  StartDpcThreads();
}

void StopScheduler() {
  State& s = S();
  {
    std::lock_guard lock(s.mu);
    if (!s.booted) return;
  }
  // Let what is in flight finish without moving time, so the leftovers found
  // below are the same on every run.
  if (CurrentEmulated() != nullptr) WaitForIdle();

  Reports reports;
  std::vector<ThreadPtr> threads;
  {
    std::lock_guard lock(s.mu);
    CollectTimerLeftovers(&reports);
    CollectDpcLeftovers(&reports);
    CollectWorkLeftovers(&reports);
    for (const ThreadPtr& t : s.threads) {
      if (t->kind == ThreadKind::System && !t->ended) {
        reports.emplace_back("system-thread-running-at-shutdown",
                             "system thread '" + t->name + "' has not ended");
      }
      if (t->objectReferences > 0) {
        reports.emplace_back("object-reference-leaked",
                             std::to_string(t->objectReferences) +
                                 " reference(s) to the thread object of '" + t->name +
                                 "' not dereferenced");
      }
    }
    // Threads still in a wait are ended: system and service threads leave their
    // code, attached threads get a failure status.
    s.stopping = true;
    for (size_t i = 0; i < s.threads.size(); ++i) {
      ThreadRecord* t = s.threads[i].get();
      if (t->wait.active) {
        t->wait.terminate = t->exitJump != nullptr;
        Unwait(t, STATUS_THREAD_IS_TERMINATING);
      }
      t->cv.notify_all();
    }
    threads = s.threads;
  }
  for (auto& [rule, detail] : reports) VerifierViolation(rule, std::move(detail));
  for (const ThreadPtr& t : threads) {
    if (t->os.joinable()) t->os.join();
  }
  ResetWorkItems();
  {
    std::lock_guard lock(s.mu);
    threads.insert(threads.end(), s.threads.begin(), s.threads.end());
    s.threads.clear();
    s.workers.clear();
    for (Processor& p : s.processors) p.dpcThread = nullptr;
    s.bootThread = nullptr;
    s.running = 0;
    s.booted = false;
    BindCurrentThread(nullptr);
  }
  // Threads that started while shutting down (none should) are joined too.
  for (const ThreadPtr& t : threads) {
    if (t->os.joinable()) t->os.join();
  }
}

}  // namespace emu
