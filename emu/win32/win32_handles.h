// What the handles of the user-mode subset stand for: events (a kernel event)
// and open files and devices (an I/O manager handle with its outstanding
// requests). Shared by the files, events and communications parts; not for
// applications.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/platform/nt_kernel.h"
#include "emu/kernel/handle_table.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/win32/win32_comm.h"

namespace emu::win32 {

struct EventObject : HandleObject {
  KEVENT event{};
};

std::shared_ptr<EventObject> LookupEvent(HANDLE handle);

// Counts the requests of one handle, so that closing it can send the cleanup
// only once nothing is being dispatched, and the close only once every request
// has ended.
struct RequestTracker {
  RequestTracker();
  std::mutex mutex;
  bool closing = false;
  int dispatching = 0;
  int live = 0;
  KEVENT noDispatch{};  // notification: set while dispatching is 0
  KEVENT noLive{};      // notification: set while live is 0
  KEVENT syncLock{};    // synchronization: one synchronous request at a time

  // False when the handle is closing: nothing may start.
  bool BeginDispatch();
  void EndDispatch();
  void BeginRequest();
  void EndRequest();
};

// One overlapped request: when it is done its result is posted into the
// caller's OVERLAPPED, then the caller's event is set.
struct OverlappedRequest {
  PendingIo io;
  LPOVERLAPPED overlapped = nullptr;
  std::shared_ptr<EventObject> event;  // the OVERLAPPED's event, kept while it runs
  KEVENT posted{};
  std::atomic<bool> done{false};
};

struct FileObject : HandleObject {
  DeviceFile file;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  std::shared_ptr<RequestTracker> tracker = std::make_shared<RequestTracker>();
  std::mutex opsMutex;
  std::vector<std::shared_ptr<OverlappedRequest>> ops;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle);

// A device control request that the caller waits for whatever the handle's
// mode, as the communications functions need. Sets the last error on failure.
BOOL ControlAndWait(HANDLE handle, ULONG code, const void* input, DWORD inputLength, void* output,
                    DWORD outputLength, DWORD* returned = nullptr);

// Called after a file handle has closed (its close request done), in the
// closing thread: the machine finishes a removal that waited for the last
// handle to its device, as the Plug and Play manager does.
void SetFileClosedHook(std::function<void()> hook);

// Handles this subset made, for CloseApplicationHandles.
void RememberHandle(HANDLE handle);
void ForgetHandle(HANDLE handle);

// Closes every file and event handle the application left open (what the
// process's exit does), so the machine can shut down with its checks. Returns
// how many there were.
size_t CloseApplicationHandles();

}  // namespace emu::win32
