// The kernel handle table and ZwClose.
#include "emu/kernel/handle_table.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "driver/platform/nt_object.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

struct Entry {
  HandleKind kind;
  std::shared_ptr<HandleObject> object;
};

std::mutex g_mutex;
std::map<ULONG_PTR, Entry> g_handles;
// Values run 0x100, 0x104, 0x108 and are not reused until ResetHandles, so a closed handle is not
// mistaken for a newer one.
ULONG_PTR g_next = 0x100;

const char* KindName(HandleKind kind) {
  switch (kind) {
    case HandleKind::Thread: return "thread";
    case HandleKind::RegistryKey: return "registry key";
    case HandleKind::Event: return "event";
    case HandleKind::File: return "file";
    case HandleKind::Other: break;
  }
  return "object";
}

}  // namespace

HANDLE InsertHandle(HandleKind kind, std::shared_ptr<HandleObject> object) {
  std::lock_guard lock(g_mutex);
  // Kernel handles are multiples of 4, as on the platform.
  ULONG_PTR value = g_next;
  g_next += 4;
  g_handles.emplace(value, Entry{kind, std::move(object)});
  return reinterpret_cast<HANDLE>(value);
}

// A handle of another kind gives null just like one that is not open. The returned pointer shares
// ownership, so the object outlives a close on another thread.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind) {
  std::lock_guard lock(g_mutex);
  auto it = g_handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == g_handles.end() || it->second.kind != kind) return nullptr;
  return it->second.object;
}

bool CloseHandleEntry(HANDLE handle) {
  // Declared before the lock because locals are destroyed in reverse order: g_mutex is released
  // first, and an object whose destructor closes another handle does not deadlock.
  std::shared_ptr<HandleObject> object;  // released outside the lock
  std::lock_guard lock(g_mutex);
  auto it = g_handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == g_handles.end()) return false;
  object = std::move(it->second.object);
  g_handles.erase(it);
  return true;
}

size_t OpenHandleCount() {
  std::lock_guard lock(g_mutex);
  return g_handles.size();
}

void ResetHandles() {
  // Takes over the old entries so that their objects are destroyed after the inner block has
  // released g_mutex.
  std::map<ULONG_PTR, Entry> old;
  {
    std::lock_guard lock(g_mutex);
    old.swap(g_handles);
    g_next = 0x100;
  }
}

// Empties the table as it checks, so a leaked handle is reported once. The reports are made after
// the lock is released, from the local copy.
void CheckHandlesClean() {
  std::map<ULONG_PTR, Entry> left;
  {
    std::lock_guard lock(g_mutex);
    left.swap(g_handles);
  }
  for (const auto& [value, entry] : left) {
    char text[80];
    std::snprintf(text, sizeof text, "%s handle 0x%lx still open at shutdown",
                  KindName(entry.kind), static_cast<unsigned long>(value));
    VerifierViolation("handle-leaked", text);
  }
}

}  // namespace emu

EXTERN_C NTSTATUS NTAPI ZwClose(HANDLE Handle) {
  return emu::CloseHandleEntry(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
