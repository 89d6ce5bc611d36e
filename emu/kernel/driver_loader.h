// The loader of a kernel-mode driver: it makes the driver object, gives the
// driver its service key (creating the key when the machine has none yet),
// calls the driver's entry point, and at unload calls the unload routine and
// checks that the driver left nothing behind.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "emu/kernel/io_manager.h"

namespace emu {

using DriverEntryRoutine = NTSTATUS(NTAPI*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// \Registry\Machine\System\CurrentControlSet\Services\<service>
std::u16string ServiceKeyPathOf(std::u16string_view service);

class LoadedDriver {
 public:
  // Loads the driver of that service: the object \Driver\<service>, the
  // registry path of its service key, its entry point at PASSIVE_LEVEL. The
  // entry's status is kept; a driver whose entry failed is not loaded
  // (Object() is then null) and is never unloaded.
  // poolTag is the tag the driver allocates with, for the leak check at unload.
  LoadedDriver(std::u16string_view service, DriverEntryRoutine entry, uint32_t poolTag);
  ~LoadedDriver();  // unloads the driver if it is still loaded
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  NTSTATUS EntryStatus() const { return entryStatus_; }
  bool Loaded() const { return object_ != nullptr; }
  PDRIVER_OBJECT Object() const { return object_.get(); }
  const std::u16string& ServiceKey() const { return serviceKey_; }

  // Calls the unload routine, then reports, each as a verifier report, what
  // the driver left: devices ("driver-unload-left-device", checked before the
  // routine runs, as the system never unloads a driver with devices), pool
  // of its tag ("driver-unload-left-pool"), symbolic links to devices that no
  // longer exist ("driver-unload-left-link"), enabled device interfaces
  // ("driver-unload-left-interface"), system threads still running that it
  // started ("driver-unload-left-thread") and requests it still holds
  // ("driver-unload-left-irp").
  void Unload();

 private:
  std::u16string service_;
  std::u16string serviceKey_;
  uint32_t poolTag_;
  DriverObjectPtr object_;
  NTSTATUS entryStatus_ = STATUS_SUCCESS;
  size_t threadsAtLoad_ = 0;
  size_t irpsAtLoad_ = 0;
};

}  // namespace emu
