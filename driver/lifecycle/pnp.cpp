// Plug and Play requests of the port device: the start with the lower USB
// stack first, the capability and resource answers, requests parked or
// refused around stops and removals, and the teardown at surprise removal and
// removal. Every request ends up at the lower device.
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

namespace {

// DSR and its delta bit: a device without a notification pipe reports DSR on.
const UCHAR MSR_DSR_ON = 0x22;

NTSTATUS PassDown(PPORT_RECORD Port, PIRP Irp) {
  IoCopyCurrentIrpStackLocationToNext(Irp);
  return CallLowerAndRelease(Port, Port->LowerDeviceObject, Irp);
}

NTSTATUS PassDownUnchanged(PPORT_RECORD Port, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return CallLowerAndRelease(Port, Port->LowerDeviceObject, Irp);
}

NTSTATUS Complete(PPORT_RECORD Port, PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ReleaseRequest(Port);
  return Status;
}

// The request goes down and comes back to this driver when the lower stack
// has finished with it.
NTSTATUS ForwardAndWait(PPORT_RECORD Port, PIRP Irp, PKEVENT Event) {
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, SyncCompletion, Event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(Port->LowerDeviceObject, Irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
  }
  return status;
}

VOID AbortInterruptPipe(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (link != NULL && link->InterruptPipe.PipeHandle != NULL) {
    AbortPipe(Port, &link->InterruptPipe);
  }
}

// Takes this request's count and the device's base count, then waits until
// every other request inside the driver has left, the reads of the USB side
// included. A read posted just as the stop aborted its pipe (or an abort that
// could not be sent) would keep the wait from ever ending: while the wait
// goes on, the pipes of the stopped side are aborted again.
// A removal passes its device as Latecomers: a request admitted just before
// the removal shut the port reaches its queue (or the service, which has
// stopped) only after the removal's cancel, and with no timeout nothing else
// would ever end it; so while the wait goes on, what is outstanding is
// cancelled again.
VOID Drain(PPORT_RECORD Port, PDEVICE_OBJECT Latecomers) {
  if (InterlockedExchangeAdd(&Port->PendingRequests, -2) - 2 == 0) {
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = USB_REQUEST_LIMIT;
  while (KeWaitForSingleObject(&Port->PendingDrained, Executive, KernelMode, FALSE, &interval) ==
         STATUS_TIMEOUT) {
    if (Latecomers != NULL) {
      CancelAllRequests(Latecomers);
    }
    PUSB_LINK link = Port->UsbLink;
    if (link == NULL) {
      continue;
    }
    AbortInterruptPipe(Port);
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    BOOLEAN readStands = (BOOLEAN)(link->Stopped && link->ReadActive);
    KeReleaseSpinLock(&Port->PortLock, irql);
    if (readStands && link->BulkInPipe.PipeHandle != NULL) {
      AbortPipe(Port, &link->BulkInPipe);
    }
  }
}

// Stops the USB side whatever state the port was in: the link is freed next,
// and nothing of it may then still be outstanding at the bus or runnable.
// Stopping is idempotent and aborting a pipe with nothing posted is harmless.
VOID StopUsbSide(PPORT_RECORD Port) {
  UsbLinkStop(Port);
  AbortInterruptPipe(Port);
}

// After the drain: what is left of the link's timers and deferred routines.
// A restart timer armed just before the stop, and a transmit poll queued as
// the transmit thread ended, must not run on a freed link. Each one taken
// back here gives its count back; one already running is waited for by
// WaitForPortDpcs.
VOID QuiesceLink(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (link == NULL) {
    return;
  }
  CancelPortTimer(&link->ReadRestartTimer, Port);
  CancelPortTimer(&link->TxTimer, Port);
  PKDPC dpcs[] = {&link->ReadRestartDpc, &link->TxTimerDpc};
  for (ULONG i = 0; i < sizeof(dpcs) / sizeof(dpcs[0]); i++) {
    if (KeRemoveQueueDpc(dpcs[i])) {
      InterlockedDecrement(&Port->OutstandingDpcs);
    }
  }
}

// Last step before the port record and its link are freed: a deferred
// routine of the port that has already left its queue (on another
// processor) cannot be taken back, only waited for. Each gives its count
// back as its very last action. The base count is given up for good; the
// event is cleared first so that a signal left over from a close's wait
// cannot end this one early.
VOID WaitForPortDpcs(PPORT_RECORD Port) {
  KeClearEvent(&Port->DpcsDrained);
  if (InterlockedDecrement(&Port->OutstandingDpcs) != 0) {
    KeWaitForSingleObject(&Port->DpcsDrained, Executive, KernelMode, FALSE, NULL);
  }
}

BOOLEAN PortIsOpen(PPORT_RECORD Port) {
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  BOOLEAN open = (BOOLEAN)(Port->PortOpen != 0);
  KeReleaseSpinLock(&Port->PortLock, irql);
  return open;
}

NTSTATUS QueryStop(PPORT_RECORD Port, PIRP Irp) {
  if (Port->PnpState != PNP_STATE_STARTED) {
    return PassDownUnchanged(Port, Irp);
  }
  ExAcquireFastMutex(&Port->OpenMutex);
  if (PortIsOpen(Port)) {
    ExReleaseFastMutex(&Port->OpenMutex);
    return Complete(Port, Irp, STATUS_DEVICE_BUSY);
  }
  Port->PnpState = PNP_STATE_STOP_PENDING;
  ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_STALL, TRUE);
  ExReleaseFastMutex(&Port->OpenMutex);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(Port, Irp);
}

NTSTATUS CancelStop(PPORT_RECORD Port, PIRP Irp) {
  BOOLEAN wasPending = (BOOLEAN)(Port->PnpState == PNP_STATE_STOP_PENDING);
  if (wasPending) {
    Port->PnpState = PNP_STATE_STARTED;
    ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_STALL, FALSE);
  }
  Irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = PassDown(Port, Irp);
  // The port runs on as before: what was parked while the stop was pending
  // must not wait for a stop that will not come.
  if (wasPending) {
    RedispatchParked(Port);
  }
  return status;
}

NTSTATUS QueryRemove(PPORT_RECORD Port, PIRP Irp) {
  ExAcquireFastMutex(&Port->OpenMutex);
  if (PortIsOpen(Port)) {
    ExReleaseFastMutex(&Port->OpenMutex);
    return Complete(Port, Irp, STATUS_DEVICE_BUSY);
  }
  Port->PnpState = PNP_STATE_REMOVE_PENDING;
  ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_REMOVE, TRUE);
  ExReleaseFastMutex(&Port->OpenMutex);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(Port, Irp);
}

NTSTATUS CancelRemove(PPORT_RECORD Port, PIRP Irp) {
  Port->PnpState = PNP_STATE_STARTED;
  ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_REMOVE, FALSE);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(Port, Irp);
}

NTSTATUS StopDevice(PPORT_RECORD Port, PIRP Irp) {
  if (Port->PnpState == PNP_STATE_STOP_PENDING || Port->PnpState == PNP_STATE_STARTED) {
    AbortInterruptPipe(Port);
  }
  ChangePnpBits(Port, &Port->PnpFlags, PNP_FLAG_STOPPED, TRUE);
  ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_STOPPED, TRUE);
  ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_STALL, FALSE);
  Port->PnpState = PNP_STATE_STOPPED;
  if (Port->RemoteWakeSupported) {
    CancelWaitWake(Port);
  }
  Drain(Port, NULL);
  InterlockedIncrement(&Port->PendingRequests);
  if (Port->PnpFlags & PNP_FLAG_STARTED) {
    CancelPortTimers(Port);
  }
  // The drain took this request's count already.
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Port->LowerDeviceObject, Irp);
}

NTSTATUS SurpriseRemoval(PDEVICE_OBJECT DeviceObject, PPORT_RECORD Port, PIRP Irp) {
  ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_SURPRISE_REMOVED, TRUE);
  // Whatever the state: a notification read left posted by a pending stop
  // would otherwise keep the drain below waiting.
  StopUsbSide(Port);
  CancelAllRequests(DeviceObject);
  if (Port->RemoteWakeSupported) {
    CancelWaitWake(Port);
  }
  Drain(Port, DeviceObject);
  InterlockedIncrement(&Port->PendingRequests);
  ReleasePortResources(DeviceObject);
  // As at a stop, the drain took this request's count: the device keeps its
  // base count, so the removal that follows still waits for requests inside.
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Port->LowerDeviceObject, Irp);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PPORT_RECORD Port, PIRP Irp) {
  UCHAR index = Port->UsbLink->DeviceIndex;
  ChangePnpBits(Port, &Port->IoBlockReasons, IO_BLOCK_REMOVE, TRUE);
  // Whatever the state before (started, stopped, surprise-removed, open or
  // closed): the link is freed below.
  StopUsbSide(Port);
  CancelAllRequests(DeviceObject);
  if (Port->RemoteWakeSupported) {
    CancelWaitWake(Port);
  }
  Drain(Port, DeviceObject);
  QuiesceLink(Port);
  ReleasePortResources(DeviceObject);
  WaitForPortDpcs(Port);
  PDEVICE_OBJECT lower = Port->LowerDeviceObject;
  DeletePortDevice(DeviceObject);

  DeviceCount--;
  if (index == (UCHAR)(NextDeviceIndex - 1)) {
    NextDeviceIndex--;
  }
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IoCopyCurrentIrpStackLocationToNext(Irp);
  return IoCallDriver(lower, Irp);
}

NTSTATUS QueryCapabilities(PPORT_RECORD Port, PIRP Irp) {
  PKEVENT event = (PKEVENT)ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), USB_POOL_TAG);
  if (event == NULL) {
    return Complete(Port, Irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  KeInitializeEvent(event, SynchronizationEvent, FALSE);
  NTSTATUS status = ForwardAndWait(Port, Irp, event);
  ExFreePool(event);

  PDEVICE_CAPABILITIES caps =
      IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps != NULL) {
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 1;
    Port->DeviceStateMap[PowerSystemUnspecified] = PowerDeviceUnspecified;
    Port->DeviceStateMap[PowerSystemWorking] = PowerDeviceD0;
    for (ULONG state = PowerSystemSleeping1; state <= PowerSystemShutdown; state++) {
      Port->DeviceStateMap[state] = caps->DeviceState[state];
    }
    Port->SystemWake = caps->SystemWake;
    Port->DeviceWake = caps->DeviceWake;
  }
  return Complete(Port, Irp, status);
}

NTSTATUS FilterResourceRequirements(PPORT_RECORD Port, PIRP Irp) {
  PKEVENT event = (PKEVENT)ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), USB_POOL_TAG);
  if (event == NULL) {
    return Complete(Port, Irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  KeInitializeEvent(event, SynchronizationEvent, FALSE);
  NTSTATUS status = ForwardAndWait(Port, Irp, event);
  ExFreePool(event);

  PIO_RESOURCE_REQUIREMENTS_LIST own =
      IoGetCurrentIrpStackLocation(Irp)->Parameters.FilterResourceRequirements.IoResourceRequirementList;
  if (Irp->IoStatus.Information == 0 && own != NULL) {
    Irp->IoStatus.Information = (ULONG_PTR)own;
  }
  if (Irp->IoStatus.Information != 0) {
    status = STATUS_SUCCESS;
  }
  return Complete(Port, Irp, status);
}

}  // namespace

VOID ChangePnpBits(PPORT_RECORD Port, PULONG Word, ULONG Mask, BOOLEAN Set) {
  KIRQL irql;
  KeAcquireSpinLock(&Port->FlagsLock, &irql);
  if (Set) {
    *Word |= Mask;
  } else {
    *Word &= ~Mask;
  }
  KeReleaseSpinLock(&Port->FlagsLock, irql);
}

NTSTATUS CallLowerAndRelease(PPORT_RECORD Port, PDEVICE_OBJECT Lower, PIRP Irp) {
  NTSTATUS status = IoCallDriver(Lower, Irp);
  ReleaseRequest(Port);
  return status;
}

NTSTATUS HandleStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  KeInitializeEvent(&port->StartEvent, SynchronizationEvent, FALSE);
  NTSTATUS status = ForwardAndWait(port, Irp, &port->StartEvent);
  if (!NT_SUCCESS(status)) {
    return status;
  }

  status = ConfigureDevice(DeviceObject);
  const ULONG bothFlags = PNP_FLAG_STARTED | PNP_FLAG_STOPPED;
  BOOLEAN restart = (BOOLEAN)((port->PnpFlags & bothFlags) == bothFlags);
  if (NT_SUCCESS(status)) {
    status = StartPort(DeviceObject);
  }
  PUSB_LINK link = port->UsbLink;
  if (link->InterruptPipe.PipeHandle != NULL) {
    if (NT_SUCCESS(status)) {
      StartNotificationRead(port);
    }
  } else {
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    link->Msr |= MSR_DSR_ON;
    KeReleaseSpinLock(&port->PortLock, irql);
  }
  port->WaitWakeIrp = NULL;
  InterlockedExchange(&port->WaitWakePending, 0);
  InterlockedExchange(&port->WaitWakeCancelSync, 0);
  // Requests parked across the stop come back only now, in the order they
  // arrived, on a port that runs as after any start: a low-power request
  // among them stops the notification read just posted.
  if (NT_SUCCESS(status) && restart) {
    RedispatchParked(port);
  }
  return status;
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status = AdmitRequest(Irp, port);
  if (status != STATUS_SUCCESS) {
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return status;
  }

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      port->ServicePowerState = PowerDeviceD0;
      return Complete(port, Irp, HandleStartDevice(DeviceObject, Irp));
    case IRP_MN_QUERY_STOP_DEVICE:
      return QueryStop(port, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return CancelStop(port, Irp);
    case IRP_MN_STOP_DEVICE:
      return StopDevice(port, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return QueryRemove(port, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return CancelRemove(port, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return SurpriseRemoval(DeviceObject, port, Irp);
    case IRP_MN_REMOVE_DEVICE:
      return RemoveDevice(DeviceObject, port, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return QueryCapabilities(port, Irp);
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      return FilterResourceRequirements(port, Irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      return PassDown(port, Irp);
    default:
      return PassDownUnchanged(port, Irp);
  }
}

NTSTATUS ReleasePortResources(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  if ((port->PnpFlags & PNP_FLAG_STARTED) && !(port->PnpFlags & PNP_FLAG_STOPPED)) {
    CancelPortTimers(port);
  }
  UnpublishPort(port);
  return STATUS_SUCCESS;
}

NTSTATUS CancelPortTimers(PPORT_RECORD Port) {
  PKTIMER timers[] = {&Port->ReadTotalTimer,      &Port->ReadIntervalTimer,
                      &Port->WriteTotalTimer,     &Port->ImmediateTotalTimer,
                      &Port->XoffCounterTimer,    &Port->LowerRtsTimer};
  for (ULONG i = 0; i < sizeof(timers) / sizeof(timers[0]); i++) {
    CancelPortTimer(timers[i], Port);
  }
  // SignalDpcsDrainedDpc stays: close waits for it.
  PKDPC dpcs[] = {&Port->WriteCompleteDpc,       &Port->ReadCompleteDpc,
                  &Port->ReadTotalTimeoutDpc,    &Port->ReadIntervalTimeoutDpc,
                  &Port->WriteTotalTimeoutDpc,   &Port->ErrorAbortDpc,
                  &Port->ImmediateCompleteDpc,   &Port->ImmediateTimeoutDpc,
                  &Port->WaitCompleteDpc,        &Port->XoffCounterTimeoutDpc,
                  &Port->XoffCounterCompleteDpc, &Port->StartLowerRtsTimerDpc,
                  &Port->LowerRtsTimerDpc};
  for (ULONG i = 0; i < sizeof(dpcs) / sizeof(dpcs[0]); i++) {
    if (KeRemoveQueueDpc(dpcs[i])) {
      InterlockedDecrement(&Port->OutstandingDpcs);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS DeletePortDevice(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  UsbLinkFree(DeviceObject);
  IoDetachDevice(port->LowerDeviceObject);
  if (port->IndexLinkName.Buffer != NULL) {
    IoDeleteSymbolicLink(&port->IndexLinkName);
    ExFreePool(port->IndexLinkName.Buffer);
    port->IndexLinkName.Buffer = NULL;
  }
  PUNICODE_STRING names[] = {&port->DeviceName, &port->DosName, &port->PortName};
  for (ULONG i = 0; i < 3; i++) {
    if (names[i]->Buffer != NULL) {
      ExFreePool(names[i]->Buffer);
      names[i]->Buffer = NULL;
    }
  }
  IoDeleteDevice(DeviceObject);
  return STATUS_SUCCESS;
}
