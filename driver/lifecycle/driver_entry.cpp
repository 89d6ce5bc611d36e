// What runs when the driver is loaded and unloaded: the service path kept for
// the port database, the driver-wide settings with their defaults written
// back, the port database's load-time steps, the dispatch table and the
// operating-system version. Also the two small registry helpers the device
// code uses on device keys.
#include "core/control_requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

DRIVER_SETTINGS DriverSettings;
UNICODE_STRING ServiceKeyPath;
UCHAR DeviceCount;
UCHAR NextDeviceIndex;

namespace {

const WCHAR VERSION_KEY[] = WIDE("\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion");
const WCHAR CURRENT_VERSION[] = WIDE("CurrentVersion");

// A setting that is missing gets this value, and is written back with it.
struct SETTING_DEFAULT {
  PCWSTR Name;
  PULONG Field;
  ULONG Default;
};

}  // namespace

NTSTATUS ReadDriverSettings(PDRIVER_SETTINGS Settings, PUNICODE_STRING ServicePath) {
  USHORT copySize = (USHORT)(ServicePath->Length + sizeof(WCHAR));
  PWSTR path = (PWSTR)ExAllocatePoolWithTag(PagedPool, copySize, USB_POOL_TAG);
  if (path == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(path, copySize);
  RtlCopyMemory(path, ServicePath->Buffer, ServicePath->Length);

  RtlZeroMemory(Settings, sizeof(*Settings));

  ULONG zero = 0;
  ULONG notGiven = SETTING_NOT_GIVEN;
  RTL_QUERY_REGISTRY_TABLE table[8];
  RtlZeroMemory(table, sizeof(table));
  struct {
    PCWSTR Name;
    PULONG Field;
    PULONG Default;
  } const entries[7] = {
      {WIDE("BreakOnEntry"), &Settings->BreakOnEntry, &zero},
      {WIDE("DebugLevel"), &Settings->DebugLevel, &zero},
      {WIDE("ForceFifoEnable"), &Settings->ForceFifoEnable, &notGiven},
      {WIDE("RxFIFO"), &Settings->RxFIFO, &notGiven},
      {WIDE("TxFIFO"), &Settings->TxFIFO, &notGiven},
      {WIDE("PermitShare"), &Settings->PermitShare, &notGiven},
      {WIDE("LogFifo"), &Settings->LogFifo, &notGiven},
  };
  for (ULONG i = 0; i < 7; i++) {
    table[i].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[i].Name = (PWSTR)entries[i].Name;
    table[i].EntryContext = entries[i].Field;
    table[i].DefaultType = REG_DWORD;
    table[i].DefaultData = entries[i].Default;
    table[i].DefaultLength = sizeof(ULONG);
  }
  NTSTATUS status =
      RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, NULL, NULL);
  if (!NT_SUCCESS(status)) {
    Settings->BreakOnEntry = 0;
    Settings->DebugLevel = 0;
  }

  // "LogFifo" is written back as 0 but means 1 in memory.
  const SETTING_DEFAULT defaults[5] = {
      {WIDE("ForceFifoEnable"), &Settings->ForceFifoEnable, 1},
      {WIDE("RxFIFO"), &Settings->RxFIFO, 8},
      {WIDE("TxFIFO"), &Settings->TxFIFO, 14},
      {WIDE("PermitShare"), &Settings->PermitShare, 0},
      {WIDE("LogFifo"), &Settings->LogFifo, 0},
  };
  for (ULONG i = 0; i < 5; i++) {
    if (*defaults[i].Field != SETTING_NOT_GIVEN) {
      continue;
    }
    *defaults[i].Field = defaults[i].Default;
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, defaults[i].Name, REG_DWORD,
                          defaults[i].Field, sizeof(ULONG));
    if (defaults[i].Field == &Settings->LogFifo) {
      Settings->LogFifo = 1;
    }
  }

  ExFreePool(path);
  return status;
}

NTSTATUS QueryKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, PVOID Data, ULONG DataSize) {
  ULONG scratchSize = NameSize + DataSize + 24;
  PKEY_VALUE_FULL_INFORMATION info =
      (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, scratchSize, USB_POOL_TAG);
  if (info == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  ULONG resultLength = 0;
  NTSTATUS status =
      ZwQueryValueKey(Key, &name, KeyValueFullInformation, info, scratchSize, &resultLength);
  // Data too long for the destination leaves it as it was: callers that must
  // know prefill it.
  if (NT_SUCCESS(status) && info->DataLength <= DataSize) {
    RtlCopyMemory(Data, (PUCHAR)info + info->DataOffset, info->DataLength);
  }
  ExFreePool(info);
  return status;
}

NTSTATUS WriteKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  UNICODE_STRING name;
  name.Length = 0;
  name.MaximumLength = (USHORT)(NameSize + sizeof(WCHAR));
  name.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, name.MaximumLength, USB_POOL_TAG);
  if (name.Buffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(name.Buffer, name.MaximumLength);
  RtlAppendUnicodeToString(&name, ValueName);
  NTSTATUS status = ZwSetValueKey(Key, &name, 0, Type, Data, DataSize);
  ExFreePool(name.Buffer);
  return status;
}

ULONG QueryOsVersion(VOID) {
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, VERSION_KEY);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE key = NULL;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
    return 0;
  }
  // A version text that cannot be read, or does not fit, counts as a later
  // version: only 5.0 does without the reset after a pipe abort.
  WCHAR version[4] = {0, 0, 0, 0};
  QueryKeyValue(key, CURRENT_VERSION, sizeof(CURRENT_VERSION), version, sizeof(version));
  ZwClose(key);
  if (version[0] == '5' && version[2] == '0') {
    return 50;
  }
  return 51;
}

EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  // Every load starts from an image whose counters are zero.
  DeviceCount = 0;
  NextDeviceIndex = 0;

  ServiceKeyPath.Buffer =
      (PWSTR)ExAllocatePoolWithTag(NonPagedPool, RegistryPath->MaximumLength, USB_POOL_TAG);
  if (ServiceKeyPath.Buffer == NULL) {
    ServiceKeyPath.Length = 0;
    ServiceKeyPath.MaximumLength = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ServiceKeyPath.Length = RegistryPath->Length;
  ServiceKeyPath.MaximumLength = RegistryPath->MaximumLength;
  RtlZeroMemory(ServiceKeyPath.Buffer, ServiceKeyPath.MaximumLength);
  RtlCopyMemory(ServiceKeyPath.Buffer, RegistryPath->Buffer, RegistryPath->Length);

  ReadDriverSettings(&DriverSettings, RegistryPath);
  DriverSettings.DriverObject = DriverObject;

  SweepStalePortEntries();
  SnapshotPortDatabase();

  if (DriverSettings.BreakOnEntry != 0) {
    DbgBreakPoint();
  }

  DriverObject->DriverUnload = PortUnload;
  DriverObject->DriverExtension->AddDevice = PortAddDevice;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  DriverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
  DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInformation;
  DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = DispatchSetInformation;
  DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;

  OsVersion = QueryOsVersion();
  return STATUS_SUCCESS;
}

VOID NTAPI PortUnload(PDRIVER_OBJECT DriverObject) {
  if (ServiceKeyPath.Buffer != NULL) {
    ExFreePool(ServiceKeyPath.Buffer);
    ServiceKeyPath.Buffer = NULL;
  }
  ServiceKeyPath.Length = 0;
  ServiceKeyPath.MaximumLength = 0;
}
