// Work items: one FIFO queue served by system worker threads at PASSIVE_LEVEL.
// A worker is added when work is queued and every worker is blocked, so a work
// routine that waits for another work item does not stall the queue.
#include <cstdio>
#include <string>
#include <unordered_set>

#include "driver/platform/nt_sync.h"
#include "emu/kernel/dispatcher.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/verifier.h"

struct _IO_WORKITEM {
  LIST_ENTRY entry{};
  struct _DEVICE_OBJECT* device = nullptr;
  PIO_WORKITEM_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  bool queued = false;
  int running = 0;             // routines of this item running now
  bool freeRequested = false;  // freed while its routine ran: deleted after it
};

namespace emu::sched {
namespace {

constexpr size_t kMaxWorkers = 16;

// Every work item object that exists, freed ones whose routine still runs
// included. Guarded by the dispatcher lock.
std::unordered_set<_IO_WORKITEM*>& Items() {
  static auto* items = new std::unordered_set<_IO_WORKITEM*>;
  return *items;
}

bool Live(_IO_WORKITEM* item) {
  auto& items = Items();
  return items.count(item) != 0 && !item->freeRequested;
}

std::string Describe(const _IO_WORKITEM* item) {
  char text[80];
  std::snprintf(text, sizeof text, "work item %p (routine %p)", static_cast<const void*>(item),
                reinterpret_cast<const void*>(item->routine));
  return text;
}

void Unqueue(_IO_WORKITEM* item) {
  RemoveEntryList(&item->entry);
  item->queued = false;
  --S().workCount;
}

void RunWorkItem(_IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, struct _DEVICE_OBJECT* device,
                 PVOID context) {
  routine(device, context);
  KIRQL irql = KeGetCurrentIrql();
  if (irql != PASSIVE_LEVEL) {
    VerifierViolation("workitem-irql-changed",
                      "work routine " + Describe(item) + " returned at IRQL " +
                          std::to_string(static_cast<int>(irql)));
  }
  if (size_t held = HeldSpinLockCount(); held != 0) {
    VerifierViolation("workitem-spinlock-held", "work routine " + Describe(item) +
                                                    " returned holding " + std::to_string(held) +
                                                    " spin lock(s)");
  }
  SetCurrentIrqlForNewThread(PASSIVE_LEVEL);
}

// Takes items off the queue and runs them until the kernel stops. No object
// with a destructor lives in this frame while a routine runs, because shutdown
// may leave the routine by a jump back to WorkerMain.
void WorkerLoop(ThreadRecord* self) {
  State& s = S();
  for (;;) {
    _IO_WORKITEM* item = nullptr;
    PIO_WORKITEM_ROUTINE routine = nullptr;
    struct _DEVICE_OBJECT* device = nullptr;
    PVOID context = nullptr;
    {
      std::unique_lock lock(s.mu);
      while (!s.stopping && IsListEmpty(&s.workQueue)) {
        self->serviceIdle = true;
        SetRunning(self, false);
        Sleep(self, lock);
        self->serviceIdle = false;
        SetRunning(self, true);
      }
      if (s.stopping) return;
      item = CONTAINING_RECORD(s.workQueue.Flink, _IO_WORKITEM, entry);
      Unqueue(item);
      ++item->running;
      routine = item->routine;
      device = item->device;
      context = item->context;
      self->currentWorkItem = item;
    }
    RunWorkItem(item, routine, device, context);
    {
      std::lock_guard lock(s.mu);
      self->currentWorkItem = nullptr;
      if (--item->running == 0 && item->freeRequested) {
        Items().erase(item);
        delete item;
      }
    }
  }
}

void WorkerMain(ThreadRecord* self) {
  BindCurrentThread(self);
  SetCurrentIrqlForNewThread(PASSIVE_LEVEL);
  State& s = S();
  std::jmp_buf exitJump;
  {
    std::lock_guard lock(s.mu);
    self->exitJump = &exitJump;
  }
  if (setjmp(exitJump) == 0) WorkerLoop(self);
  SetCurrentIrqlForNewThread(PASSIVE_LEVEL);
  std::lock_guard lock(s.mu);
  self->exitJump = nullptr;
  self->ended = true;
  SetRunning(self, false);
}

}  // namespace

void EnsureWorker() {
  State& s = S();
  if (s.workCount == 0 || s.stopping) return;
  ThreadRecord* idle = nullptr;
  for (ThreadRecord* worker : s.workers) {
    if (worker->running) return;  // it comes back to the queue when its routine is done
    if (worker->serviceIdle && idle == nullptr) idle = worker;
  }
  if (idle != nullptr) {
    SetRunning(idle, true);
    Wake(idle);
    return;
  }
  if (s.workers.size() >= kMaxWorkers) return;
  ThreadPtr record = NewThreadRecord(ThreadKind::Worker, "worker " + std::to_string(s.workers.size() + 1));
  record->priority = 12;
  s.workers.push_back(record.get());
  record->os = std::thread(WorkerMain, record.get());
}

void CollectWorkLeftovers(Reports* reports) {
  State& s = S();
  while (!IsListEmpty(&s.workQueue)) {
    auto* item = CONTAINING_RECORD(s.workQueue.Flink, _IO_WORKITEM, entry);
    Unqueue(item);
    reports->emplace_back("workitem-queued-at-shutdown", Describe(item) + " still queued");
  }
  for (_IO_WORKITEM* item : Items()) {
    if (item->running > 0) {
      reports->emplace_back("workitem-running-at-shutdown", Describe(item) + " still running");
    } else if (!item->freeRequested) {
      reports->emplace_back("workitem-leaked", Describe(item) + " allocated and never freed");
    }
  }
}

void ResetWorkItems() {
  std::unordered_set<_IO_WORKITEM*> items;
  {
    std::lock_guard lock(S().mu);
    items.swap(Items());
  }
  for (_IO_WORKITEM* item : items) delete item;
}

}  // namespace emu::sched

using namespace emu::sched;

EXTERN_C PIO_WORKITEM NTAPI IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject) {
  if (emu::ShouldInjectFault(emu::FaultSite::WorkItem)) return nullptr;
  auto* item = new _IO_WORKITEM;
  item->device = DeviceObject;
  std::lock_guard lock(S().mu);
  Items().insert(item);
  return item;
}

EXTERN_C VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                    WORK_QUEUE_TYPE QueueType, PVOID Context) {
  std::string rule;
  std::string problem;
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!Live(IoWorkItem)) {
      rule = "workitem-not-allocated";
      problem = "IoQueueWorkItem on a work item that is not allocated";
    } else if (IoWorkItem->queued) {
      rule = "workitem-queued-twice";
      problem = "IoQueueWorkItem on " + Describe(IoWorkItem) + ", which is already queued";
    } else if (!s.booted || s.stopping) {
      rule = "kernel-not-booted";
      problem = "IoQueueWorkItem while no kernel runs";
    } else {
      IoWorkItem->routine = WorkerRoutine;
      IoWorkItem->context = Context;
      IoWorkItem->queued = true;
      InsertTailList(&s.workQueue, &IoWorkItem->entry);
      ++s.workCount;
      EnsureWorker();
    }
  }
  if (!rule.empty()) emu::VerifierViolation(rule, problem);
}

EXTERN_C VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  std::string rule;
  std::string problem;
  {
    std::lock_guard lock(S().mu);
    if (!Live(IoWorkItem)) {
      rule = "workitem-not-allocated";
      problem = "IoFreeWorkItem on a work item that is not allocated (freed twice?)";
    } else {
      if (IoWorkItem->queued) {
        // Its routine will not run: the item is gone.
        rule = "workitem-freed-while-queued";
        problem = "IoFreeWorkItem on " + Describe(IoWorkItem) + ", which is queued";
        Unqueue(IoWorkItem);
      }
      if (IoWorkItem->running > 0) {
        // Freeing from its own routine is the normal way to end a one-shot item.
        if (CurrentLocked()->currentWorkItem != IoWorkItem && rule.empty()) {
          rule = "workitem-freed-while-running";
          problem = "IoFreeWorkItem on " + Describe(IoWorkItem) +
                    " while its routine runs on another thread";
        }
        IoWorkItem->freeRequested = true;  // deleted when the routine returns
      } else {
        Items().erase(IoWorkItem);
        delete IoWorkItem;
      }
    }
  }
  if (!rule.empty()) emu::VerifierViolation(rule, problem);
}
