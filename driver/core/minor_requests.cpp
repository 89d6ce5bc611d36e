// The minor request types of the port: file information queries and settings
// (a serial port has no file behind it), flush, internal device control from
// other kernel components, and system management requests, which belong to
// the bus driver below.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"

namespace {

// Admission and the error-abort test shared by the routines below. Returns
// TRUE when the request may be served; otherwise *Status is what the dispatch
// routine returns and the request has been finished (or parked).
BOOLEAN AdmitMinorRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS* Status) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status = AdmitRequest(Irp, port);
  if (status == STATUS_PENDING) {
    *Status = STATUS_PENDING;
    return FALSE;
  }
  if (status != STATUS_SUCCESS) {
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    *Status = status;
    return FALSE;
  }
  if (FailOnLineError(DeviceObject, Irp) != STATUS_SUCCESS) {
    *Status = STATUS_CANCELLED;
    return FALSE;
  }
  return TRUE;
}

NTSTATUS FinishMinorRequest(PPORT_RECORD Port, PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ReleaseRequest(Port);
  return Status;
}

// Puts a set of basic settings into effect: timeouts, handflow and FIFO use.
VOID ApplyBasicSettings(PPORT_RECORD Port, const SERIAL_BASIC_SETTINGS* Settings) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  Port->Timeouts = Settings->Timeouts;
  ReleasePortLock(Port, irql);

  SERIAL_HANDFLOW handflow = Settings->HandFlow;
  SetHandflow(Port, &handflow);

  AcquirePortLock(Port, &irql);
  if (Port->FifoPresent) {
    Port->TxFifoAmount = Settings->TxFifo;
    Port->RxFifoTrigger = (UCHAR)(Settings->RxFifo & 0xFF);
  } else {
    Port->TxFifoAmount = 0;
    Port->RxFifoTrigger = 0;
  }
  ReleasePortLock(Port, irql);
}

// Hands back the settings in force and switches to the basic ones: no
// timeouts, no handshaking or flow control, one byte at a time.
NTSTATUS SwitchToBasicSettings(PPORT_RECORD Port, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SERIAL_BASIC_SETTINGS)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  PSERIAL_BASIC_SETTINGS saved = (PSERIAL_BASIC_SETTINGS)Irp->AssociatedIrp.SystemBuffer;
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  saved->Timeouts = Port->Timeouts;
  saved->HandFlow = Port->Handflow;
  saved->RxFifo = Port->RxFifoTrigger;
  saved->TxFifo = Port->TxFifoAmount;
  ReleasePortLock(Port, irql);

  SERIAL_BASIC_SETTINGS basic;
  RtlZeroMemory(&basic, sizeof(basic));
  basic.TxFifo = 1;
  ApplyBasicSettings(Port, &basic);
  Irp->IoStatus.Information = sizeof(SERIAL_BASIC_SETTINGS);
  return STATUS_SUCCESS;
}

NTSTATUS RestoreSettings(PPORT_RECORD Port, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(SERIAL_BASIC_SETTINGS)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_BASIC_SETTINGS settings = *(PSERIAL_BASIC_SETTINGS)Irp->AssociatedIrp.SystemBuffer;
  ApplyBasicSettings(Port, &settings);
  return STATUS_SUCCESS;
}

// The port can wake the system only if some sleeping state keeps the device
// in a state from which it can still signal a wake.
NTSTATUS RequestWaitWake(PPORT_RECORD Port) {
  for (int state = PowerSystemSleeping1; state <= PowerSystemShutdown; state++) {
    DEVICE_POWER_STATE device = Port->DeviceStateMap[state];
    if (device >= PowerDeviceD0 && device <= Port->DeviceWake) {
      Port->WakeRequested = 1;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_SUPPORTED;
}

}  // namespace

NTSTATUS NTAPI DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status;
  if (!AdmitMinorRequest(DeviceObject, Irp, &status)) {
    return status;
  }

  Irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG length = stack->Parameters.QueryFile.Length;
  PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
  switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      // A port has no size, no links and is no directory.
      PFILE_STANDARD_INFORMATION info = (PFILE_STANDARD_INFORMATION)buffer;
      RtlZeroMemory(info, sizeof(FILE_STANDARD_INFORMATION));
      info->AllocationSize.QuadPart = 0;
      info->EndOfFile.QuadPart = 0;
      info->NumberOfLinks = 0;
      info->DeletePending = FALSE;
      info->Directory = FALSE;
      Irp->IoStatus.Information = sizeof(FILE_STANDARD_INFORMATION);
      status = STATUS_SUCCESS;
      break;
    }
    case FilePositionInformation:
      if (length < sizeof(FILE_POSITION_INFORMATION)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      ((PFILE_POSITION_INFORMATION)buffer)->CurrentByteOffset.QuadPart = 0;
      Irp->IoStatus.Information = sizeof(FILE_POSITION_INFORMATION);
      status = STATUS_SUCCESS;
      break;
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  return FinishMinorRequest(port, Irp, status);
}

NTSTATUS NTAPI DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status;
  if (!AdmitMinorRequest(DeviceObject, Irp, &status)) {
    return status;
  }
  Irp->IoStatus.Information = 0;
  // Setting the end of file is accepted so that applications which truncate
  // on open work; there is nothing to change.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  status = stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
  return FinishMinorRequest(port, Irp, status);
}

NTSTATUS NTAPI DispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  Irp->IoStatus.Information = 0;

  // A flush is never refused or parked. While it is being dispatched every
  // other request is refused, so none can slip into the write queue beside it.
  InterlockedIncrement(&port->FlushInProgress);
  InterlockedIncrement(&port->PendingRequests);

  NTSTATUS status;
  if (FailOnLineError(DeviceObject, Irp) != STATUS_SUCCESS) {
    status = STATUS_CANCELLED;
  } else {
    // It completes once every write queued before it has been handed over.
    status = EnqueueOrStart(port, Irp, &port->WriteQueue, &port->CurrentWrite, StartFlush);
  }
  InterlockedDecrement(&port->FlushInProgress);
  return status;
}

NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  // The port publishes no management data of its own.
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(port->LowerDeviceObject, Irp);
}

NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  NTSTATUS status;
  // Other kernel components may use these while the port is closed.
  if (!AdmitMinorRequest(DeviceObject, Irp, &status)) {
    return status;
  }
  Irp->IoStatus.Information = 0;

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
      status = RequestWaitWake(port);
      break;
    case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
      port->WakeRequested = 0;
      status = STATUS_SUCCESS;
      break;
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS:
      status = SwitchToBasicSettings(port, Irp);
      break;
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
      status = RestoreSettings(port, Irp);
      break;
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  return FinishMinorRequest(port, Irp, status);
}
