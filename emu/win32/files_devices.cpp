// Files and devices for applications: CreateFile resolves the name through the
// object namespace and sends the create request; ReadFile, WriteFile and
// DeviceIoControl send theirs synchronously or overlapped; CloseHandle sends
// the cleanup, then the close.
#include <set>
#include <string>

#include "driver/platform/nt_io.h"
#include "driver/platform/nt_object.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/scheduler.h"
#include "emu/win32/ansi_codepage.h"
#include "emu/win32/win32_handles.h"

namespace emu::win32 {
namespace {

std::mutex g_handlesMutex;
std::set<HANDLE> g_handles;
std::function<void()> g_fileClosedHook;  // guarded by g_handlesMutex

void WaitKernel(KEVENT& event) {
  KeWaitForSingleObject(&event, UserRequest, UserMode, FALSE, nullptr);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL FailStatus(NTSTATUS status) { return Fail(RtlNtStatusToDosError(status)); }

// A handle opened for overlapped I/O has no file position of its own, so a
// read or write on it must say where, in an OVERLAPPED; the platform refuses
// one without.
bool MissingOverlapped(HANDLE handle, LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) return false;
  std::shared_ptr<FileObject> file = LookupFile(handle);
  return file != nullptr && file->overlapped;
}

// The bytes first, then the status, so that a reader who sees the status done
// also sees the count.
void PostResult(LPOVERLAPPED overlapped, const IoResult& result) {
  overlapped->InternalHigh = result.information;
  __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(result.status)),
                   __ATOMIC_RELEASE);
}

// Forgets the requests whose completion is posted.
void ReapFinished(FileObject& file) {
  std::vector<std::shared_ptr<OverlappedRequest>> finished;  // released outside the lock
  std::lock_guard lock(file.opsMutex);
  for (auto it = file.ops.begin(); it != file.ops.end();) {
    if ((*it)->done.load()) {
      finished.push_back(std::move(*it));
      it = file.ops.erase(it);
    } else {
      ++it;
    }
  }
}

using Starter = std::function<PendingIo(DeviceFile&)>;

// Sends one request on the handle and answers as the platform does for the
// handle's mode. `waitAlways` makes an overlapped handle wait too (the
// communications functions that have no OVERLAPPED of their own).
BOOL Issue(HANDLE handle, const Starter& start, LPOVERLAPPED overlapped, LPDWORD transferred,
           bool waitAlways) {
  std::shared_ptr<FileObject> file = LookupFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  ReapFinished(*file);
  std::shared_ptr<RequestTracker> tracker = file->tracker;

  const bool asynchronous = file->overlapped && overlapped != nullptr && !waitAlways;
  std::shared_ptr<EventObject> event;
  // The event of an OVERLAPPED is the request's event on either kind of
  // handle: reset as the request starts, set as it completes.
  if (overlapped != nullptr && !waitAlways && overlapped->hEvent != nullptr) {
    // The low bit of the event handle asks the platform not to post to a
    // completion port; there is none here, so it is only masked off.
    HANDLE eventHandle =
        reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR{1});
    event = LookupEvent(eventHandle);
    if (event == nullptr) return Fail(ERROR_INVALID_HANDLE);
    KeClearEvent(&event->event);
  }

  tracker->BeginRequest();
  // A synchronous handle serves one request at a time, as the platform's file
  // object lock does.
  const bool takesLock = !file->overlapped;
  if (takesLock) WaitKernel(tracker->syncLock);
  auto release = [&] {
    if (takesLock) KeSetEvent(&tracker->syncLock, IO_NO_INCREMENT, FALSE);
  };
  if (!tracker->BeginDispatch()) {
    release();
    tracker->EndRequest();
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (asynchronous) {
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
  }
  PendingIo io = start(file->file);
  tracker->EndDispatch();

  if (!asynchronous) {
    const bool pended = io.DispatchStatus() == STATUS_PENDING;
    IoResult result = io.Wait();
    release();
    tracker->EndRequest();
    if (overlapped != nullptr) PostResult(overlapped, result);
    // As for an overlapped handle: a request refused in its dispatch routine
    // signals nothing; one that completes, or that pended first, does.
    if (event != nullptr && (NT_SUCCESS(result.status) || pended)) {
      KeSetEvent(&event->event, IO_NO_INCREMENT, FALSE);
    }
    if (transferred != nullptr) *transferred = static_cast<DWORD>(result.information);
    // Success leaves the last error as it was, as the platform does.
    if (!NT_SUCCESS(result.status)) return FailStatus(result.status);
    return TRUE;
  }

  if (io.DispatchStatus() != STATUS_PENDING) {
    // Finished in its dispatch routine: the answer is known now.
    IoResult result = io.Wait();
    tracker->EndRequest();
    PostResult(overlapped, result);
    if (!NT_SUCCESS(result.status)) return FailStatus(result.status);
    if (event != nullptr) KeSetEvent(&event->event, IO_NO_INCREMENT, FALSE);
    if (transferred != nullptr) *transferred = static_cast<DWORD>(result.information);
    return TRUE;
  }

  auto op = std::make_shared<OverlappedRequest>();
  op->overlapped = overlapped;
  op->event = event;
  KeInitializeEvent(&op->posted, NotificationEvent, FALSE);
  op->io = std::move(io);
  // Posted from the completing thread, as the platform's I/O completion does:
  // possibly at DISPATCH_LEVEL, so nothing here waits.
  op->io.OnDone([op, tracker](const IoResult& result) {
    PostResult(op->overlapped, result);
    if (op->event != nullptr) KeSetEvent(&op->event->event, IO_NO_INCREMENT, FALSE);
    op->done.store(true);
    KeSetEvent(&op->posted, IO_NO_INCREMENT, FALSE);
    tracker->EndRequest();
  });
  // Listed once complete in itself, for GetOverlappedResult of other threads.
  {
    std::lock_guard lock(file->opsMutex);
    file->ops.push_back(op);
  }
  return Fail(ERROR_IO_PENDING);
}

std::u16string NtNameFor(std::u16string_view name) {
  auto startsWith = [&](std::u16string_view prefix) {
    return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix;
  };
  if (startsWith(u"\\\\.\\") || startsWith(u"\\\\?\\")) {
    return u"\\??\\" + std::u16string(name.substr(4));
  }
  if (startsWith(u"\\??\\")) return std::u16string(name);
  std::u16string device(name);
  // "COM3:" names the device as "COM3" does.
  if (!device.empty() && device.back() == u':') device.pop_back();
  return u"\\??\\" + device;
}

HANDLE Open(std::u16string_view name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  OpenOptions options;
  switch (disposition) {
    case CREATE_NEW: options.disposition = FILE_CREATE; break;
    case CREATE_ALWAYS: options.disposition = FILE_OVERWRITE_IF; break;
    case OPEN_EXISTING: options.disposition = FILE_OPEN; break;
    case OPEN_ALWAYS: options.disposition = FILE_OPEN_IF; break;
    case TRUNCATE_EXISTING: options.disposition = FILE_OVERWRITE; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  options.desiredAccess = access | SYNCHRONIZE | 0x0080 /* FILE_READ_ATTRIBUTES */;
  options.shareAccess = share;
  options.fileAttributes = flags & 0x7FFF;
  ULONG createOptions = 0;
  if (!overlapped) createOptions |= FILE_SYNCHRONOUS_IO_NONALERT;
  if (flags & FILE_FLAG_BACKUP_SEMANTICS) {
    createOptions |= 0x00004000;  // FILE_OPEN_FOR_BACKUP_INTENT
  } else {
    createOptions |= FILE_NON_DIRECTORY_FILE;
  }
  if (flags & FILE_FLAG_WRITE_THROUGH) createOptions |= FILE_WRITE_THROUGH;
  if (flags & FILE_FLAG_NO_BUFFERING) createOptions |= FILE_NO_INTERMEDIATE_BUFFERING;
  if (flags & FILE_FLAG_SEQUENTIAL_SCAN) createOptions |= FILE_SEQUENTIAL_ONLY;
  if (flags & FILE_FLAG_RANDOM_ACCESS) createOptions |= 0x00000800;     // FILE_RANDOM_ACCESS
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) createOptions |= 0x00001000;   // FILE_DELETE_ON_CLOSE
  options.createOptions = createOptions;

  OpenResult opened = OpenDevice(NtNameFor(name), options);
  if (!NT_SUCCESS(opened.status)) {
    SetLastError(RtlNtStatusToDosError(opened.status));
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<FileObject>();
  file->file = std::move(opened.file);
  file->overlapped = overlapped;
  HANDLE handle = InsertHandle(HandleKind::File, file);
  RememberHandle(handle);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

void CloseFile(FileObject& file) {
  RequestTracker& tracker = *file.tracker;
  {
    std::lock_guard lock(tracker.mutex);
    tracker.closing = true;
  }
  // Requests being dispatched reach the driver before the cleanup, so the
  // cleanup ends them with the rest.
  WaitKernel(tracker.noDispatch);
  file.file.Cleanup();
  WaitKernel(tracker.noLive);
  std::vector<std::shared_ptr<OverlappedRequest>> ops;
  {
    std::lock_guard lock(file.opsMutex);
    ops.swap(file.ops);
  }
  file.file.Close();
}

}  // namespace

RequestTracker::RequestTracker() {
  KeInitializeEvent(&noDispatch, NotificationEvent, TRUE);
  KeInitializeEvent(&noLive, NotificationEvent, TRUE);
  KeInitializeEvent(&syncLock, SynchronizationEvent, TRUE);
}

bool RequestTracker::BeginDispatch() {
  std::lock_guard lock(mutex);
  if (closing) return false;
  if (dispatching++ == 0) KeClearEvent(&noDispatch);
  return true;
}

void RequestTracker::EndDispatch() {
  std::lock_guard lock(mutex);
  if (--dispatching == 0) KeSetEvent(&noDispatch, IO_NO_INCREMENT, FALSE);
}

void RequestTracker::BeginRequest() {
  std::lock_guard lock(mutex);
  if (live++ == 0) KeClearEvent(&noLive);
}

void RequestTracker::EndRequest() {
  std::lock_guard lock(mutex);
  if (--live == 0) KeSetEvent(&noLive, IO_NO_INCREMENT, FALSE);
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
  return std::static_pointer_cast<FileObject>(LookupHandle(handle, HandleKind::File));
}

void RememberHandle(HANDLE handle) {
  std::lock_guard lock(g_handlesMutex);
  g_handles.insert(handle);
}

void ForgetHandle(HANDLE handle) {
  std::lock_guard lock(g_handlesMutex);
  g_handles.erase(handle);
}

void SetFileClosedHook(std::function<void()> hook) {
  std::lock_guard lock(g_handlesMutex);
  g_fileClosedHook = std::move(hook);
}

size_t CloseApplicationHandles() {
  std::set<HANDLE> handles;
  {
    std::lock_guard lock(g_handlesMutex);
    handles.swap(g_handles);
  }
  size_t closed = 0;
  for (HANDLE handle : handles) {
    if (CloseHandle(handle)) ++closed;
  }
  return closed;
}

BOOL ControlAndWait(HANDLE handle, ULONG code, const void* input, DWORD inputLength, void* output,
                    DWORD outputLength, DWORD* returned) {
  auto start = [&](DeviceFile& file) {
    return file.DeviceControlAsync(
        code, {static_cast<const uint8_t*>(input), input == nullptr ? 0 : inputLength},
        {static_cast<uint8_t*>(output), output == nullptr ? 0 : outputLength});
  };
  DWORD ignored = 0;
  return Issue(handle, start, nullptr, returned != nullptr ? returned : &ignored, true);
}

}  // namespace emu::win32

using namespace emu::win32;

EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                                   DWORD dwFlagsAndAttributes, HANDLE) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return Open(std::u16string_view(lpFileName), dwDesiredAccess, dwShareMode, dwCreationDisposition,
              dwFlagsAndAttributes);
}

EXTERN_C HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                                   DWORD dwFlagsAndAttributes, HANDLE) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return Open(emu::win32::Utf16FromAnsi(lpFileName), dwDesiredAccess, dwShareMode, dwCreationDisposition,
              dwFlagsAndAttributes);
}

EXTERN_C BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) return Fail(ERROR_INVALID_USER_BUFFER);
  if (MissingOverlapped(hFile, lpOverlapped)) return Fail(ERROR_INVALID_PARAMETER);
  int64_t offset = lpOverlapped != nullptr
                       ? (static_cast<int64_t>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset
                       : 0;
  auto start = [&](emu::DeviceFile& file) {
    return file.ReadAsync({static_cast<uint8_t*>(lpBuffer), nNumberOfBytesToRead}, offset);
  };
  return Issue(hFile, start, lpOverlapped, lpNumberOfBytesRead, false);
}

EXTERN_C BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) return Fail(ERROR_INVALID_USER_BUFFER);
  if (MissingOverlapped(hFile, lpOverlapped)) return Fail(ERROR_INVALID_PARAMETER);
  int64_t offset = lpOverlapped != nullptr
                       ? (static_cast<int64_t>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset
                       : 0;
  auto start = [&](emu::DeviceFile& file) {
    return file.WriteAsync({static_cast<const uint8_t*>(lpBuffer), nNumberOfBytesToWrite}, offset);
  };
  return Issue(hFile, start, lpOverlapped, lpNumberOfBytesWritten, false);
}

EXTERN_C BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  auto start = [&](emu::DeviceFile& file) {
    return file.DeviceControlAsync(dwIoControlCode,
                                   {static_cast<const uint8_t*>(lpInBuffer), nInBufferSize},
                                   {static_cast<uint8_t*>(lpOutBuffer), nOutBufferSize});
  };
  return Issue(hDevice, start, lpOverlapped, lpBytesReturned, false);
}

EXTERN_C BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  auto start = [](emu::DeviceFile& file) { return file.FlushAsync(); };
  return Issue(hFile, start, nullptr, nullptr, true);
}

EXTERN_C BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The OVERLAPPED itself is the answer: a completion stores its status there
  // before it sets the event, so a caller woken by the event finds it done.
  if (!HasOverlappedIoCompleted(lpOverlapped)) {
    if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
    if (lpOverlapped->hEvent != nullptr) {
      HANDLE event =
          reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR{1});
      if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
    } else {
      // Without an event the platform waits on the handle; here that is the
      // request's own posted event.
      std::shared_ptr<OverlappedRequest> op;
      {
        std::lock_guard lock(file->opsMutex);
        for (auto& candidate : file->ops) {
          if (candidate->overlapped == lpOverlapped && !candidate->done.load()) op = candidate;
        }
      }
      if (op == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      WaitKernel(op->posted);
    }
    // Woken by someone else's SetEvent: still running.
    if (!HasOverlappedIoCompleted(lpOverlapped)) return Fail(ERROR_IO_INCOMPLETE);
  }
  ReapFinished(*file);
  NTSTATUS status = static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
  if (lpNumberOfBytesTransferred != nullptr) {
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  }
  if (!NT_SUCCESS(status)) return FailStatus(status);
  return TRUE;
}

EXTERN_C BOOL WINAPI CancelIo(HANDLE hFile) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Only the calling thread's requests on this handle; it returns once they
  // have ended, their results posted.
  file->file.CancelCallersRequests();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (std::shared_ptr<FileObject> file = LookupFile(hObject)) {
    emu::CloseHandleEntry(hObject);
    ForgetHandle(hObject);
    CloseFile(*file);
    std::function<void()> hook;
    {
      std::lock_guard lock(g_handlesMutex);
      hook = g_fileClosedHook;
    }
    if (hook) hook();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (emu::LookupHandle(hObject, emu::HandleKind::Event) != nullptr) {
    emu::CloseHandleEntry(hObject);
    ForgetHandle(hObject);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  // Any other kernel handle (a thread, a registry key) closes as ZwClose closes it.
  NTSTATUS status = ZwClose(hObject);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
