// The scheduler as the emulation and tests see it: the clock (virtual or real),
// emulated threads, and the controls a test uses to move time and let the
// system settle.
//
// Every thread that calls kernel services is an emulated thread: system threads,
// the DPC threads (one per processor), the worker threads, the thread that booted the kernel, and
// threads registered with AttachedThread. An emulated thread counts as running
// unless it is blocked in a kernel wait. In virtual time the clock moves only
// when no emulated thread runs and no DPC or work item is pending; it then jumps
// to the next deadline. Emulation code that must wait for something another
// emulated thread does therefore waits on a kernel object (a KEVENT), never on a
// std:: primitive of its own, or virtual time stops while it waits.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/nt_kernel.h"
#include "emu/kernel/machine.h"

namespace emu {

// ---- clock ----------------------------------------------------------------
ClockMode CurrentClockMode();
// KeQuerySystemTime's value: 100-ns units since 1601. In virtual time the
// machine boots at a fixed date, so runs repeat exactly.
int64_t CurrentSystemTime();
// 100-ns units since boot (KeQueryInterruptTime).
int64_t ElapsedTime();
// The clock tick in 100-ns units now (KeQueryTimeIncrement): the machine's
// own (KernelOptions::timerResolution) or finer while a timer-resolution
// request is outstanding. A timer expires, and a wait's time limit ends, at
// the first tick at or after its due time.
int64_t TimerResolution();
// A timer-resolution request, as an application's timeBeginPeriod or a
// driver's ExSetTimerResolution makes: the tick becomes the finest request
// outstanding, never finer than 1 ms and never coarser than the machine's
// own. Returns the tick now in force. Release takes back one request of the
// same value (-1: there is none).
int64_t RequestTimerResolution(int64_t tick100ns);
int64_t ReleaseTimerResolution(int64_t tick100ns);

// Emulated hardware's own interrupt at an interrupt time (100-ns units since
// boot), for a simulated device or bus whose completions do not wait for the
// clock tick: the timer expires exactly then, its DPC queued on processor 0
// (or the processor the DPC is bound to). KeCancelTimer cancels it. Returns
// whether the timer was set before.
bool SetDeviceTimer(PKTIMER timer, int64_t interruptTime, PKDPC dpc);
// Emulated hardware's own interrupt now: its DPC is queued on the calling
// thread's processor (or the one it is bound to) and run by that processor's
// DPC thread, so it may run before or after the caller goes on, as a device's
// interrupt comes when the device is done. (A DPC a driver queues with
// KeInsertQueueDpc runs on the calling thread when the processor is its own.)
// False when it was queued already.
bool QueueDeviceDpc(PKDPC dpc);

// The calling emulated thread sleeps this long (100-ns units) and returns once
// the system has settled at the end: every timer, DPC, timeout and work item
// due in between has run, in order, each deadline letting the system settle.
void AdvanceClock(int64_t duration100ns);
// Returns when every other emulated thread is blocked and no DPC or work item
// is pending, without moving time. In real-clock mode a best effort.
void WaitForIdle();

// In virtual time, a periodic timer can keep the clock moving for ever while
// the booting thread waits with no time limit for something that never comes,
// and a loop that waits with a time limit and tries again does the same. Once
// the booting thread has made no progress for this long in virtual time (one
// wait with no time limit, or waits that each ran out of time; default: one
// hour, reset at boot; 0: no limit), it is reported as a hang like any other.
// Its own AdvanceClock is progress, however long.
void SetHangTimeLimit(int64_t duration100ns);

// ---- processors -----------------------------------------------------------
// Processors of the machine. Each has its own DPC queue and DPC thread, so
// DPCs queued on different processors run at the same time, and a DPC runs
// while threads placed on the other processors run too. Every emulated
// thread is placed on one processor when it is made (round robin, the boot
// thread on processor 0); a DPC it queues runs on that processor, unless
// KeSetTargetProcessorDpc bound the DPC to another. Timer DPCs run on
// processor 0, which takes the clock interrupt.
int ProcessorCount();
// The processor the calling thread runs on (0 for an unregistered thread).
int CurrentProcessor();

// ---- threads --------------------------------------------------------------
// Names the calling emulated thread in reports (hang reports, leftovers).
void SetCurrentThreadName(std::string_view name);
std::string CurrentThreadName();
// Names any emulated thread.
void SetThreadName(PKTHREAD thread, std::string_view name);

// What the scheduler knows of a system thread (PsCreateSystemThread).
struct SystemThreadInfo {
  PKTHREAD thread = nullptr;
  std::string name;
  KPRIORITY priority = 0;
  bool ended = false;
  NTSTATUS exitStatus = STATUS_SUCCESS;
};
// System threads created since boot, oldest first (ended ones included until
// the scheduler forgets them).
std::vector<SystemThreadInfo> SystemThreads();
// System threads that have not ended.
size_t RunningSystemThreadCount();

// Registers the calling thread (an application thread, a tool's thread) as an
// emulated thread for its lifetime. Nested registration of the same thread is
// a no-op.
class AttachedThread {
 public:
  explicit AttachedThread(std::string_view name);
  ~AttachedThread();
  AttachedThread(const AttachedThread&) = delete;
  AttachedThread& operator=(const AttachedThread&) = delete;

 private:
  bool attached_ = false;
  uint64_t session_ = 0;
};

// True when the calling thread is an emulated thread of the booted kernel.
bool IsEmulatedThread();

// ---- deferred work --------------------------------------------------------
// DPCs queued and not yet started.
size_t QueuedDpcCount();
// Work items queued and not yet started.
size_t QueuedWorkItemCount();
// Timers currently set.
size_t SetTimerCount();

// Holds a deferred routine as if it were slow: the next DPC with this routine
// that a processor takes off its queue stops there, before the routine is
// entered, until Release (or the hold's end). Meanwhile the DPC counts as
// running (KeRemoveQueueDpc does not find it), its processor runs no other
// DPC, and its DPC thread counts as waiting, so time moves on. One hold at a
// time. A held routine is not run at shutdown, nor when the memory of its
// DPC is freed while it is held (the verifier reports that).
class DpcHold {
 public:
  explicit DpcHold(PKDEFERRED_ROUTINE routine);
  ~DpcHold();
  DpcHold(const DpcHold&) = delete;
  DpcHold& operator=(const DpcHold&) = delete;
  // A DPC has been stopped and waits for Release.
  bool Held() const;
  // The processor it was stopped on (-1: none yet).
  int Processor() const;
  void Release();
};

}  // namespace emu
