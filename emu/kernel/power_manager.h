// The power manager as the emulation and tests see it: power requests sent to a
// device stack (the ones drivers ask for with PoRequestPowerIrp and the ones a
// system transition sends), the states drivers reported with PoSetPowerState,
// and system transitions S0 -> S1..S5 -> S0 for a set of device stacks.
//
// A power request goes to the top of the stack above the physical device
// object it names. When its completion reaches the top, the power manager
// checks that some driver called PoStartNextPowerIrp for it (a report
// "power-start-next-missing" otherwise), logs it, calls the requester's
// callback and frees the request. Requests of one kind (system, device,
// wait-wake) reach a stack one at a time: the next is held until a driver has
// called PoStartNextPowerIrp for the one before. A system set-power request
// that completes with a failure is reported ("power-system-set-failed").
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "driver/platform/nt_io.h"

namespace emu {

struct PowerRequestRecord {
  const DEVICE_OBJECT* target = nullptr;  // the physical device object named
  UCHAR minorFunction = 0;
  POWER_STATE_TYPE type = SystemPowerState;  // set and query requests
  POWER_STATE state{};
  NTSTATUS status = STATUS_SUCCESS;
  int startNextCalls = 0;  // PoStartNextPowerIrp calls made for it
  bool askedByDriver = false;  // PoRequestPowerIrp, not a system transition
};

// Completed power requests since boot (or the last take), oldest first.
std::vector<PowerRequestRecord> PowerRequestLog();
std::vector<PowerRequestRecord> TakePowerRequestLog();
// Power requests sent and not yet completed.
size_t OutstandingPowerRequests();

struct PowerStateReport {
  const DEVICE_OBJECT* device = nullptr;
  POWER_STATE_TYPE type = SystemPowerState;
  POWER_STATE state{};
};
// PoSetPowerState calls since boot, oldest first.
std::vector<PowerStateReport> PowerStateReports();
// The state a device last reported of that type; nothing before its first report.
std::optional<POWER_STATE> ReportedPowerState(const DEVICE_OBJECT* device, POWER_STATE_TYPE type);

// Sends one set-power or query-power request to the stack of the physical
// device object and waits until it has completed; returns its status.
NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                          POWER_STATE_TYPE type, POWER_STATE state);

// A system transition as the power manager makes it: every stack is asked
// with a query-power for the state; if all agree each gets the set-power.
// Returns the first refusal's status, or STATUS_SUCCESS; after a refusal
// every stack gets the set-power for the working state (S0) instead. Going to PowerSystemWorking sends only the set-power. The
// device requests drivers ask for on the way run to their end before it
// returns.
NTSTATUS SetSystemPower(std::span<const PDEVICE_OBJECT> physicalDeviceObjects,
                        SYSTEM_POWER_STATE state);

// PoStartNextPowerIrp was called for this request the first time: the next
// request of its kind may go. Called by the I/O manager.
void PowerStartNextCalled(const IRP* irp);

// The system state of the last transition that went through (S0 at boot).
SYSTEM_POWER_STATE CurrentSystemPowerState();

}  // namespace emu
