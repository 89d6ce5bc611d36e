/*
 * Takes one driver from installation to unload in the emulated kernel and checks what it leaves
 * behind. The constructor creates the service key and the driver object, then calls the entry
 * point; Unload calls the driver's unload routine and turns leftovers into verifier reports.
 * Whether object_ is set is the loaded state: a failed entry or a finished unload clears it, so a
 * later Unload or the destructor does nothing. The thread and request counts taken at load are the
 * baseline for the comparison at unload.
 */
#include "emu/kernel/driver_loader.h"

#include <vector>

#include "driver/platform/nt_registry.h"
#include "emu/kernel/device_interfaces.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"

namespace emu {

std::u16string ServiceKeyPathOf(std::u16string_view service) {
  return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(service);
}

LoadedDriver::LoadedDriver(std::u16string_view service, DriverEntryRoutine entry, uint32_t poolTag)
    : service_(service), serviceKey_(ServiceKeyPathOf(service)), poolTag_(poolTag) {
  // The service key exists once the driver is installed.
  std::u16string key = serviceKey_;
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, key.data());

  // Both counts are taken before the entry runs, so what the entry starts is charged to the
  // driver: 2 threads here and 3 at unload give a report of 1.
  threadsAtLoad_ = RunningSystemThreadCount();
  irpsAtLoad_ = LiveIrpCount();
  object_ = CreateDriverObject(u"\\Driver\\" + service_, service_);

  // The path handed to the entry is the loader's own: counted, not terminated
  // in its length, and valid only during the call.
  std::u16string path = serviceKey_;
  UNICODE_STRING registryPath;
  registryPath.Buffer = path.data();
  // Lengths are in bytes: a path of 60 characters gives Length 120 and MaximumLength 122, the
  // extra 2 being the terminator the string keeps behind its data.
  registryPath.Length = static_cast<USHORT>(path.size() * sizeof(char16_t));
  registryPath.MaximumLength = static_cast<USHORT>((path.size() + 1) * sizeof(char16_t));
  entryStatus_ = entry(object_.get(), &registryPath);
  if (!NT_SUCCESS(entryStatus_)) {
    object_.reset();
  }
}

LoadedDriver::~LoadedDriver() {
  if (Loaded()) Unload();
}

void LoadedDriver::Unload() {
  if (!Loaded()) return;
  PDRIVER_OBJECT driver = object_.get();
  WaitForIdle();
  for (PDEVICE_OBJECT device : DeviceObjects()) {
    if (device->DriverObject == driver) {
      VerifierViolation("driver-unload-left-device",
                        "device " + Narrow(DeviceObjectName(device)) + " of " + Narrow(service_) +
                            " still exists at unload");
    }
  }
  if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
  WaitForIdle();

  if (size_t bytes = PoolBytesInUse(poolTag_); bytes != 0) {
    VerifierViolation("driver-unload-left-pool",
                      Narrow(service_) + " left " + std::to_string(bytes) + " bytes in " +
                          std::to_string(PoolBlocksInUse(poolTag_)) + " blocks of tag " +
                          PoolTagText(poolTag_));
  }
  for (const ObjectEntry& entry : ListObjectNames()) {
    if (entry.madeByDriver && !entry.target.empty() &&
        ResolveDeviceName(entry.target).device == nullptr) {
      VerifierViolation("driver-unload-left-link",
                        Narrow(entry.name) + " -> " + Narrow(entry.target) + " outlived its device");
    }
  }
  for (const DeviceInterfaceInfo& info : ListDeviceInterfaces()) {
    if (info.enabled) {
      VerifierViolation("driver-unload-left-interface",
                        Narrow(info.symbolicLinkName) + " is still enabled");
    }
  }
  // A count at or below the baseline gives no report, which also keeps the unsigned subtraction
  // from wrapping.
  if (size_t threads = RunningSystemThreadCount(); threads > threadsAtLoad_) {
    VerifierViolation("driver-unload-left-thread",
                      std::to_string(threads - threadsAtLoad_) + " system threads still run");
  }
  if (size_t irps = LiveIrpCount(); irps > irpsAtLoad_) {
    VerifierViolation("driver-unload-left-irp",
                      std::to_string(irps - irpsAtLoad_) + " requests are still allocated");
  }
  object_.reset();
}

}  // namespace emu
