// The I/O manager as the emulation and tests see it: driver objects made the way
// the loader makes them, the log of every request completion, and what the I/O
// manager still holds (IRPs, device objects, stacks).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/nt_io.h"

namespace emu {

// ---- driver objects -------------------------------------------------------
struct DriverObjectDeleter {
  uint64_t boot = 0;  // the kernel session the object belongs to
  void operator()(DRIVER_OBJECT* driver) const;
};
using DriverObjectPtr = std::unique_ptr<DRIVER_OBJECT, DriverObjectDeleter>;

// A driver object as the loader hands it to DriverEntry: every major function
// routed to the routine that fails a request with STATUS_INVALID_DEVICE_REQUEST,
// a driver extension, the object name (e.g. "\Driver\UsbTivOrv") and the
// service key name. It lives until the pointer goes or the kernel shuts down.
DriverObjectPtr CreateDriverObject(std::u16string_view driverName,
                                   std::u16string_view serviceKeyName = {});

// ---- completions ----------------------------------------------------------
// One IofCompleteRequest call, seen from the stack location of the driver that
// made it.
struct CompletionRecord {
  const IRP* irp = nullptr;
  const DEVICE_OBJECT* device = nullptr;  // device of the completing location (null: none)
  UCHAR majorFunction = 0;
  UCHAR minorFunction = 0;
  ULONG ioControlCode = 0;  // device and internal device control only
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  CCHAR priorityBoost = 0;
};

// Completions since boot (or since the last take), oldest first. The log keeps
// the most recent 65536.
std::vector<CompletionRecord> CompletionLog();
std::vector<CompletionRecord> TakeCompletionLog();

// ---- what the I/O manager holds --------------------------------------------
// IRPs allocated by IoAllocateIrp (or built for a request) and not yet freed.
size_t LiveIrpCount();
// Device objects created and not deleted, oldest first.
std::vector<PDEVICE_OBJECT> DeviceObjects();
// The name a device was created with (empty: unnamed or unknown).
std::u16string DeviceObjectName(const DEVICE_OBJECT* device);
// True from IoCreateDevice until IoDeleteDevice.
bool IsDeviceObjectLive(const DEVICE_OBJECT* device);
// The device a device was attached to by IoAttachDeviceToDeviceStack (null: none).
PDEVICE_OBJECT AttachedToDevice(const DEVICE_OBJECT* device);
// IRPs that were dispatched to the device and have not been completed past it.
size_t RequestsInsideDevice(const DEVICE_OBJECT* device);
// PoStartNextPowerIrp calls made for a live IRP.
int StartNextPowerIrpCalls(const IRP* irp);

}  // namespace emu
