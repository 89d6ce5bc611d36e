// Requests from applications, as the I/O manager builds them for a handle: open
// a device by name (IRP_MJ_CREATE with a file object, the name resolved through
// the namespace and its links), then read, write, device control, flush, query
// and set information, each synchronous or asynchronous, and close (cleanup,
// then close). Buffers are handled as the platform does: buffered devices and
// METHOD_BUFFERED controls get a system buffer with the input copied in, and
// the Information bytes copied back out when the request completes.
//
// Call these from an emulated thread at PASSIVE_LEVEL (a test's main thread, an
// AttachedThread). Waits are kernel waits, so they take part in virtual time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "driver/platform/nt_io.h"
#include "driver/platform/nt_object.h"

namespace emu {

struct IoResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

struct OpenOptions {
  ACCESS_MASK desiredAccess = GENERIC_READ | GENERIC_WRITE;
  ULONG shareAccess = 0;
  ULONG disposition = FILE_OPEN;
  ULONG createOptions = 0;  // FILE_DIRECTORY_FILE, FILE_SYNCHRONOUS_IO_NONALERT, ...
  ULONG fileAttributes = 0;
};

namespace io_requests {
struct FileState;
struct RequestState;
}  // namespace io_requests

// An asynchronous request (what an OVERLAPPED operation is to an application).
// The buffers given when it was started must stay valid until it is done or
// the object is gone; destroying an unfinished request cancels it and waits a
// while (five seconds of kernel time) for it to end.
class PendingIo {
 public:
  PendingIo() = default;
  PendingIo(PendingIo&&) noexcept;
  PendingIo& operator=(PendingIo&&) noexcept;
  ~PendingIo();

  // What IofCallDriver returned to the I/O manager.
  NTSTATUS DispatchStatus() const;
  bool Done() const;
  // Until the request is done.
  IoResult Wait();
  // Nothing when the time (100-ns units) passes first.
  std::optional<IoResult> WaitFor(int64_t timeout100ns);
  // IoCancelIrp: true when a cancel routine was called.
  bool Cancel();
  // The request's IRP while it is alive (for tests that look at it).
  PIRP Irp() const;
  // Called once with the result when the request is done: in the completing
  // thread, possibly at DISPATCH_LEVEL (keep it short, no waits), or right away
  // when it is done already. What an application's completion port or APC is.
  void OnDone(std::function<void(const IoResult&)> callback);

 private:
  friend class DeviceFile;
  explicit PendingIo(std::shared_ptr<io_requests::RequestState> state);
  void Abandon();
  std::shared_ptr<io_requests::RequestState> state_;
};

struct OpenResult;
// Opens a device by name (\Device\..., \DosDevices\..., \??\..., a device
// interface name), waiting for the create request to finish.
OpenResult OpenDevice(std::u16string_view name, const OpenOptions& options = {});

// An open handle to a device. Closing it (or destroying it) sends the cleanup
// and close requests.
class DeviceFile {
 public:
  DeviceFile();
  DeviceFile(DeviceFile&&) noexcept;
  DeviceFile& operator=(DeviceFile&&) noexcept;
  ~DeviceFile();

  bool IsOpen() const;
  PFILE_OBJECT FileObject() const;
  // The device the name led to (its stack's top gets the requests).
  PDEVICE_OBJECT Device() const;

  IoResult Read(std::span<uint8_t> buffer, int64_t byteOffset = 0);
  PendingIo ReadAsync(std::span<uint8_t> buffer, int64_t byteOffset = 0);
  IoResult Write(std::span<const uint8_t> data, int64_t byteOffset = 0);
  PendingIo WriteAsync(std::span<const uint8_t> data, int64_t byteOffset = 0);
  IoResult DeviceControl(ULONG ioControlCode, std::span<const uint8_t> input = {},
                         std::span<uint8_t> output = {});
  PendingIo DeviceControlAsync(ULONG ioControlCode, std::span<const uint8_t> input = {},
                               std::span<uint8_t> output = {});
  IoResult Flush();
  PendingIo FlushAsync();
  IoResult QueryInformation(FILE_INFORMATION_CLASS informationClass, std::span<uint8_t> output);
  PendingIo QueryInformationAsync(FILE_INFORMATION_CLASS informationClass,
                                  std::span<uint8_t> output);
  IoResult SetInformation(FILE_INFORMATION_CLASS informationClass,
                          std::span<const uint8_t> input);
  PendingIo SetInformationAsync(FILE_INFORMATION_CLASS informationClass,
                                std::span<const uint8_t> input);

  // CancelIo: cancels the requests the calling thread sent on this file and
  // waits, without limit, until they have ended. Requests of other threads
  // are left alone. False when the caller had none.
  bool CancelCallersRequests();

  // IRP_MJ_CLEANUP alone (the last handle to the file goes); Close sends it
  // first unless it was sent already.
  IoResult Cleanup();
  struct CloseResult {
    NTSTATUS cleanup = STATUS_SUCCESS;
    NTSTATUS close = STATUS_SUCCESS;
  };
  CloseResult Close();

 private:
  friend OpenResult OpenDevice(std::u16string_view name, const OpenOptions& options);
  using Setup = std::function<void(PIRP irp, PIO_STACK_LOCATION next,
                                   io_requests::RequestState& state)>;
  PendingIo Send(UCHAR majorFunction, const Setup& setup);
  std::shared_ptr<io_requests::FileState> file_;
};

struct OpenResult {
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  DeviceFile file;  // open when the status is a success
};

// What the I/O manager does as a thread ends: every request the thread sent
// that is still outstanding is cancelled (IoCancelIrp, so its driver's cancel
// routine runs), and the thread waits up to five minutes for them to end; one
// still not done then is left to its driver (a line in the debug output says
// so) and completes whenever it does. The scheduler calls this in an attached
// or system thread that ends while the kernel runs. A thread that joins an
// ending one whose driver ends the cancel only later, on a timer, waits for it
// in a kernel wait, or virtual time cannot move.
void CancelThreadIo();

// A structure's bytes, for the buffers of control requests.
template <class T>
std::span<const uint8_t> BytesOf(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof(T)};
}
template <class T>
std::span<uint8_t> WritableBytesOf(T& value) {
  return {reinterpret_cast<uint8_t*>(&value), sizeof(T)};
}

}  // namespace emu
