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

// One driver-wide setting: where it goes, what a missing one means, and
// whether that default is written back to the service key.
struct SETTING {
  PCWSTR Name;
  ULONG Offset;
  ULONG Default;
  BOOLEAN WriteBack;
};

// In the order the settings are read and written back. "LogFifo" is written
// back as 0 but means 1 in memory.
const SETTING SETTINGS[] = {
    {WIDE("BreakOnEntry"), FIELD_OFFSET(DRIVER_SETTINGS, BreakOnEntry), 0, FALSE},
    {WIDE("DebugLevel"), FIELD_OFFSET(DRIVER_SETTINGS, DebugLevel), 0, FALSE},
    {WIDE("ForceFifoEnable"), FIELD_OFFSET(DRIVER_SETTINGS, ForceFifoEnable), 1, TRUE},
    {WIDE("RxFIFO"), FIELD_OFFSET(DRIVER_SETTINGS, RxFIFO), 8, TRUE},
    {WIDE("TxFIFO"), FIELD_OFFSET(DRIVER_SETTINGS, TxFIFO), 14, TRUE},
    {WIDE("PermitShare"), FIELD_OFFSET(DRIVER_SETTINGS, PermitShare), 0, TRUE},
    {WIDE("LogFifo"), FIELD_OFFSET(DRIVER_SETTINGS, LogFifo), 0, TRUE},
};
const ULONG SETTING_COUNT = sizeof(SETTINGS) / sizeof(SETTINGS[0]);
const ULONG LOG_FIFO_IN_MEMORY = 1;

PULONG SettingField(PDRIVER_SETTINGS Settings, const SETTING* Setting) {
  return (PULONG)((PUCHAR)Settings + Setting->Offset);
}

}  // namespace

NTSTATUS QueryDwordValue(HANDLE Key, PCWSTR ValueName, PULONG Value) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  // Room for the header and exactly one ULONG of data, in ULONGs so that the
  // answer is aligned; longer data does not fit and is refused.
  ULONG answer[(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG) + sizeof(ULONG) - 1) /
               sizeof(ULONG)];
  PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)answer;
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, sizeof(answer),
                                    &resultLength);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  RtlCopyMemory(Value, info->Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS ReadDriverSettings(PDRIVER_SETTINGS Settings, PUNICODE_STRING ServicePath) {
  RtlZeroMemory(Settings, sizeof(*Settings));
  for (ULONG i = 0; i < SETTING_COUNT; i++) {
    *SettingField(Settings, &SETTINGS[i]) = SETTINGS[i].Default;
  }
  Settings->LogFifo = LOG_FIFO_IN_MEMORY;

  // The service key is opened by its counted path: reading and writing back
  // need no copy of it, so no lack of memory can leave the defaults unwritten.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, ServicePath, OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE key = NULL;
  NTSTATUS status = ZwOpenKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE, &attributes);
  if (!NT_SUCCESS(status)) {
    return status;
  }

  // Each value on its own: one of the wrong type or size gets its default and
  // leaves the others to be read. It is not written over: only a missing
  // value (or one holding the marker) is.
  for (ULONG i = 0; i < SETTING_COUNT; i++) {
    const SETTING* setting = &SETTINGS[i];
    ULONG value = 0;
    NTSTATUS read = QueryDwordValue(key, setting->Name, &value);
    BOOLEAN missing = (BOOLEAN)(read == STATUS_OBJECT_NAME_NOT_FOUND ||
                                (NT_SUCCESS(read) && setting->WriteBack && value == SETTING_NOT_GIVEN));
    if (NT_SUCCESS(read) && !missing) {
      *SettingField(Settings, setting) = value;
      continue;
    }
    if (missing && setting->WriteBack) {
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, setting->Name);
      ULONG written = setting->Default;
      ZwSetValueKey(key, &name, 0, REG_DWORD, &written, sizeof(written));
    }
  }
  ZwClose(key);
  return STATUS_SUCCESS;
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
  // Every load starts from an image whose driver-wide state is zero, whatever
  // an earlier load in the same image left, even when this load fails early.
  DeviceCount = 0;
  NextDeviceIndex = 0;
  OsVersion = 0;
  RtlZeroMemory(&DriverSettings, sizeof(DriverSettings));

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
