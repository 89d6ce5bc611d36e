// A driver whose every dispatch routine does what the test says, and device
// stacks built from it: enough to watch the I/O manager move requests up and
// down a stack the way a function driver above a bus driver sees them.
#pragma once
#include <functional>
#include <new>
#include <vector>

#include "driver/platform/nt_io.h"
#include "emu/kernel/io_manager.h"
#include "kernel_test.h"

namespace io_test {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;
using Completion = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// The device extension of every test device.
struct TestDevice {
  Handler dispatch;
  PDEVICE_OBJECT lower = nullptr;
};

inline TestDevice& Ext(PDEVICE_OBJECT device) {
  return *static_cast<TestDevice*>(device->DeviceExtension);
}

inline NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  return Ext(device).dispatch(device, irp);
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0,
                         CCHAR boost = IO_NO_INCREMENT) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
  return status;
}

inline NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Ext(device).lower, irp);
}

// Completion routine calling the std::function given as its context.
inline NTSTATUS NTAPI CallCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  return (*static_cast<Completion*>(context))(device, irp);
}

inline void SetCompletion(PIRP irp, Completion* completion, bool onSuccess = true,
                          bool onError = true, bool onCancel = true) {
  IoSetCompletionRoutine(irp, CallCompletion, completion, onSuccess, onError, onCancel);
}

class IoStackTest : public emu_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    driver_ = emu::CreateDriverObject(u"\\Driver\\IoTest");
    for (auto& routine : driver_->MajorFunction) routine = Dispatch;
  }

  void TearDown() override {
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
      PDEVICE_OBJECT device = *it;
      if (Ext(device).lower != nullptr) IoDetachDevice(Ext(device).lower);
      Ext(device).~TestDevice();
      IoDeleteDevice(device);
    }
    devices_.clear();
    driver_.reset();
    KernelTest::TearDown();
  }

  // A device on top of `below` (or alone), started, completing everything with
  // STATUS_SUCCESS until the test says otherwise.
  PDEVICE_OBJECT AddDevice(const char16_t* name = nullptr, PDEVICE_OBJECT below = nullptr,
                           ULONG flags = 0) {
    UNICODE_STRING text{};
    std::u16string storage = name != nullptr ? name : u"";
    text.Buffer = storage.data();
    text.Length = text.MaximumLength = static_cast<USHORT>(storage.size() * 2);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver_.get(), sizeof(TestDevice),
                                     name != nullptr ? &text : nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (device == nullptr) return nullptr;
    new (device->DeviceExtension) TestDevice{};
    Ext(device).dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
    if (below != nullptr) Ext(device).lower = IoAttachDeviceToDeviceStack(device, below);
    device->Flags |= flags;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(device);
    return device;
  }

  // The test's devices are gone with the kernel (after ShutdownNow).
  void ForgetDevices() { devices_.clear(); }

  // An IRP sent the way a driver sends its own: the caller's completion routine
  // in the first location; the IRP is the caller's to free.
  PIRP NewIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor = 0) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return irp;
  }

  emu::DriverObjectPtr driver_;
  std::vector<PDEVICE_OBJECT> devices_;
};

}  // namespace io_test
