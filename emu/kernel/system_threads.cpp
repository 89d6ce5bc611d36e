// System threads: creation with a handle, the start trampoline that a thread
// leaves through when it returns or terminates itself, priorities, the
// current thread, and references to thread objects.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "driver/platform/nt_object.h"
#include "driver/platform/nt_sync.h"
#include "emu/kernel/dispatcher.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/handle_table.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/verifier.h"

namespace emu::sched {
namespace {

// Thread objects are kept until this many ended threads have piled up.
constexpr size_t kEndedThreadsKept = 32;
// The platform's default priority of a new system thread.
constexpr KPRIORITY kSystemThreadPriority = 8;

// Handle table entry for a thread. It shares ownership of the record, so an open handle keeps the
// record alive even after ReapEndedThreads has dropped it from the scheduler's list.
struct ThreadHandle : HandleObject {
  explicit ThreadHandle(ThreadPtr t) : thread(std::move(t)) {}
  ThreadPtr thread;
};

// dladdr can succeed without finding a symbol, for instance for a static routine, so dli_sname is
// checked too; the address then serves as the name.
std::string NameFor(PKSTART_ROUTINE routine) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(routine), &info) != 0 && info.dli_sname != nullptr) {
    return info.dli_sname;
  }
  char text[48];
  std::snprintf(text, sizeof text, "thread at %p", reinterpret_cast<void*>(routine));
  return text;
}

// Runs the thread's code; PsTerminateSystemThread and shutdown leave it by a
// jump back here, past driver frames that hold nothing to destroy.
void SystemThreadMain(ThreadRecord* self) {
  BindCurrentThread(self);
  SetCurrentIrqlForNewThread(PASSIVE_LEVEL);
  State& s = S();
  std::jmp_buf exitJump;
  {
    // PsTerminateSystemThread reads exitJump under this lock. The scope ends before setjmp, so the
    // mutex is free while the thread's code runs.
    std::lock_guard lock(s.mu);
    self->exitJump = &exitJump;
  }
  // setjmp gives 0 at first and the routine runs; a longjmp with 1 comes back here and skips it.
  // Returning and terminating therefore share the exit path below.
  if (setjmp(exitJump) == 0) self->start(self->context);

  // IRQL and lock count are read before the reset below would hide what the routine left behind.
  KIRQL irql = KeGetCurrentIrql();
  size_t held = HeldSpinLockCount();
  bool stopping = false;
  {
    std::lock_guard lock(s.mu);
    stopping = s.stopping;
  }
  // At shutdown a thread can be pulled out of its code at any point, so its IRQL and held locks
  // are then no sign of driver misuse.
  if (!stopping && irql != PASSIVE_LEVEL) {
    VerifierViolation("thread-exit-irql", "system thread '" + self->name + "' ended at IRQL " +
                                              std::to_string(static_cast<int>(irql)));
  }
  if (!stopping && held != 0) {
    VerifierViolation("thread-exit-spinlock-held", "system thread '" + self->name +
                                                       "' ended holding " + std::to_string(held) +
                                                       " spin lock(s)");
  }
  SetCurrentIrqlForNewThread(PASSIVE_LEVEL);
  // Requests the thread sent and left outstanding are cancelled and waited for.
  if (!stopping && irql == PASSIVE_LEVEL && held == 0) CancelThreadIo();
  // One locked step, so whoever sees ended also sees the object signaled. exitJump is cleared
  // because the buffer dies with this frame. The thread stops counting as running only after its
  // waiters are woken, since virtual time may move once nothing runs.
  std::lock_guard lock(s.mu);
  self->exitJump = nullptr;
  self->ended = true;
  self->object.Header.SignalState = 1;
  WakeWaiters(&self->object.Header);
  SetRunning(self, false);
}

// Compares addresses only and never reads through the pointer, so an object of any kind may be
// passed. Returns null when it is no thread's. The caller holds the dispatcher lock.
ThreadRecord* FindThread(const void* object) {
  for (const ThreadPtr& t : S().threads) {
    if (&t->object == object) return t.get();
  }
  return nullptr;
}

// Only the address of this tag matters: it gives the thread type a unique value to compare with.
char g_threadTypeTag;
POBJECT_TYPE g_threadType = reinterpret_cast<POBJECT_TYPE>(&g_threadTypeTag);

}  // namespace

// Drops ended system threads that nobody references, once more than kEndedThreadsKept exist: with
// 32 nothing happens, with 33 all 33 go. Takes the dispatcher lock itself, so the caller must not
// hold it.
void ReapEndedThreads() {
  State& s = S();
  std::vector<ThreadPtr> done;
  {
    std::lock_guard lock(s.mu);
    size_t ended = 0;
    for (const ThreadPtr& t : s.threads) {
      ended += t->kind == ThreadKind::System && t->ended && t->objectReferences == 0;
    }
    if (ended <= kEndedThreadsKept) return;
    for (auto it = s.threads.begin(); it != s.threads.end();) {
      if ((*it)->kind == ThreadKind::System && (*it)->ended && (*it)->objectReferences == 0) {
        // The record moves to done rather than being destroyed here, because destroying a
        // std::thread that is still joinable ends the process.
        done.push_back(std::move(*it));
        it = s.threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const ThreadPtr& t : done) {
    if (t->os.joinable()) t->os.join();
  }
}

}  // namespace emu::sched

using namespace emu::sched;

extern "C" {
POBJECT_TYPE* PsThreadType = &g_threadType;
}

EXTERN_C NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                             struct _OBJECT_ATTRIBUTES* ObjectAttributes,
                                             HANDLE ProcessHandle, PCLIENT_ID ClientId,
                                             PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    emu::VerifierViolation("thread-create-irql", "PsCreateSystemThread above PASSIVE_LEVEL");
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (emu::ShouldInjectFault(emu::FaultSite::Thread)) return STATUS_INSUFFICIENT_RESOURCES;
  // Called before the lock below is taken, as it locks the same mutex.
  ReapEndedThreads();
  State& s = S();
  ThreadPtr record;
  {
    std::lock_guard lock(s.mu);
    if (!s.booted || s.stopping) return STATUS_UNSUCCESSFUL;
    record = NewThreadRecord(ThreadKind::System, NameFor(StartRoutine));
    record->priority = kSystemThreadPriority;
    record->start = StartRoutine;
    record->context = StartContext;
    // Started last, when start and context are set. The new thread needs this lock before it
    // reaches its routine, so the routine cannot run until the os member is assigned too.
    record->os = std::thread(SystemThreadMain, record.get());
  }
  // The type is fully qualified because the parameter ThreadHandle hides it. The thread may
  // already be running or have ended by now, so StartRoutine cannot count on the caller's handle
  // being written.
  HANDLE handle = emu::InsertHandle(emu::HandleKind::Thread, std::make_shared<::emu::sched::ThreadHandle>(record));
  *ThreadHandle = handle;
  if (ClientId != nullptr) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4));  // the System process
    ClientId->UniqueThread = handle;
  }
  return STATUS_SUCCESS;
}

// Does not return on success: control resumes at the setjmp in SystemThreadMain. The jump is made
// after the lock's scope has closed, because longjmp would skip the unlock and the exit path would
// then block on the mutex.
EXTERN_C NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
  State& s = S();
  std::jmp_buf* exitJump = nullptr;
  {
    std::lock_guard lock(s.mu);
    ThreadRecord* self = CurrentLocked();
    // Worker threads have an exitJump as well, so the kind must be checked; they get
    // STATUS_INVALID_PARAMETER.
    if (self->kind == ThreadKind::System && self->exitJump != nullptr) {
      self->exitStatus = ExitStatus;
      exitJump = self->exitJump;
    }
  }
  if (exitJump == nullptr) return STATUS_INVALID_PARAMETER;  // not a system thread
  std::longjmp(*exitJump, 1);
}

EXTERN_C PKTHREAD NTAPI KeGetCurrentThread(VOID) {
  std::lock_guard lock(S().mu);
  return &CurrentLocked()->object;
}

EXTERN_C PETHREAD NTAPI PsGetCurrentThread(VOID) {
  return reinterpret_cast<PETHREAD>(KeGetCurrentThread());
}

// Returns the old priority whether or not the new one is accepted. With 0 or 32 the priority stays
// as it was and a report is made, after the lock is released.
EXTERN_C KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  KPRIORITY old = 0;
  {
    std::lock_guard lock(S().mu);
    ThreadRecord* record = RecordOf(Thread);
    if (record == nullptr) return 0;
    old = record->priority;
    if (Priority > LOW_PRIORITY && Priority <= HIGH_PRIORITY) {
      record->priority = Priority;
      return old;
    }
  }
  emu::VerifierViolation("thread-priority-invalid",
                         "KeSetPriorityThread to " + std::to_string(Priority) + " (1 to 31 allowed)");
  return old;
}

EXTERN_C KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
  std::lock_guard lock(S().mu);
  ThreadRecord* record = RecordOf(Thread);
  return record ? record->priority : 0;
}

// ---- object references -------------------------------------------------------
// The scheduler owns thread objects; references to any other object are
// accepted and left to that object's owner.

EXTERN_C NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                  PVOID ObjectType, KPROCESSOR_MODE AccessMode,
                                                  PVOID* Object, PVOID HandleInformation) {
  if (Object == nullptr) return STATUS_INVALID_PARAMETER;
  *Object = nullptr;
  auto entry = emu::LookupHandle(Handle, emu::HandleKind::Thread);
  auto* thread = dynamic_cast<::emu::sched::ThreadHandle*>(entry.get());
  if (thread == nullptr) {
    // Tells a valid handle to something else (type mismatch) from a handle that is not in the
    // table at all.
    for (auto kind : {emu::HandleKind::RegistryKey, emu::HandleKind::Event, emu::HandleKind::File,
                      emu::HandleKind::Other}) {
      if (emu::LookupHandle(Handle, kind)) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return STATUS_INVALID_HANDLE;
  }
  if (ObjectType != nullptr && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
  std::lock_guard lock(S().mu);
  // While this count is above zero ReapEndedThreads leaves the record alone, so the returned
  // pointer stays good after the handle is closed.
  ++thread->thread->objectReferences;
  *Object = &thread->thread->object;
  return STATUS_SUCCESS;
}

EXTERN_C VOID FASTCALL ObfReferenceObject(PVOID Object) {
  std::lock_guard lock(S().mu);
  if (ThreadRecord* thread = FindThread(Object)) ++thread->objectReferences;
}

// Dropping the last reference frees nothing here; an ended thread goes at a later
// ReapEndedThreads.
EXTERN_C VOID FASTCALL ObfDereferenceObject(PVOID Object) {
  std::string problem;
  {
    std::lock_guard lock(S().mu);
    ThreadRecord* thread = FindThread(Object);
    if (thread == nullptr) return;
    // The count starts at zero, as the scheduler's own hold is not counted. A dereference at zero
    // is reported and the count left alone, so it cannot wrap.
    if (thread->objectReferences > 0) {
      --thread->objectReferences;
    } else {
      problem = "ObDereferenceObject on the thread object of '" + thread->name +
                "' with no reference taken";
    }
  }
  if (!problem.empty()) emu::VerifierViolation("object-dereferenced-too-often", problem);
}
