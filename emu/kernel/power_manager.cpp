// PoRequestPowerIrp and PoSetPowerState, the power request log, and system
// transitions. PoCallDriver and PoStartNextPowerIrp live with the I/O manager,
// which counts the PoStartNextPowerIrp calls of each request.
#include "emu/kernel/power_manager.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "emu/kernel/io_internal.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

// Power requests of one kind (system, device, wait-wake) go to a stack one at
// a time: the next waits until a driver has called PoStartNextPowerIrp for the
// one before it (or that one has completed, which the verifier reports when no
// driver called it). Set by Dispatch, released by StartNext and Finish; under
// g_mutex.
using GateKey = std::pair<const DEVICE_OBJECT*, int>;
struct Gate {
  PIRP active = nullptr;
  std::deque<std::pair<PIRP, PDEVICE_OBJECT>> waiting;  // with the device each goes to
};

struct PowerState {
  uint64_t boot = 0;
  std::map<GateKey, Gate> gates;
  std::map<const IRP*, GateKey> gated;  // the active request of each gate
  std::vector<PowerRequestRecord> log;
  std::vector<PowerStateReport> reports;
  std::map<std::pair<const DEVICE_OBJECT*, int>, POWER_STATE> current;
  size_t outstanding = 0;
  SYSTEM_POWER_STATE system = PowerSystemWorking;
};

std::mutex g_mutex;
PowerState g_state;

// The state belongs to one kernel session: a new boot starts it afresh.
PowerState& State() {
  uint64_t boot = io_internal::BootGeneration();
  if (g_state.boot != boot) {
    g_state = PowerState{};
    g_state.boot = boot;
  }
  return g_state;
}

struct Requester {
  PDEVICE_OBJECT target = nullptr;
  UCHAR minor = 0;
  POWER_STATE_TYPE type = SystemPowerState;
  POWER_STATE state{};
  PREQUEST_POWER_COMPLETE callback = nullptr;
  PVOID context = nullptr;
  bool askedByDriver = false;
  PKEVENT done = nullptr;       // signalled after the callback, if any
  NTSTATUS* status = nullptr;   // where a waiting sender wants the status
};

int KindOf(UCHAR minor, POWER_STATE_TYPE type) {
  return minor == IRP_MN_WAIT_WAKE ? 2 : int(type);
}

// Sends the oldest waiting request of every free gate. Power requests reach
// a stack at PASSIVE_LEVEL: when a gate is freed above it, the next request
// goes at the next call made at PASSIVE_LEVEL.
void Pump() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  for (;;) {
    PIRP next = nullptr;
    PDEVICE_OBJECT top = nullptr;
    {
      std::lock_guard lock(g_mutex);
      PowerState& s = State();
      for (auto& [key, gate] : s.gates) {
        if (gate.active != nullptr || gate.waiting.empty()) continue;
        std::tie(next, top) = gate.waiting.front();
        gate.waiting.pop_front();
        gate.active = next;
        s.gated[next] = key;
        break;
      }
    }
    if (next == nullptr) return;
    PoCallDriver(top, next);
  }
}

// Sends the request now, or queues it behind the one of its kind in progress.
void Dispatch(const Requester& who, PDEVICE_OBJECT top, PIRP irp) {
  {
    std::lock_guard lock(g_mutex);
    PowerState& s = State();
    GateKey key{who.target, KindOf(who.minor, who.type)};
    Gate& gate = s.gates[key];
    if (gate.active != nullptr) {
      gate.waiting.emplace_back(irp, top);
      return;
    }
    gate.active = irp;
    s.gated[irp] = key;
  }
  PoCallDriver(top, irp);
  Pump();
}

// The request no longer holds its gate: the next one waiting may go.
void Release(const IRP* irp) {
  {
    std::lock_guard lock(g_mutex);
    PowerState& s = State();
    auto it = s.gated.find(irp);
    if (it == s.gated.end()) return;
    s.gates[it->second].active = nullptr;
    s.gated.erase(it);
  }
  Pump();
}

void Finish(const Requester& who, PIRP irp) {
  int calls = StartNextPowerIrpCalls(irp);
  if (calls < 1) {
    VerifierViolation("power-start-next-missing",
                      "a power request (minor " + std::to_string(who.minor) +
                          ") completed without any driver calling PoStartNextPowerIrp");
  }
  {
    std::lock_guard lock(g_mutex);
    PowerState& s = State();
    s.log.push_back({who.target, who.minor, who.type, who.state, irp->IoStatus.Status, calls,
                     who.askedByDriver});
    if (s.outstanding > 0) --s.outstanding;
  }
  if (who.minor == IRP_MN_SET_POWER && who.type == SystemPowerState &&
      !NT_SUCCESS(irp->IoStatus.Status)) {
    VerifierViolation("power-system-set-failed",
                      "a system set-power request (S" + std::to_string(int(who.state.SystemState) - 1) +
                          ") completed with status " + std::to_string(irp->IoStatus.Status) +
                          ": drivers may not fail it");
  }
  Release(irp);
  if (who.callback != nullptr) {
    who.callback(who.target, who.minor, who.state, who.context, &irp->IoStatus);
  }
  if (who.status != nullptr) *who.status = irp->IoStatus.Status;
  PKEVENT done = who.done;
  IoFreeIrp(irp);
  if (done != nullptr) KeSetEvent(done, IO_NO_INCREMENT, FALSE);
}

// Builds the request for the top of the stack; the finisher takes it back.
void Prepare(PIRP irp, const Requester& who) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = who.minor;
  if (who.minor == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = who.state.SystemState;
  } else {
    next->Parameters.Power.Type = who.type;
    next->Parameters.Power.State = who.state;
    next->Parameters.Power.ShutdownType = PowerActionNone;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  io_internal::SetFinisher(irp, [who](PIRP finished) { Finish(who, finished); });
  std::lock_guard lock(g_mutex);
  ++State().outstanding;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT physicalDeviceObject) {
  return IoGetAttachedDevice(physicalDeviceObject);
}

}  // namespace

void PowerStartNextCalled(const IRP* irp) { Release(irp); }

std::vector<PowerRequestRecord> PowerRequestLog() {
  std::lock_guard lock(g_mutex);
  return State().log;
}

std::vector<PowerRequestRecord> TakePowerRequestLog() {
  std::lock_guard lock(g_mutex);
  return std::exchange(State().log, {});
}

size_t OutstandingPowerRequests() {
  std::lock_guard lock(g_mutex);
  return State().outstanding;
}

std::vector<PowerStateReport> PowerStateReports() {
  std::lock_guard lock(g_mutex);
  return State().reports;
}

std::optional<POWER_STATE> ReportedPowerState(const DEVICE_OBJECT* device, POWER_STATE_TYPE type) {
  std::lock_guard lock(g_mutex);
  auto& current = State().current;
  auto it = current.find({device, int(type)});
  if (it == current.end()) return std::nullopt;
  return it->second;
}

NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                          POWER_STATE_TYPE type, POWER_STATE state) {
  PDEVICE_OBJECT top = TopOfStack(physicalDeviceObject);
  PIRP irp = io_internal::AllocateRequestIrp(top->StackSize);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto done = std::make_unique<KEVENT>();
  KeInitializeEvent(done.get(), NotificationEvent, FALSE);
  NTSTATUS status = STATUS_PENDING;
  Requester who;
  who.target = physicalDeviceObject;
  who.minor = minorFunction;
  who.type = type;
  who.state = state;
  who.done = done.get();
  who.status = &status;
  Prepare(irp, who);
  Dispatch(who, top, irp);
  KeWaitForSingleObject(done.get(), Executive, KernelMode, FALSE, nullptr);
  return status;
}

NTSTATUS SetSystemPower(std::span<const PDEVICE_OBJECT> physicalDeviceObjects,
                        SYSTEM_POWER_STATE state) {
  POWER_STATE s;
  s.SystemState = state;
  if (state != PowerSystemWorking) {
    for (PDEVICE_OBJECT pdo : physicalDeviceObjects) {
      NTSTATUS status = SendPowerRequest(pdo, IRP_MN_QUERY_POWER, SystemPowerState, s);
      WaitForIdle();
      if (NT_SUCCESS(status)) continue;
      // A refused query: every device, those that agreed too, is told again
      // that the system stays in the working state.
      POWER_STATE working;
      working.SystemState = PowerSystemWorking;
      for (PDEVICE_OBJECT each : physicalDeviceObjects) {
        SendPowerRequest(each, IRP_MN_SET_POWER, SystemPowerState, working);
        WaitForIdle();
      }
      return status;
    }
  }
  for (PDEVICE_OBJECT pdo : physicalDeviceObjects) {
    SendPowerRequest(pdo, IRP_MN_SET_POWER, SystemPowerState, s);
    WaitForIdle();
  }
  std::lock_guard lock(g_mutex);
  State().system = state;
  return STATUS_SUCCESS;
}

SYSTEM_POWER_STATE CurrentSystemPowerState() {
  std::lock_guard lock(g_mutex);
  return State().system;
}

}  // namespace emu

EXTERN_C NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction,
                                          PVOID Context, PIRP* Irp) {
  emu::io_internal::CheckIrql("PoRequestPowerIrp", DISPATCH_LEVEL);
  if (Irp != nullptr) *Irp = nullptr;
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER_1;
  PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  emu::Requester who;
  who.target = DeviceObject;
  who.minor = MinorFunction;
  who.type = DevicePowerState;
  who.state = PowerState;
  who.callback = CompletionFunction;
  who.context = Context;
  who.askedByDriver = true;
  emu::Prepare(irp, who);
  // The requester may cancel the request as soon as it is on its way, so it
  // learns the request before the stack sees it.
  if (Irp != nullptr) *Irp = irp;
  emu::Dispatch(who, top, irp);
  return STATUS_PENDING;
}

EXTERN_C POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                           POWER_STATE State) {
  std::lock_guard lock(emu::g_mutex);
  emu::PowerState& s = emu::State();
  s.reports.push_back({DeviceObject, Type, State});
  POWER_STATE previous{};
  auto key = std::make_pair(static_cast<const DEVICE_OBJECT*>(DeviceObject), int(Type));
  if (auto it = s.current.find(key); it != s.current.end()) previous = it->second;
  s.current[key] = State;
  return previous;
}
