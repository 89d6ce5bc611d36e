// Power requests of the port device: power changes refused while the port is
// open, system states turned into device states while the driver owns the
// power policy, the notification read stopped at low power and posted again
// at D0, and the device's remote wake-up armed through a wait-wake request.
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

namespace {

NTSTATUS PassDown(PPORT_RECORD Port, PIRP Irp) {
  PoStartNextPowerIrp(Irp);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  return PoCallLowerAndRelease(Port, Port->LowerDeviceObject, Irp);
}

NTSTATUS Refuse(PPORT_RECORD Port, PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  PoStartNextPowerIrp(Irp);
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ReleaseRequest(Port);
  return Status;
}

BOOLEAN PortHasOpens(PPORT_RECORD Port) {
  return (BOOLEAN)(InterlockedCompareExchange(&Port->OpenCount, 0, 0) != 0);
}

NTSTATUS WaitWake(PPORT_RECORD Port, PIRP Irp) {
  if (!Port->RemoteWakeSupported) {
    return Refuse(Port, Irp, STATUS_NOT_SUPPORTED);
  }
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoMarkIrpPending(Irp);
  IoSetCompletionRoutine(Irp, WaitWakePassedDone, Port, TRUE, TRUE, TRUE);
  PoStartNextPowerIrp(Irp);
  PoCallLowerAndRelease(Port, Port->LowerDeviceObject, Irp);
  return STATUS_PENDING;
}

NTSTATUS SetDevicePower(PDEVICE_OBJECT DeviceObject, PPORT_RECORD Port, PIRP Irp,
                        DEVICE_POWER_STATE State) {
  switch (State) {
    case PowerDeviceD0:
      // The notification read can go again only once the lower stack is up.
      IoCopyCurrentIrpStackLocationToNext(Irp);
      IoSetCompletionRoutine(Irp, DevicePowerUpDone, Port, TRUE, TRUE, TRUE);
      PoStartNextPowerIrp(Irp);
      return PoCallLowerAndRelease(Port, Port->LowerDeviceObject, Irp);
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3: {
      if (Port->UsbLink != NULL && Port->UsbLink->InterruptPipe.PipeHandle != NULL) {
        AbortPipe(Port, &Port->UsbLink->InterruptPipe);
      }
      POWER_STATE state;
      state.DeviceState = State;
      PoSetPowerState(DeviceObject, DevicePowerState, state);
      Port->DevicePowerState = State;
      return PassDown(Port, Irp);
    }
    default:
      return PassDown(Port, Irp);
  }
}

NTSTATUS SetSystemPower(PDEVICE_OBJECT DeviceObject, PPORT_RECORD Port, PIRP Irp,
                        SYSTEM_POWER_STATE State) {
  if (Port->OwnsPowerPolicy != 1) {
    return PassDown(Port, Irp);
  }
  POWER_STATE device;
  if (State == PowerSystemUnspecified) {
    device.DeviceState = PowerDeviceUnspecified;
  } else if (State == PowerSystemWorking) {
    device.DeviceState = PowerDeviceD0;
    if (Port->RemoteWakeSupported) {
      CancelWaitWake(Port);
    }
  } else if (State >= PowerSystemSleeping1 && State <= PowerSystemShutdown) {
    device.DeviceState = Port->DeviceStateMap[State];
  } else {
    return PassDown(Port, Irp);
  }
  POWER_STATE system;
  system.SystemState = State;
  PoSetPowerState(DeviceObject, SystemPowerState, system);
  PoRequestPowerIrp(Port->PhysicalDeviceObject, IRP_MN_SET_POWER, device, NULL, NULL, NULL);
  return PassDown(Port, Irp);
}

NTSTATUS SetPower(PDEVICE_OBJECT DeviceObject, PPORT_RECORD Port, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  // A system set-power is never failed (the system is told the state it is
  // in, and the working state again after a refused sleep); the device
  // request it leads to is the one an open port refuses.
  if (PortHasOpens(Port) && stack->Parameters.Power.Type != SystemPowerState) {
    return Refuse(Port, Irp, STATUS_UNSUCCESSFUL);
  }
  if (stack->Parameters.Power.Type == DevicePowerState) {
    return SetDevicePower(DeviceObject, Port, Irp, stack->Parameters.Power.State.DeviceState);
  }
  if (stack->Parameters.Power.Type == SystemPowerState) {
    return SetSystemPower(DeviceObject, Port, Irp, stack->Parameters.Power.State.SystemState);
  }
  return PassDown(Port, Irp);
}

VOID ReadWakeOnRing(PPORT_RECORD Port) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Port->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE,
                                          STANDARD_RIGHTS_READ, &key))) {
    return;
  }
  // Missing, or not a four-byte REG_DWORD: no wake on ring.
  ULONG value = 0;
  if (!NT_SUCCESS(QueryDwordValue(key, WIDE("WakeOnRing"), &value))) {
    value = 0;
  }
  Port->WakeOnRing = value;
  ZwClose(key);
}

NTSTATUS QueryPower(PPORT_RECORD Port, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  BOOLEAN deviceQuery = (BOOLEAN)(stack->Parameters.Power.Type == DevicePowerState);
  if ((Port->WakeRequested || Port->RemoteWakeSupported) && deviceQuery &&
      stack->Parameters.Power.State.DeviceState > Port->DeviceWake) {
    return Refuse(Port, Irp, STATUS_INVALID_DEVICE_STATE);
  }
  if (PortHasOpens(Port)) {
    return Refuse(Port, Irp, STATUS_UNSUCCESSFUL);
  }
  Irp->IoStatus.Status = STATUS_SUCCESS;
  if (Port->RemoteWakeSupported) {
    ReadWakeOnRing(Port);
    if (Port->WakeOnRing != 0) {
      // A wait-wake names the deepest system state the device may wake the
      // system from: the queried one, or for a device query the one the
      // capabilities gave.
      POWER_STATE wake;
      wake.SystemState = deviceQuery ? Port->SystemWake : stack->Parameters.Power.State.SystemState;
      ArmWaitWake(Port, wake);
    }
  }
  return PassDown(Port, Irp);
}

}  // namespace

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status = AdmitRequest(Irp, port);
  if (status == STATUS_PENDING) {
    return STATUS_PENDING;
  }
  if (status != STATUS_SUCCESS) {
    PoStartNextPowerIrp(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return status;
  }
  switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return WaitWake(port, Irp);
    case IRP_MN_SET_POWER:
      return SetPower(DeviceObject, port, Irp);
    case IRP_MN_QUERY_POWER:
      return QueryPower(port, Irp);
    default:
      return PassDown(port, Irp);
  }
}

NTSTATUS PoCallLowerAndRelease(PPORT_RECORD Port, PDEVICE_OBJECT Lower, PIRP Irp) {
  NTSTATUS status = PoCallDriver(Lower, Irp);
  ReleaseRequest(Port);
  return status;
}

NTSTATUS ArmWaitWake(PPORT_RECORD Port, POWER_STATE State) {
  if (InterlockedExchange(&Port->WaitWakePending, 1) == 1) {
    return STATUS_DEVICE_BUSY;
  }
  InterlockedExchange(&Port->WaitWakeCancelSync, 0);
  NTSTATUS status = PoRequestPowerIrp(Port->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, State,
                                      WaitWakeDone, Port, &Port->WaitWakeIrp);
  if (!NT_SUCCESS(status)) {
    InterlockedExchange(&Port->WaitWakePending, 0);
  }
  return status;
}

NTSTATUS NTAPI WaitWakePassedDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PPORT_RECORD port = (PPORT_RECORD)Context;
  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  // Whoever takes the request pointer owns the request: here, completion goes on.
  if (InterlockedExchangePointer((PVOID volatile*)&port->WaitWakeIrp, NULL) != NULL) {
    return STATUS_SUCCESS;
  }
  // The canceller took it. If it has already finished with it, completion
  // goes on; otherwise the canceller completes it once it is done.
  if (InterlockedExchange(&port->WaitWakeCancelSync, 1) == 1) {
    return STATUS_CANCELLED;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID CancelWaitWake(PPORT_RECORD Port) {
  PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile*)&Port->WaitWakeIrp, NULL);
  if (irp == NULL) {
    return;
  }
  IoCancelIrp(irp);
  if (InterlockedExchange(&Port->WaitWakeCancelSync, 1) == 0) {
    return;
  }
  // The completion routine stopped the completion for us to finish it.
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID NTAPI WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                  PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  PPORT_RECORD port = (PPORT_RECORD)Context;
  InterlockedExchange(&port->WaitWakePending, 0);
  if (!NT_SUCCESS(IoStatus->Status) || port->DevicePowerState == PowerDeviceD0) {
    return;
  }
  // The wake brings the device back to D0; the request counts as inside the
  // driver until that power-up has completed.
  InterlockedIncrement(&port->PendingRequests);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  NTSTATUS status = PoRequestPowerIrp(port->PhysicalDeviceObject, IRP_MN_SET_POWER, d0,
                                      WakePowerUpDone, port, NULL);
  if (!NT_SUCCESS(status)) {
    ReleaseRequest(port);
  }
}

VOID NTAPI WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                     PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  ReleaseRequest((PPORT_RECORD)Context);
}

NTSTATUS NTAPI DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PPORT_RECORD port = (PPORT_RECORD)Context;
  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  // Only a device coming back from low power has no notification read: in
  // D0 the one posted at the start (or the last power-up) still runs.
  BOOLEAN fromLowPower = (BOOLEAN)(port->DevicePowerState != PowerDeviceD0);
  port->DevicePowerState = PowerDeviceD0;
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  PoSetPowerState(DeviceObject, DevicePowerState, d0);
  if (fromLowPower && port->UsbLink != NULL && port->UsbLink->InterruptPipe.PipeHandle != NULL) {
    StartNotificationRead(port);
  }
  // The device counts as powered whatever the lower driver reported.
  Irp->IoStatus.Status = STATUS_SUCCESS;
  return STATUS_SUCCESS;
}
