// Requests from applications: the file object of an open handle and the IRPs
// the I/O manager builds for each operation on it.
#include "emu/kernel/io_user_requests.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/platform/nt_kernel.h"
#include "driver/platform/nt_rtl.h"
#include "emu/kernel/io_internal.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/pnp_manager.h"
#include "emu/kernel/scheduler.h"

namespace emu {
namespace io_requests {

// Counted in the kernel's 100 ns units, where a negative value means from now: -5 * 10,000,000 =
// -50,000,000.
constexpr int64_t kAbandonWait = -5LL * 10'000'000;  // five seconds, relative

// Shared by the DeviceFile and by each request sent through it. The file object's name buffer
// points into fileName and the create request points at security, so a FileState must stay at one
// address; it is held through shared_ptr and not copied.
struct FileState {
  FILE_OBJECT object{};
  std::u16string fileName;
  IO_SECURITY_CONTEXT security{};
  PDEVICE_OBJECT device = nullptr;  // the device the name led to, referenced while open
  uint64_t boot = 0;
  // Send refuses a file that is not open, so this has to be true before the create request goes
  // out and stay true until the close request has finished.
  bool open = false;
  // Set before the cleanup request is sent, so cleanup goes out at most once per file. It does not
  // stop other requests; those are accepted until Close.
  bool cleanedUp = false;
};

struct RequestState {
  KEVENT done{};
  std::mutex mutex;
  bool finished = false;
  bool abandoned = false;  // the requester is gone: nothing is copied back
  IoResult result;
  NTSTATUS dispatchStatus = STATUS_PENDING;
  PIRP irp = nullptr;
  uint64_t boot = 0;
  std::shared_ptr<FileState> file;  // the file object outlives its requests
  void* copyBackTo = nullptr;       // buffered output goes here at completion
  size_t copyBackLength = 0;
  std::function<void(const IoResult&)> onDone;
  // The thread whose request list holds this request: set as it is sent,
  // cleared as it completes or as its ended thread gives up on it. Guarded
  // by the thread request lists' mutex, not by `mutex`.
  PKTHREAD thread = nullptr;

  // An IRP from an earlier boot is left alone, since the kernel session that allocated it is gone.
  ~RequestState() {
    // Once finished, the IRP is the requester's to free; an unfinished one is
    // still a driver's and shows as leaked.
    if (irp != nullptr && finished && boot == io_internal::BootGeneration()) IoFreeIrp(irp);
  }
};

bool KernelStillUp(uint64_t boot) { return boot == io_internal::BootGeneration(); }

// ---- requests by issuing thread ------------------------------------------------
// Every request an application sends is listed under the thread that sent it,
// from just before it reaches the driver until it completes (the thread's IRP
// list). A thread that ends cancels what it left outstanding and waits for it;
// CancelIo cancels the caller's own requests on one file and waits for them.
//
// The issuing thread adds its requests (List), sets and clears `changed`
// around its own waits, and as it ends erases its entry and gives up on
// requests that will not end (DisassociateAll); whichever thread completes a
// request takes it off (Unlist) and sets the thread's `changed`. All under
// `mutex`, which is never held while a request is cancelled or completed.
struct ThreadRequests {
  std::vector<std::weak_ptr<RequestState>> requests;  // oldest first
  PKEVENT changed = nullptr;  // set while the thread waits for one of them to end
};

struct ThreadRequestLists {
  std::mutex mutex;
  uint64_t boot = 0;  // the kernel the lists belong to
  std::unordered_map<PKTHREAD, ThreadRequests> byThread;
};

ThreadRequestLists& Lists() {
  static ThreadRequestLists* lists = new ThreadRequestLists;  // threads may outlive a session
  return *lists;
}

void List(const std::shared_ptr<RequestState>& state, PKTHREAD thread) {
  ThreadRequestLists& lists = Lists();
  std::lock_guard lock(lists.mutex);
  if (lists.boot != io_internal::BootGeneration()) {
    lists.byThread.clear();
    lists.boot = io_internal::BootGeneration();
  }
  state->thread = thread;
  lists.byThread[thread].requests.push_back(state);
}

void Unlist(RequestState& state) {
  ThreadRequestLists& lists = Lists();
  std::lock_guard lock(lists.mutex);
  if (state.thread == nullptr || lists.boot != state.boot) return;
  auto it = lists.byThread.find(state.thread);
  state.thread = nullptr;
  if (it == lists.byThread.end()) return;
  std::erase_if(it->second.requests, [&](const std::weak_ptr<RequestState>& listed) {
    std::shared_ptr<RequestState> alive = listed.lock();
    return alive == nullptr || alive.get() == &state;
  });
  if (it->second.changed != nullptr) KeSetEvent(it->second.changed, IO_NO_INCREMENT, FALSE);
}

// The thread's listed requests (on `file` only, unless null), oldest first.
std::vector<std::shared_ptr<RequestState>> ListedRequests(PKTHREAD thread, PFILE_OBJECT file) {
  ThreadRequestLists& lists = Lists();
  std::lock_guard lock(lists.mutex);
  std::vector<std::shared_ptr<RequestState>> found;
  if (lists.boot != io_internal::BootGeneration()) return found;
  auto it = lists.byThread.find(thread);
  if (it == lists.byThread.end()) return found;
  for (const std::weak_ptr<RequestState>& listed : it->second.requests) {
    std::shared_ptr<RequestState> state = listed.lock();
    if (state == nullptr || state->thread != thread) continue;
    if (file == nullptr || &state->file->object == file) found.push_back(std::move(state));
  }
  return found;
}

// The calling thread waits until none of its requests (on `file` only, unless
// null) is listed any more, or until `timeout` (100-ns units, relative and
// negative; null: no limit) passes. True when none is left.
bool WaitForListedRequests(PKTHREAD self, PFILE_OBJECT file, PLARGE_INTEGER timeout) {
  KEVENT changed;
  KeInitializeEvent(&changed, NotificationEvent, FALSE);
  ThreadRequestLists& lists = Lists();
  auto watch = [&](PKEVENT event) {
    std::lock_guard lock(lists.mutex);
    auto it = lists.byThread.find(self);
    if (it != lists.byThread.end()) it->second.changed = event;
  };
  const int64_t deadline = timeout != nullptr ? ElapsedTime() - timeout->QuadPart : 0;
  bool none = false;
  watch(&changed);
  for (;;) {
    KeClearEvent(&changed);
    if (ListedRequests(self, file).empty()) {
      none = true;
      break;
    }
    if (timeout == nullptr) {
      KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, nullptr);
      continue;
    }
    LARGE_INTEGER left;
    left.QuadPart = ElapsedTime() - deadline;  // negative while time is left
    if (left.QuadPart >= 0 ||
        KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, &left) == STATUS_TIMEOUT) {
      none = ListedRequests(self, file).empty();
      break;
    }
  }
  watch(nullptr);
  return none;
}

// An ending thread gives up on its requests still listed: they stay with their
// driver and complete into their requester's storage whenever they end.
void DisassociateAll(PKTHREAD thread) {
  size_t left = 0;
  {
    ThreadRequestLists& lists = Lists();
    std::lock_guard lock(lists.mutex);
    auto it = lists.byThread.find(thread);
    if (it == lists.byThread.end()) return;
    for (const std::weak_ptr<RequestState>& listed : it->second.requests) {
      if (std::shared_ptr<RequestState> state = listed.lock(); state && state->thread == thread) {
        state->thread = nullptr;
        ++left;
      }
    }
    lists.byThread.erase(it);
  }
  for (size_t i = 0; i < left; ++i) {
    DbgPrint("I/O manager: a request of an ending thread was not completed within five minutes "
             "of its cancel; the thread ends without it\n");
  }
}

void ForgetThread(PKTHREAD thread) {
  ThreadRequestLists& lists = Lists();
  std::lock_guard lock(lists.mutex);
  if (lists.boot == io_internal::BootGeneration()) lists.byThread.erase(thread);
}

// How long an ending thread waits for its cancelled requests.
constexpr int64_t kThreadEndWait = -300LL * 10'000'000;  // five minutes, relative

// Stands in for a request that could not be sent. It starts out finished, which keeps waiters away
// from the done event, and that event is not initialized here. With no IRP there is also nothing
// to cancel or free.
std::shared_ptr<RequestState> Immediate(NTSTATUS status) {
  auto state = std::make_shared<RequestState>();
  state->finished = true;
  state->dispatchStatus = status;
  state->result = {status, 0};
  return state;
}

// At the top of the stack: hand back buffered output, keep the status, wake
// the requester.
void Finish(const std::shared_ptr<RequestState>& state, PIRP irp) {
  std::function<void(const IoResult&)> onDone;
  IoResult result;
  {
    std::lock_guard lock(state->mutex);
    if (!state->abandoned && state->copyBackTo != nullptr) {
      io_internal::CopyBufferedOutput(irp, state->copyBackTo, state->copyBackLength);
    }
    state->result = result = {irp->IoStatus.Status, irp->IoStatus.Information};
    state->finished = true;
    if (!state->abandoned) onDone = std::move(state->onDone);
    state->onDone = nullptr;
    KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
  }
  Unlist(*state);
  if (onDone) onDone(result);
}

}  // namespace io_requests

using io_requests::FileState;
using io_requests::RequestState;

// ---- a thread's end ---------------------------------------------------------
void CancelThreadIo() {
  PKTHREAD self = KeGetCurrentThread();
  std::vector<std::shared_ptr<RequestState>> listed = io_requests::ListedRequests(self, nullptr);
  if (!listed.empty()) {
    for (const auto& state : listed) IoCancelIrp(state->irp);
    listed.clear();
    LARGE_INTEGER limit;
    limit.QuadPart = io_requests::kThreadEndWait;
    if (!io_requests::WaitForListedRequests(self, nullptr, &limit)) {
      io_requests::DisassociateAll(self);
    }
  }
  io_requests::ForgetThread(self);
}

// ---- PendingIo --------------------------------------------------------------
PendingIo::PendingIo(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
PendingIo::PendingIo(PendingIo&&) noexcept = default;
// The request held so far is abandoned first, which can block for up to five seconds. Without the
// self check, assigning an object to itself would cancel its own request.
PendingIo& PendingIo::operator=(PendingIo&& other) noexcept {
  if (this != &other) {
    Abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}
PendingIo::~PendingIo() { Abandon(); }

// Gives up the request in stages: cancel it, allow the driver five seconds to complete it, then
// cut the links to the caller's buffer and callback. During the wait a normal completion can still
// copy output and run the callback. After a shutdown the cancel and wait are skipped, as the
// session the IRP belonged to has ended.
void PendingIo::Abandon() {
  if (state_ == nullptr) return;
  if (!Done() && io_requests::KernelStillUp(state_->boot)) {
    Cancel();
    // WaitFor takes a positive duration and negates it, so 50,000,000 goes in and -50,000,000
    // reaches the kernel wait.
    WaitFor(-io_requests::kAbandonWait);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    state_->onDone = nullptr;
  }
  state_.reset();
}

NTSTATUS PendingIo::DispatchStatus() const {
  return state_ == nullptr ? STATUS_INVALID_HANDLE : state_->dispatchStatus;
}

// An empty object counts as done, so nothing tries to wait on it or cancel it.
bool PendingIo::Done() const {
  if (state_ == nullptr) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

// Waits without a limit. The event is a notification event and stays signalled, so repeated calls
// return the same result.
IoResult PendingIo::Wait() {
  if (state_ == nullptr) return {STATUS_INVALID_HANDLE, 0};
  if (!Done()) KeWaitForSingleObject(&state_->done, Executive, KernelMode, FALSE, nullptr);
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

// Takes a positive count of 100 ns units and returns nullopt if the request is still unfinished
// afterwards. For 1 ms pass 10,000, which becomes the relative timeout -10,000; zero just polls. A
// negative argument would turn into an absolute time.
std::optional<IoResult> PendingIo::WaitFor(int64_t timeout100ns) {
  if (state_ == nullptr) return IoResult{STATUS_INVALID_HANDLE, 0};
  if (!Done()) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -timeout100ns;
    KeWaitForSingleObject(&state_->done, Executive, KernelMode, FALSE, &timeout);
  }
  std::lock_guard lock(state_->mutex);
  // Decides by the finished flag rather than the wait status, so a completion that lands just
  // after the timeout still counts.
  if (!state_->finished) return std::nullopt;
  return state_->result;
}

// True means a cancel routine was called, not that the request has ended; wait for the completion
// to learn its final status.
bool PendingIo::Cancel() {
  if (state_ == nullptr || state_->irp == nullptr || Done()) return false;
  // The IRP stays allocated until this object lets go of it, so cancelling one
  // that has just finished only sets its flag.
  return IoCancelIrp(state_->irp) != FALSE;
}

bool DeviceFile::CancelCallersRequests() {
  if (file_ == nullptr) return false;
  PKTHREAD self = KeGetCurrentThread();
  std::vector<std::shared_ptr<RequestState>> mine = io_requests::ListedRequests(self, &file_->object);
  if (mine.empty()) return false;
  for (const auto& state : mine) IoCancelIrp(state->irp);
  mine.clear();
  io_requests::WaitForListedRequests(self, &file_->object, nullptr);
  return true;
}

PIRP PendingIo::Irp() const { return state_ == nullptr ? nullptr : state_->irp; }

// The callback runs here at once if the request has finished, otherwise from Finish on the
// completing thread. Checking and storing under one lock means a completion cannot slip between
// them and be missed. There is one slot, so a later registration replaces an earlier one.
void PendingIo::OnDone(std::function<void(const IoResult&)> callback) {
  if (!callback) return;
  if (state_ == nullptr) {
    callback(IoResult{STATUS_INVALID_HANDLE, 0});
    return;
  }
  IoResult result;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished) {
      state_->onDone = std::move(callback);
      return;
    }
    result = state_->result;
  }
  callback(result);
}

// ---- DeviceFile -------------------------------------------------------------
DeviceFile::DeviceFile() = default;
DeviceFile::DeviceFile(DeviceFile&&) noexcept = default;
// Closes the current file before taking over the other, which is left empty and therefore not
// open.
DeviceFile& DeviceFile::operator=(DeviceFile&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) Close();
    file_ = std::move(other.file_);
  }
  return *this;
}
DeviceFile::~DeviceFile() {
  if (IsOpen()) Close();
}

// A file opened in an earlier boot counts as closed, so destroying its handle after a restart
// sends no requests and drops no device reference.
bool DeviceFile::IsOpen() const {
  return file_ != nullptr && file_->open && io_requests::KernelStillUp(file_->boot);
}

PFILE_OBJECT DeviceFile::FileObject() const { return file_ == nullptr ? nullptr : &file_->object; }
PDEVICE_OBJECT DeviceFile::Device() const { return file_ == nullptr ? nullptr : file_->device; }

PendingIo DeviceFile::Send(UCHAR majorFunction, const Setup& setup) {
  if (!IsOpen()) return PendingIo(io_requests::Immediate(STATUS_INVALID_HANDLE));
  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(&file_->object);
  PIRP irp = io_internal::AllocateRequestIrp(top->StackSize);
  if (irp == nullptr) return PendingIo(io_requests::Immediate(STATUS_INSUFFICIENT_RESOURCES));

  auto state = std::make_shared<RequestState>();
  KeInitializeEvent(&state->done, NotificationEvent, FALSE);
  state->irp = irp;
  state->boot = file_->boot;
  state->file = file_;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = &file_->object;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  io_requests::List(state, reinterpret_cast<PKTHREAD>(irp->Tail.Overlay.Thread));
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = majorFunction;
  next->FileObject = &file_->object;
  if (setup) setup(irp, next, *state);
  io_internal::SetFinisher(irp, [state](PIRP done) { io_requests::Finish(state, done); });
  NTSTATUS status = IoCallDriver(top, irp);
  {
    std::lock_guard lock(state->mutex);
    state->dispatchStatus = status;
  }
  return PendingIo(std::move(state));
}

// The buffer must stay valid until the request finishes or its PendingIo is gone, since output may
// be copied into it at completion.
PendingIo DeviceFile::ReadAsync(std::span<uint8_t> buffer, int64_t byteOffset) {
  // Null for a closed file, which is harmless because Send then returns without running the lambda
  // that uses it.
  PDEVICE_OBJECT top = IsOpen() ? IoGetRelatedDeviceObject(&file_->object) : nullptr;
  return Send(IRP_MJ_READ, [&](PIRP irp, PIO_STACK_LOCATION next, RequestState& state) {
    next->Parameters.Read.ByteOffset.QuadPart = byteOffset;
    if (io_internal::SetUpTransferBuffers(irp, next, top, buffer.data(),
                                          static_cast<ULONG>(buffer.size()), true)) {
      state.copyBackTo = buffer.data();
      state.copyBackLength = buffer.size();
    }
  });
}

PendingIo DeviceFile::WriteAsync(std::span<const uint8_t> data, int64_t byteOffset) {
  PDEVICE_OBJECT top = IsOpen() ? IoGetRelatedDeviceObject(&file_->object) : nullptr;
  return Send(IRP_MJ_WRITE, [&](PIRP irp, PIO_STACK_LOCATION next, RequestState&) {
    next->Parameters.Write.ByteOffset.QuadPart = byteOffset;
    // The helper serves both directions and takes a mutable pointer, hence the cast. The final
    // false marks a write, and no copy back is set up.
    io_internal::SetUpTransferBuffers(irp, next, top, const_cast<uint8_t*>(data.data()),
                                      static_cast<ULONG>(data.size()), false);
  });
}

PendingIo DeviceFile::DeviceControlAsync(ULONG ioControlCode, std::span<const uint8_t> input,
                                         std::span<uint8_t> output) {
  return Send(IRP_MJ_DEVICE_CONTROL, [&](PIRP irp, PIO_STACK_LOCATION next, RequestState& state) {
    // The control code selects the transfer method, so unlike reads and writes this needs no
    // device. Output is copied back at completion only when the helper returns true.
    if (io_internal::SetUpControlBuffers(irp, next, ioControlCode, input.data(),
                                         static_cast<ULONG>(input.size()), output.data(),
                                         static_cast<ULONG>(output.size()))) {
      state.copyBackTo = output.data();
      state.copyBackLength = output.size();
    }
  });
}

PendingIo DeviceFile::FlushAsync() { return Send(IRP_MJ_FLUSH_BUFFERS, nullptr); }

PendingIo DeviceFile::QueryInformationAsync(FILE_INFORMATION_CLASS informationClass,
                                            std::span<uint8_t> output) {
  return Send(IRP_MJ_QUERY_INFORMATION,
              [&](PIRP irp, PIO_STACK_LOCATION next, RequestState& state) {
                next->Parameters.QueryFile.Length = static_cast<ULONG>(output.size());
                next->Parameters.QueryFile.FileInformationClass = informationClass;
                // Information requests are always buffered.
                if (output.empty()) return;
                // An empty output has returned by now: that request still goes to the driver, with
                // length zero and no system buffer.
                irp->AssociatedIrp.SystemBuffer =
                    io_internal::AttachSystemBuffer(irp, output.size());
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
                state.copyBackTo = output.data();
                state.copyBackLength = output.size();
              });
}

PendingIo DeviceFile::SetInformationAsync(FILE_INFORMATION_CLASS informationClass,
                                          std::span<const uint8_t> input) {
  return Send(IRP_MJ_SET_INFORMATION, [&](PIRP irp, PIO_STACK_LOCATION next, RequestState&) {
    next->Parameters.SetFile.Length = static_cast<ULONG>(input.size());
    next->Parameters.SetFile.FileInformationClass = informationClass;
    if (input.empty()) return;
    irp->AssociatedIrp.SystemBuffer = io_internal::AttachSystemBuffer(irp, input.size());
    // The input is copied before dispatch, so the driver works on the system buffer and the
    // caller's data is not read again.
    std::memcpy(irp->AssociatedIrp.SystemBuffer, input.data(), input.size());
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  });
}

// The temporary PendingIo dies only after Wait has returned, when the request is finished, so its
// destructor cancels nothing. The other synchronous calls work the same way.
IoResult DeviceFile::Read(std::span<uint8_t> buffer, int64_t byteOffset) {
  return ReadAsync(buffer, byteOffset).Wait();
}
IoResult DeviceFile::Write(std::span<const uint8_t> data, int64_t byteOffset) {
  return WriteAsync(data, byteOffset).Wait();
}
IoResult DeviceFile::DeviceControl(ULONG ioControlCode, std::span<const uint8_t> input,
                                   std::span<uint8_t> output) {
  return DeviceControlAsync(ioControlCode, input, output).Wait();
}
IoResult DeviceFile::Flush() { return FlushAsync().Wait(); }
IoResult DeviceFile::QueryInformation(FILE_INFORMATION_CLASS informationClass,
                                      std::span<uint8_t> output) {
  return QueryInformationAsync(informationClass, output).Wait();
}
IoResult DeviceFile::SetInformation(FILE_INFORMATION_CLASS informationClass,
                                    std::span<const uint8_t> input) {
  return SetInformationAsync(informationClass, input).Wait();
}

// Works once per open file; a second call gets STATUS_INVALID_HANDLE. The file counts as cleaned
// up whatever status the driver returns.
IoResult DeviceFile::Cleanup() {
  if (!IsOpen() || file_->cleanedUp) return {STATUS_INVALID_HANDLE, 0};
  file_->cleanedUp = true;
  IoResult result = Send(IRP_MJ_CLEANUP, [](PIRP irp, PIO_STACK_LOCATION, RequestState&) {
                      irp->Flags |= IRP_SYNCHRONOUS_API;
                    }).Wait();
  file_->object.Flags |= FO_CLEANUP_COMPLETE;
  return result;
}

// Sends cleanup if that has not been done, then close, then gives up the device reference taken at
// open. If Cleanup was called earlier, result.cleanup keeps its default value. Requests still
// outstanding are not waited for; they hold their own reference to the file state.
DeviceFile::CloseResult DeviceFile::Close() {
  CloseResult result;
  if (!IsOpen()) return {STATUS_INVALID_HANDLE, STATUS_INVALID_HANDLE};
  if (!file_->cleanedUp) result.cleanup = Cleanup().status;
  // The close request cannot be refused; its status is only for the record.
  result.close = Send(IRP_MJ_CLOSE, [](PIRP irp, PIO_STACK_LOCATION, RequestState&) {
                   irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
                 }).Wait().status;
  file_->open = false;
  // Dropped only after the close request has finished, so the device stays referenced while its
  // driver handles it, and before held removals are retried, since this reference may be what held
  // them back.
  io_internal::DereferenceDevice(file_->device);
  // A removal held back for this handle goes now.
  FinishHeldRemovals();
  return result;
}

// ---- open -------------------------------------------------------------------
OpenResult OpenDevice(std::u16string_view name, const OpenOptions& options) {
  OpenResult result;
  ResolvedName resolved = ResolveDeviceName(name);
  if (!NT_SUCCESS(resolved.status)) {
    result.status = resolved.status;
    return result;
  }
  // From here on the device reference must be given back exactly once: below if the create request
  // fails, otherwise in Close.
  NTSTATUS status = io_internal::ReferenceDeviceForOpen(resolved.device);
  if (!NT_SUCCESS(status)) {
    result.status = status;
    return result;
  }

  auto file = std::make_shared<FileState>();
  file->device = resolved.device;
  file->boot = io_internal::BootGeneration();
  file->fileName = resolved.remainder;
  FILE_OBJECT& object = file->object;
  object.Type = IO_TYPE_FILE;
  object.Size = sizeof(FILE_OBJECT);
  object.DeviceObject = resolved.device;
  // Points into the string owned by FileState, which lives as long as the file object. An open of
  // the device itself, with no remaining name, gets a null buffer.
  object.FileName.Buffer = file->fileName.empty() ? nullptr : file->fileName.data();
  // Length is in bytes, not characters: a four-character remainder gives 8.
  object.FileName.Length = static_cast<USHORT>(file->fileName.size() * sizeof(WCHAR));
  object.FileName.MaximumLength = object.FileName.Length;
  // GENERIC_ALL grants both read and write here. Only generic rights are examined, so specific
  // rights in desiredAccess do not set these flags.
  object.ReadAccess = (options.desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
  object.WriteAccess = (options.desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // The bits are the usual share flags: read, write, delete. A shareAccess of 0x3 allows shared
  // reading and writing but not deleting.
  object.SharedRead = (options.shareAccess & 0x1) != 0;
  object.SharedWrite = (options.shareAccess & 0x2) != 0;
  object.SharedDelete = (options.shareAccess & 0x4) != 0;
  if (options.createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) {
    object.Flags |= FO_SYNCHRONOUS_IO;
  }
  file->security.DesiredAccess = options.desiredAccess;
  file->security.FullCreateOptions = options.createOptions;
  file->open = true;  // for the create request itself

  DeviceFile handle;
  handle.file_ = file;
  IoResult created =
      handle
          .Send(IRP_MJ_CREATE,
                [&](PIRP irp, PIO_STACK_LOCATION next, RequestState&) {
                  irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
                  next->Parameters.Create.SecurityContext = &file->security;
                  // The disposition goes in the top 8 bits and the create options in the low 24:
                  // disposition 3 with options 0x20 gives 0x03000020.
                  next->Parameters.Create.Options =
                      (options.disposition << 24) | (options.createOptions & 0x00FFFFFF);
                  next->Parameters.Create.ShareAccess = static_cast<USHORT>(options.shareAccess);
                  next->Parameters.Create.FileAttributes =
                      static_cast<USHORT>(options.fileAttributes);
                })
          .Wait();
  result.status = created.status;
  if (!NT_SUCCESS(created.status)) {
    // A file that never opened gets no cleanup or close.
    file->open = false;
    // The file was marked not open just before, so the local handle's destructor does not call
    // Close, which would send cleanup and close and drop this reference a second time.
    io_internal::DereferenceDevice(resolved.device);
    return result;
  }
  object.Flags |= FO_FILE_OPEN;
  // Leaves the local handle empty, so its destructor does not close the file being returned.
  result.file = std::move(handle);
  return result;
}

}  // namespace emu
