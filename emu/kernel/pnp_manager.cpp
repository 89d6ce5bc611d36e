/*
 * Takes a device stack through arrival, start, stop and removal by sending it PnP requests one
 * after another. SendPnpRequest is the single path to the drivers: it blocks until the IRP is
 * back, so each sequence can decide its next request from the last answer. DeviceArrived ties a
 * device tree node to its physical device object, and the removal paths untie it after the remove
 * request. A surprise removal with files still open is parked in a mutex-guarded list, which
 * FinishHeldRemovals drains.
 */
#include "emu/kernel/pnp_manager.h"

#include <memory>
#include <mutex>
#include <vector>

#include "emu/kernel/io_internal.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

// Shared by the sender, which owns it, and the finisher, which fills it through a raw pointer. It
// must stay alive until the event is signalled.
struct Waiter {
  KEVENT done;
  PnpAnswer answer;
};

// IoGetAttachedDevice gives back the device itself when nothing is attached above it, so a
// different result means some driver has joined the stack.
bool IsInStack(PDEVICE_OBJECT physicalDeviceObject) {
  return IoGetAttachedDevice(physicalDeviceObject) != physicalDeviceObject;
}

}  // namespace

PnpAnswer SendPnpRequest(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                         const PnpSetup& setup) {
  // The top is looked up anew for each request, so drivers attached since the last one are reached
  // and the IRP gets enough stack locations for them.
  PDEVICE_OBJECT top = IoGetAttachedDevice(physicalDeviceObject);
  PIRP irp = io_internal::AllocateRequestIrp(top->StackSize);
  if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  auto waiter = std::make_unique<Waiter>();
  KeInitializeEvent(&waiter->done, NotificationEvent, FALSE);

  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minorFunction;
  if (setup) setup(next);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  Waiter* w = waiter.get();
  // Installed before the IRP is sent, because a driver may complete it before IofCallDriver
  // returns. The answer is copied out before the IRP is freed, and the event is set last, since
  // the woken sender destroys the waiter.
  io_internal::SetFinisher(irp, [w](PIRP finished) {
    w->answer = {finished->IoStatus.Status, finished->IoStatus.Information};
    IoFreeIrp(finished);
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
  });
  IofCallDriver(top, irp);
  // A notification event stays signalled, so this returns at once if the request has already
  // completed. The answer comes from the finisher, not from IofCallDriver's return value.
  KeWaitForSingleObject(&waiter->done, Executive, KernelMode, FALSE, nullptr);
  return waiter->answer;
}

namespace {

// The capabilities as the stack answers the query now.
PnpAnswer QueryCapabilities(PDEVICE_OBJECT physicalDeviceObject, DEVICE_CAPABILITIES* out) {
  auto caps = std::make_unique<DEVICE_CAPABILITIES>();
  *caps = DEVICE_CAPABILITIES{};
  caps->Size = sizeof(DEVICE_CAPABILITIES);
  caps->Version = 1;
  // A field that no driver writes comes back with the value set here.
  caps->Address = 0xFFFFFFFFu;
  caps->UINumber = 0xFFFFFFFFu;
  DEVICE_CAPABILITIES* c = caps.get();
  PnpAnswer answer = SendPnpRequest(physicalDeviceObject, IRP_MN_QUERY_CAPABILITIES,
                                    [c](PIO_STACK_LOCATION stack) {
                                      stack->Parameters.DeviceCapabilities.Capabilities = c;
                                    });
  // Copied whatever the status, so a failed query also overwrites the caller's structure.
  if (out != nullptr) *out = *caps;
  return answer;
}

// Does nothing when no node is tied to the device object.
void Untie(PDEVICE_OBJECT physicalDeviceObject) {
  if (auto node = FindByPhysicalDeviceObject(physicalDeviceObject)) {
    SetPhysicalDeviceObject(node->devInst, nullptr);
  }
}

}  // namespace

NTSTATUS StartDevice(PDEVICE_OBJECT physicalDeviceObject, DEVICE_CAPABILITIES* capabilities) {
  // The bus's requirements come back filtered; a USB device asks for none.
  PnpAnswer filtered = SendPnpRequest(physicalDeviceObject, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                      [](PIO_STACK_LOCATION stack) {
                                        stack->Parameters.FilterResourceRequirements
                                            .IoResourceRequirementList = nullptr;
                                      });
  (void)filtered;

  PnpAnswer answer = QueryCapabilities(physicalDeviceObject, capabilities);
  // No start has been sent yet, so this failure sends no removal and leaves the node tied.
  if (!NT_SUCCESS(answer.status)) return answer.status;

  NTSTATUS status = SendPnpRequest(physicalDeviceObject, IRP_MN_START_DEVICE).status;
  WaitForIdle();
  // A start no driver answers keeps STATUS_NOT_SUPPORTED, which NT_SUCCESS rejects, so it ends
  // here too.
  if (!NT_SUCCESS(status)) {
    // A device whose start failed is removed; it is never started again
    // without a new AddDevice.
    SendPnpRequest(physicalDeviceObject, IRP_MN_REMOVE_DEVICE);
    WaitForIdle();
    Untie(physicalDeviceObject);
    return status;
  }
  // Once started, the stack is asked again: now the function driver answers too.
  QueryCapabilities(physicalDeviceObject, capabilities);
  WaitForIdle();
  return status;
}

// The outcome's start field keeps its STATUS_SUCCESS default on every path that returns before
// StartDevice, so it means something only once addDevice has been checked and a start was asked
// for.
ArrivalOutcome DeviceArrived(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject,
                             const ArrivalOptions& options) {
  ArrivalOutcome outcome;
  bool firstArrival = false;
  if (auto known = FindByInstanceId(options.node.instanceId)) {
    outcome.node = known->devInst;
    SetPresent(outcome.node, true);
  } else {
    outcome.node = CreateDeviceNode(options.node);
    firstArrival = true;
  }
  if (outcome.node == kNoDevInst) {
    outcome.addDevice = STATUS_UNSUCCESSFUL;
    return outcome;
  }
  // Tied before setup and AddDevice run, so code called from them can already find the node by its
  // device object.
  SetPhysicalDeviceObject(outcome.node, physicalDeviceObject);
  if (firstArrival && options.install) {
    outcome.installed = options.install(outcome.node);
    if (!outcome.installed) {
      // A device setup could not install gets no driver: no AddDevice, no
      // start. Its node goes with whatever the failed steps left in its keys,
      // so that its next arrival is installed afresh.
      RemoveDeviceNode(outcome.node);
      outcome.node = kNoDevInst;
      outcome.addDevice = STATUS_UNSUCCESSFUL;
      return outcome;
    }
  }

  PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
  if (addDevice == nullptr) {
    VerifierViolation("pnp-no-add-device", "the function driver has no AddDevice routine");
    outcome.addDevice = STATUS_UNSUCCESSFUL;
    return outcome;
  }
  outcome.addDevice = addDevice(driver, physicalDeviceObject);
  if (!NT_SUCCESS(outcome.addDevice) || !options.start) return outcome;
  if (!IsInStack(physicalDeviceObject)) {
    VerifierViolation("pnp-add-device-no-attach",
                      "AddDevice succeeded without attaching a device to the stack");
    return outcome;
  }
  outcome.start = StartDevice(physicalDeviceObject, &outcome.capabilities);
  return outcome;
}

NTSTATUS StopDevice(PDEVICE_OBJECT physicalDeviceObject) {
  NTSTATUS status = SendPnpRequest(physicalDeviceObject, IRP_MN_QUERY_STOP_DEVICE).status;
  // Silence counts as refusal: an unanswered query is still STATUS_NOT_SUPPORTED. The cancel goes
  // to the whole stack, so drivers that had agreed hear of it too.
  if (!NT_SUCCESS(status)) {
    SendPnpRequest(physicalDeviceObject, IRP_MN_CANCEL_STOP_DEVICE);
    WaitForIdle();
    return status;
  }
  status = SendPnpRequest(physicalDeviceObject, IRP_MN_STOP_DEVICE).status;
  WaitForIdle();
  return status;
}

// If the restart fails, StartDevice removes and unties the device, so it does not remain merely
// stopped.
NTSTATUS StopAndRestart(PDEVICE_OBJECT physicalDeviceObject) {
  NTSTATUS status = StopDevice(physicalDeviceObject);
  if (!NT_SUCCESS(status)) return status;
  return StartDevice(physicalDeviceObject);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT physicalDeviceObject) {
  NTSTATUS status = SendPnpRequest(physicalDeviceObject, IRP_MN_QUERY_REMOVE_DEVICE).status;
  if (!NT_SUCCESS(status)) {
    SendPnpRequest(physicalDeviceObject, IRP_MN_CANCEL_REMOVE_DEVICE);
    WaitForIdle();
    return status;
  }
  status = SendPnpRequest(physicalDeviceObject, IRP_MN_REMOVE_DEVICE).status;
  WaitForIdle();
  // Untied whatever status the remove request returned.
  Untie(physicalDeviceObject);
  return status;
}

namespace {

// Removals held back after a surprise removal until the last handle to the
// device has closed, with the boot they belong to.
struct HeldRemoval {
  PDEVICE_OBJECT physicalDeviceObject;
  // Compared before the pointer beside it is used, as that pointer has meaning only within its own
  // boot.
  uint64_t boot;
};
std::mutex g_heldMutex;
std::vector<HeldRemoval> g_heldRemovals;

// Files open on any device of the stack above the physical device object.
bool StackHasOpenFiles(PDEVICE_OBJECT physicalDeviceObject) {
  for (PDEVICE_OBJECT device = physicalDeviceObject; device != nullptr;
       device = device->AttachedDevice) {
    // Exchanging 0 for 0 is an atomic read: a count of 2 returns 2 and stays 2.
    if (InterlockedCompareExchange(&device->ReferenceCount, 0, 0) > 0) return true;
  }
  return false;
}

NTSTATUS FinishRemoval(PDEVICE_OBJECT physicalDeviceObject) {
  NTSTATUS status = SendPnpRequest(physicalDeviceObject, IRP_MN_REMOVE_DEVICE).status;
  WaitForIdle();
  Untie(physicalDeviceObject);
  return status;
}

}  // namespace

NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT physicalDeviceObject) {
  // The lookup needs the tie, so the node is marked absent before any removal can undo it.
  if (auto node = FindByPhysicalDeviceObject(physicalDeviceObject)) {
    SetPresent(node->devInst, false);
  }
  NTSTATUS status = SendPnpRequest(physicalDeviceObject, IRP_MN_SURPRISE_REMOVAL).status;
  WaitForIdle();
  bool held = false;
  {
    // Check and insertion share one lock: a close falling between them waits in FinishHeldRemovals
    // and then finds the entry.
    std::lock_guard lock(g_heldMutex);
    if (StackHasOpenFiles(physicalDeviceObject)) {
      g_heldRemovals.push_back({physicalDeviceObject, io_internal::BootGeneration()});
      held = true;
    }
  }
  if (held) {
    // The last handle may have closed while the removal was being held.
    FinishHeldRemovals();
    return status;
  }
  return FinishRemoval(physicalDeviceObject);
}

// Takes one ready removal per pass and rescans from the start. Erasing the entry under the lock
// keeps two callers from sending the same removal. The lock is dropped before FinishRemoval, which
// waits on drivers; a file closed meanwhile may call back in here, and the mutex is not recursive.
void FinishHeldRemovals() {
  for (;;) {
    PDEVICE_OBJECT ready = nullptr;
    {
      std::lock_guard lock(g_heldMutex);
      uint64_t boot = io_internal::BootGeneration();
      for (auto it = g_heldRemovals.begin(); it != g_heldRemovals.end();) {
        if (it->boot != boot) {
          it = g_heldRemovals.erase(it);  // a removal of an earlier kernel
        } else if (!StackHasOpenFiles(it->physicalDeviceObject)) {
          ready = it->physicalDeviceObject;
          g_heldRemovals.erase(it);
          break;
        } else {
          ++it;
        }
      }
    }
    if (ready == nullptr) return;
    FinishRemoval(ready);
  }
}

}  // namespace emu
