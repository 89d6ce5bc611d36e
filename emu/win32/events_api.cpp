// Events, waits and time for applications. Every wait is a kernel wait of the
// calling thread, so the machine's clock sees it: in virtual time a waiting
// application lets time move on to the next deadline.
#include <climits>
#include <map>
#include <string>
#include <thread>

#include "emu/win32/ansi_codepage.h"
#include "emu/win32/win32_handles.h"

namespace emu::win32 {
namespace {

// Guards g_namedEvents. Lookup and insertion happen under one hold of it, so two threads creating
// the same name at once end up with one event.
std::mutex g_namesMutex;
// The references are weak, so a name does not keep its event alive. Once the last owner lets go,
// lock() yields null and the next Create under that name makes a fresh event.
std::map<std::u16string, std::weak_ptr<EventObject>> g_namedEvents;

// When the name already belongs to a live event, manualReset and initialState are ignored: the
// event keeps the type and state it has, and the caller gets another handle to it.
HANDLE Create(BOOL manualReset, BOOL initialState, const std::u16string* name) {
  std::shared_ptr<EventObject> event;
  bool existed = false;
  {
    std::lock_guard lock(g_namesMutex);
    if (name != nullptr) {
      auto it = g_namedEvents.find(*name);
      if (it != g_namedEvents.end()) event = it->second.lock();
      existed = event != nullptr;
    }
    if (event == nullptr) {
      event = std::make_shared<EventObject>();
      // A notification event stays signaled until ResetEvent; a synchronization event releases one
      // waiter and clears itself.
      KeInitializeEvent(&event->event, manualReset ? NotificationEvent : SynchronizationEvent,
                        initialState ? TRUE : FALSE);
      if (name != nullptr) g_namedEvents[*name] = event;
    }
  }
  HANDLE handle = InsertHandle(HandleKind::Event, event);
  // Recorded so that CloseApplicationHandles can close what the application leaves open.
  RememberHandle(handle);
  // Set on success too, since the last error is how a caller tells an existing event from a new
  // one.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Milliseconds as a kernel timeout: relative, in 100-ns units.
LARGE_INTEGER Relative(DWORD milliseconds) {
  LARGE_INTEGER timeout;
  // Negative means relative to now. Widening before the multiplication keeps large values from
  // overflowing 32 bits: 1500 ms becomes -15,000,000.
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  return timeout;
}

}  // namespace

std::shared_ptr<EventObject> LookupEvent(HANDLE handle) {
  return std::static_pointer_cast<EventObject>(LookupHandle(handle, HandleKind::Event));
}

}  // namespace emu::win32

using namespace emu::win32;

EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                                    LPCWSTR lpName) {
  if (lpName == nullptr) return Create(bManualReset, bInitialState, nullptr);
  std::u16string name(lpName);
  return Create(bManualReset, bInitialState, &name);
}

EXTERN_C HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                                    LPCSTR lpName) {
  if (lpName == nullptr) return Create(bManualReset, bInitialState, nullptr);
  std::u16string name = emu::win32::Utf16FromAnsi(lpName);
  return Create(bManualReset, bInitialState, &name);
}

EXTERN_C BOOL WINAPI SetEvent(HANDLE hEvent) {
  std::shared_ptr<EventObject> event = LookupEvent(hEvent);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KeSetEvent(&event->event, IO_NO_INCREMENT, FALSE);
  return TRUE;
}

EXTERN_C BOOL WINAPI ResetEvent(HANDLE hEvent) {
  std::shared_ptr<EventObject> event = LookupEvent(hEvent);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KeClearEvent(&event->event);
  return TRUE;
}

EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                             DWORD dwMilliseconds) {
  // The upper bound also protects the two fixed arrays below, which hold MAXIMUM_WAIT_OBJECTS
  // entries each.
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The references keep each event alive while this thread waits on it, even
  // if another thread closes its handle meanwhile.
  std::vector<std::shared_ptr<EventObject>> events;
  PVOID objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    // A handle that does not resolve fails the whole call before any waiting starts.
    std::shared_ptr<EventObject> event = LookupEvent(lpHandles[i]);
    if (event == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // This points into the shared object, not into the vector, so it stays valid when the vector
    // grows.
    objects[i] = &event->event;
    events.push_back(std::move(event));
  }
  LARGE_INTEGER timeout = Relative(dwMilliseconds);
  // A null pointer waits without limit. Zero milliseconds gives a timeout of 0, which tests the
  // objects and returns at once.
  PLARGE_INTEGER timeoutPointer = dwMilliseconds == INFINITE ? nullptr : &timeout;
  KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
  NTSTATUS status = KeWaitForMultipleObjects(nCount, objects, bWaitAll ? WaitAll : WaitAny, UserRequest,
                                             UserMode, FALSE, timeoutPointer, blocks);
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  // For a wait on any, the offset is the index of the object that ended it: with three handles,
  // the second one gives WAIT_OBJECT_0 + 1.
  if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(nCount)) {
    return WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
  }
  SetLastError(RtlNtStatusToDosError(status));
  return WAIT_FAILED;
}

EXTERN_C void WINAPI Sleep(DWORD dwMilliseconds) {
  // Gives up the processor without entering a kernel wait.
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  LARGE_INTEGER interval;
  // INFINITE sleeps as long as a relative time can say.
  interval.QuadPart = dwMilliseconds == INFINITE ? LLONG_MIN + 1 : Relative(dwMilliseconds).QuadPart;
  KeDelayExecutionThread(UserMode, FALSE, &interval);
}

EXTERN_C DWORD WINAPI GetTickCount(void) {
  // Interrupt time counts 100-ns units, hence the division. The cast wraps to zero after 2^32 ms,
  // about 49.7 days, so compare ticks by unsigned subtraction.
  return static_cast<DWORD>(KeQueryInterruptTime() / 10000);
}
