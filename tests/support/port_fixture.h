// A port device built by hand, for tests of the driver's core: a driver object,
// a device object whose extension is a PORT_RECORD initialised as device
// creation and a successful start leave it (with its USB link record), and
// requests that a test sends to it and watches complete.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/kernel/io_manager.h"
#include "emu/kernel/scheduler.h"
#include "kernel_test.h"
#include "port_record.h"

namespace emu_test {

class PortTest : public KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  PDRIVER_OBJECT driver() const { return driver_.get(); }
  PDEVICE_OBJECT device() const { return device_; }
  PPORT_RECORD port() const { return port_; }

  // Interlocked reads of the record's counters, safe while other threads run.
  LONG PendingRequests() const;
  LONG OutstandingDpcs() const;

 private:
  emu::DriverObjectPtr driver_;
  PDEVICE_OBJECT device_ = nullptr;
  PPORT_RECORD port_ = nullptr;
};

// Fills a PORT_RECORD as creation and start do: zeroed, counts at one, empty
// queues, mutexes and drain events, then locks, timers, DPCs (routines that
// only finish, until a test gives them its own) and the serial defaults.
void InitializePortRecord(PDEVICE_OBJECT device);

// One request sent to a device the way a caller above it would: the IRP comes
// from IoAllocateIrp, a completion routine records every completion and keeps
// the IRP, which lives until the object goes.
class PortRequest {
 public:
  PortRequest(PDEVICE_OBJECT device, UCHAR majorFunction);
  ~PortRequest();
  PortRequest(const PortRequest&) = delete;
  PortRequest& operator=(const PortRequest&) = delete;

  static std::unique_ptr<PortRequest> Write(PDEVICE_OBJECT device, ULONG length);
  static std::unique_ptr<PortRequest> Read(PDEVICE_OBJECT device, ULONG length);
  // Buffered control request with a system buffer of the larger length.
  static std::unique_ptr<PortRequest> Control(PDEVICE_OBJECT device, ULONG ioControlCode,
                                              ULONG inputLength = 0, ULONG outputLength = 0);
  // Any other major function, no parameters.
  static std::unique_ptr<PortRequest> Major(PDEVICE_OBJECT device, UCHAR majorFunction);

  // The stack location the port's dispatch routine sees.
  PIO_STACK_LOCATION Stack() const { return stack_; }
  PIRP irp() const { return irp_; }

  // IoCallDriver; the returned status is kept.
  NTSTATUS Send();
  NTSTATUS sent() const { return sent_; }
  BOOLEAN Cancel() { return IoCancelIrp(irp_); }

  int completions() const { return completions_.load(); }
  bool completed() const { return completions() > 0; }
  NTSTATUS status() const { return status_.load(); }
  ULONG_PTR information() const { return information_.load(); }

 private:
  static NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  PDEVICE_OBJECT device_;
  PIRP irp_;
  PIO_STACK_LOCATION stack_;
  std::vector<UCHAR> buffer_;
  NTSTATUS sent_ = STATUS_SUCCESS;
  std::atomic<int> completions_{0};
  std::atomic<NTSTATUS> status_{STATUS_SUCCESS};
  std::atomic<ULONG_PTR> information_{0};
};

}  // namespace emu_test
