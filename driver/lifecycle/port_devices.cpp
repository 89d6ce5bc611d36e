// Creation of a port device for every sensor the Plug and Play manager
// reports: its COM number, its kernel name \Device\TIV_USB<n> with the
// \DosDevices\TIV_USB<n> link, its PORT_RECORD and its USB link record.
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

namespace {

const WCHAR PORT_NAME_VALUE[] = WIDE("PortName");
// What the "PortName" buffer holds when the value did not fit: a text whose
// number part does not convert.
const WCHAR PORT_NAME_PLACEHOLDER[] = WIDE("COMxxxx");
// Five characters and the terminating zero.
const ULONG PORT_NAME_DATA_LIMIT = 12;
const USHORT NAME_CAPACITY = 256;

// The port number from the device's "PortName", or a claimed one; 0 or less
// when the device cannot have a number.
LONG ChoosePortNumber(PDEVICE_OBJECT PhysicalDeviceObject) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE,
                                          STANDARD_RIGHTS_READ, &key))) {
    return ClaimPortNumber();
  }

  LONG number = 0;
  WCHAR text[8];
  RtlCopyMemory(text, PORT_NAME_PLACEHOLDER, sizeof(PORT_NAME_PLACEHOLDER));
  NTSTATUS status =
      QueryKeyValue(key, PORT_NAME_VALUE, sizeof(PORT_NAME_VALUE), text, PORT_NAME_DATA_LIMIT);
  if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
    // A name too long even for the scratch buffer is a name that does not
    // fit, like one too long for the destination: the device gets no number.
  } else if (!NT_SUCCESS(status)) {
    number = ClaimPortNumber();
  } else {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    if (!IsPortNameInUse(&name)) {
      UNICODE_STRING digits;
      ULONG value = 0;
      if (name.Length > 3 * sizeof(WCHAR)) {
        digits.Buffer = name.Buffer + 3;
        digits.Length = (USHORT)(name.Length - 3 * sizeof(WCHAR));
        digits.MaximumLength = digits.Length;
        if (NT_SUCCESS(RtlUnicodeStringToInteger(&digits, 10, &value))) {
          number = (LONG)value;
        }
      }
    }
  }
  ZwClose(key);
  return number;
}

BOOLEAN CopyName(PUNICODE_STRING Destination, PUNICODE_STRING Source, USHORT Capacity) {
  Destination->Length = 0;
  Destination->MaximumLength = Capacity;
  Destination->Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, Capacity, USB_POOL_TAG);
  if (Destination->Buffer == NULL) {
    Destination->MaximumLength = 0;
    return FALSE;
  }
  RtlZeroMemory(Destination->Buffer, Capacity);
  RtlCopyUnicodeString(Destination, Source);
  return TRUE;
}

VOID FreeName(PUNICODE_STRING Name) {
  if (Name->Buffer != NULL) {
    ExFreePool(Name->Buffer);
  }
  Name->Buffer = NULL;
  Name->Length = 0;
  Name->MaximumLength = 0;
}

// Everything creation gives the record before the USB side exists.
VOID InitCreatedRecord(PPORT_RECORD Port, PDEVICE_OBJECT Device) {
  Port->DeviceObject = Device;
  Port->ServicePowerState = PowerDeviceD0;
  Port->TxFifoAmount = DriverSettings.TxFIFO;
  Port->OwnsPowerPolicy = 1;
  Port->PendingRequests = 1;
  Port->OutstandingDpcs = 1;
  InitializeListHead(&Port->ReadQueue);
  InitializeListHead(&Port->WriteQueue);
  InitializeListHead(&Port->MaskQueue);
  InitializeListHead(&Port->PurgeQueue);
  InitializeListHead(&Port->ParkedQueue);
  ExInitializeFastMutex(&Port->OpenMutex);
  ExInitializeFastMutex(&Port->CloseMutex);
  KeInitializeEvent(&Port->PendingDrained, SynchronizationEvent, FALSE);
  KeInitializeEvent(&Port->DpcsDrained, SynchronizationEvent, FALSE);
  // Admission reads the block reasons under FlagsLock from the first request
  // on, before a start initialises the record's other locks.
  KeInitializeSpinLock(&Port->FlagsLock);
  KeInitializeSpinLock(&Port->PortLock);
  KeInitializeSpinLock(&Port->TimerLock);
}

}  // namespace

NTSTATUS CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                          PDEVICE_OBJECT* DeviceObject) {
  *DeviceObject = NULL;
  LONG number = ChoosePortNumber(PhysicalDeviceObject);
  if (number <= 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  UNICODE_STRING name;
  name.Length = 0;
  name.MaximumLength = NAME_CAPACITY;
  name.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, NAME_CAPACITY, USB_POOL_TAG);
  if (name.Buffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(name.Buffer, NAME_CAPACITY);
  RtlAppendUnicodeToString(&name, WIDE("\\Device\\"));
  RtlAppendUnicodeToString(&name, WIDE("TIV_USB"));
  AppendDecimal(&name, NextDeviceIndex);

  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(PORT_RECORD), &name,
                                   FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    ExFreePool(name.Buffer);
    return status;
  }

  PPORT_RECORD port = (PPORT_RECORD)device->DeviceExtension;
  RtlZeroMemory(port, sizeof(PORT_RECORD));
  BOOLEAN linked = FALSE;
  status = STATUS_INSUFFICIENT_RESOURCES;
  if (CopyName(&port->DeviceName, &name, (USHORT)(name.Length + sizeof(WCHAR)))) {
    port->IndexLinkName.Length = 0;
    port->IndexLinkName.MaximumLength = NAME_CAPACITY;
    port->IndexLinkName.Buffer =
        (PWSTR)ExAllocatePoolWithTag(NonPagedPool, NAME_CAPACITY, USB_POOL_TAG);
    if (port->IndexLinkName.Buffer != NULL) {
      RtlZeroMemory(port->IndexLinkName.Buffer, NAME_CAPACITY);
      RtlAppendUnicodeToString(&port->IndexLinkName, WIDE("\\DosDevices\\TIV_USB"));
      AppendDecimal(&port->IndexLinkName, NextDeviceIndex);
      linked = NT_SUCCESS(IoCreateUnprotectedSymbolicLink(&port->IndexLinkName, &port->DeviceName));
      status = STATUS_SUCCESS;
    }
  }

  if (NT_SUCCESS(status)) {
    InitCreatedRecord(port, device);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    status = UsbLinkCreate(device);
  }

  ExFreePool(name.Buffer);
  if (!NT_SUCCESS(status)) {
    // A failed creation leaves no name behind: the link goes with the device.
    if (linked) {
      IoDeleteSymbolicLink(&port->IndexLinkName);
    }
    FreeName(&port->IndexLinkName);
    FreeName(&port->DeviceName);
    IoDeleteDevice(device);
    return status;
  }

  port->UsbLink->PortNumber = (ULONG)number;
  port->UsbLink->DeviceIndex = NextDeviceIndex;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PortAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  if (DeviceCount >= MAX_PORT_DEVICES) {
    return STATUS_UNSUCCESSFUL;
  }
  if (PhysicalDeviceObject == NULL) {
    return STATUS_NO_MORE_ENTRIES;
  }
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = CreatePortDevice(DriverObject, PhysicalDeviceObject, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  DeviceCount++;
  NextDeviceIndex++;

  PPORT_RECORD port = (PPORT_RECORD)device->DeviceExtension;
  port->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
  port->PhysicalDeviceObject = PhysicalDeviceObject;
  port->WakeOnRing = 0;
  port->DevicePowerState = PowerDeviceD0;
  device->Flags |= DO_BUFFERED_IO;
  return STATUS_SUCCESS;
}
