// Publishing a started port to applications, and taking it back: the DOS name
// \DosDevices\COM<p>, the device's "PortName", the SERIALCOMM value and the
// COM port device interface.
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

namespace {

const WCHAR PORT_NAME_VALUE[] = WIDE("PortName");
const USHORT DOS_NAME_CAPACITY = 256;
const USHORT PORT_NAME_CAPACITY = 66;

VOID FreeName(PUNICODE_STRING Name) {
  if (Name->Buffer != NULL) {
    ExFreePool(Name->Buffer);
  }
  Name->Buffer = NULL;
  Name->Length = 0;
  Name->MaximumLength = 0;
}

BOOLEAN AllocateName(PUNICODE_STRING Name, USHORT Capacity) {
  Name->Length = 0;
  Name->MaximumLength = Capacity;
  Name->Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, Capacity, USB_POOL_TAG);
  if (Name->Buffer == NULL) {
    Name->MaximumLength = 0;
    return FALSE;
  }
  RtlZeroMemory(Name->Buffer, Capacity);
  return TRUE;
}

VOID DropInterface(PPORT_RECORD Port) {
  if (Port->InterfaceName.Buffer != NULL) {
    IoSetDeviceInterfaceState(&Port->InterfaceName, FALSE);
    RtlFreeUnicodeString(&Port->InterfaceName);
    Port->InterfaceName.Buffer = NULL;
    Port->InterfaceName.Length = 0;
    Port->InterfaceName.MaximumLength = 0;
  }
}

// Takes back whatever a publication that failed part-way had made.
NTSTATUS UndoPublish(PPORT_RECORD Port, NTSTATUS Status) {
  FreeName(&Port->PortName);
  if (Port->DosNameCreated) {
    IoDeleteSymbolicLink(&Port->DosName);
    Port->DosNameCreated = 0;
  }
  FreeName(&Port->DosName);
  RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, WIDE("SERIALCOMM"), Port->DeviceName.Buffer);
  Port->SerialCommWritten = 0;
  // The interface name is freed here too: with the DOS name gone, nothing
  // later would find it to free it.
  DropInterface(Port);
  return Status;
}

}  // namespace

NTSTATUS PublishPort(PPORT_RECORD Port) {
  HANDLE key = NULL;
  NTSTATUS status = IoOpenDeviceRegistryKey(Port->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE,
                                            STANDARD_RIGHTS_READ, &key);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (!AllocateName(&Port->DosName, DOS_NAME_CAPACITY)) {
    ZwClose(key);
    return UndoPublish(Port, STATUS_INSUFFICIENT_RESOURCES);
  }

  // COM<p>, built in the DOS name's buffer behind its prefix.
  WCHAR comText[16];
  UNICODE_STRING com;
  com.Length = 0;
  com.MaximumLength = sizeof(comText);
  com.Buffer = comText;
  RtlZeroMemory(comText, sizeof(comText));
  RtlAppendUnicodeToString(&com, WIDE("COM"));
  AppendDecimal(&com, Port->UsbLink->PortNumber);
  WriteKeyValue(key, PORT_NAME_VALUE, sizeof(PORT_NAME_VALUE), REG_SZ, com.Buffer,
                com.Length + sizeof(WCHAR));
  ZwClose(key);

  RtlAppendUnicodeToString(&Port->DosName, WIDE("\\DosDevices\\"));
  RtlAppendUnicodeStringToString(&Port->DosName, &com);
  if (!AllocateName(&Port->PortName, PORT_NAME_CAPACITY)) {
    return UndoPublish(Port, STATUS_INSUFFICIENT_RESOURCES);
  }
  RtlCopyUnicodeString(&Port->PortName, &com);

  status = IoCreateUnprotectedSymbolicLink(&Port->DosName, &Port->DeviceName);
  if (!NT_SUCCESS(status)) {
    return UndoPublish(Port, status);
  }
  Port->DosNameCreated = 1;

  status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, WIDE("SERIALCOMM"), Port->DeviceName.Buffer,
                                 REG_SZ, Port->PortName.Buffer,
                                 Port->PortName.Length + sizeof(WCHAR));
  if (!NT_SUCCESS(status)) {
    return UndoPublish(Port, status);
  }
  Port->SerialCommWritten = 1;

  status = IoRegisterDeviceInterface(Port->PhysicalDeviceObject, &GUID_DEVINTERFACE_COMPORT, NULL,
                                     &Port->InterfaceName);
  if (!NT_SUCCESS(status)) {
    Port->InterfaceName.Buffer = NULL;
    return UndoPublish(Port, status);
  }
  status = IoSetDeviceInterfaceState(&Port->InterfaceName, TRUE);
  if (!NT_SUCCESS(status)) {
    return UndoPublish(Port, status);
  }
  return status;
}

VOID UnpublishPort(PPORT_RECORD Port) {
  if (Port->DosName.Buffer != NULL && Port->DosNameCreated) {
    DropInterface(Port);
    IoDeleteSymbolicLink(&Port->DosName);
    FreeName(&Port->DosName);
    FreeName(&Port->PortName);
    Port->DosNameCreated = 0;
  }
  if (Port->DeviceName.Buffer != NULL && Port->SerialCommWritten) {
    // Surprise removal and the removal after it both come here: the number
    // goes back once, before another sensor can have claimed it.
    Port->SerialCommWritten = 0;
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, WIDE("SERIALCOMM"), Port->DeviceName.Buffer);
    if (Port->UsbLink != NULL) {
      ReleasePortNumber((LONG)Port->UsbLink->PortNumber);
    }
  }
}
