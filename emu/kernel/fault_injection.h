// Fault injection: make allocations, IRP allocations, thread creations,
// work-item allocations, registry calls, symbolic links, device interfaces and
// the user-mode registry and port database calls fail on purpose: the Nth call
// of a site, every call with a given tag or size, or at random with a seed that
// replays exactly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace emu {

enum class FaultSite : int {
  Pool = 0,
  Irp,
  Thread,
  WorkItem,
  // Every kernel registry routine a driver calls (the Zw key and value
  // routines, IoOpenDeviceRegistryKey; the Rtl routines reach them too):
  // STATUS_INSUFFICIENT_RESOURCES, as when the registry cannot allocate.
  Registry,
  // IoCreateSymbolicLink and IoCreateUnprotectedSymbolicLink.
  SymbolicLink,
  // IoRegisterDeviceInterface, and IoSetDeviceInterfaceState enabling one.
  DeviceInterface,
  // The user-mode registry calls (RegOpenKeyEx, RegCreateKeyEx, RegSetValueEx,
  // RegQueryValueEx, RegDeleteValue) and setup's device keys and registry
  // properties: ERROR_NOT_ENOUGH_MEMORY.
  UserRegistry,
  // ComDBOpen, ComDBClaimNextFreePort and ComDBReleasePort.
  PortDatabase,
  Count
};

struct FaultRule {
  FaultSite site = FaultSite::Pool;
  // Fail the Nth call (1-based) of the site counted from when the rule was set;
  // 0: not by count.
  uint64_t nth = 0;
  // When set, only calls with this pool tag / this size are eligible.
  std::optional<uint32_t> tag;
  std::optional<size_t> size;
  // Fail eligible calls at random with this probability (0: never), from `seed`.
  double probability = 0.0;
  uint64_t seed = 1;
  // With nth == 0 and probability == 0: fail every eligible call.
};

// Replaces the rule of the site (one rule per site); ClearFaults removes all.
void SetFaultRule(const FaultRule& rule);
void ClearFaults();

// Called by every fault site. Counts the call, and says whether it must fail.
bool ShouldInjectFault(FaultSite site, uint32_t tag = 0, size_t size = 0);

// Calls of a site since the kernel booted (or since ClearFaults), and how many failed.
uint64_t FaultSiteCalls(FaultSite site);
uint64_t FaultsInjected(FaultSite site);

}  // namespace emu
