// COM port numbers: the driver's private copy of the port-number bitmap in its
// service key, refreshed from the system copy at every load, numbers claimed
// from it when a device has no usable "PortName", and the SERIALCOMM values of
// an earlier load swept away.
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

namespace {

const WCHAR ARBITER_KEY[] =
    WIDE("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter");
const WCHAR SERIALCOMM_KEY[] = WIDE("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
const WCHAR COMDB[] = WIDE("ComDB");
const WCHAR DEVICE_STEM[] = WIDE("\\Device\\TIV_USB");
const USHORT NAME_CAPACITY = 256;
const USHORT SERIALCOMM_DATA_CAPACITY = 255;
// Numbers the private bitmap hands out; higher ones are never claimed.
const LONG HIGHEST_PORT_NUMBER = 99;

NTSTATUS OpenKey(PCWSTR Path, PUNICODE_STRING CountedPath, ACCESS_MASK Access, PHANDLE Key) {
  UNICODE_STRING name;
  if (CountedPath == NULL) {
    RtlInitUnicodeString(&name, Path);
    CountedPath = &name;
  }
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, CountedPath, OBJ_CASE_INSENSITIVE, NULL, NULL);
  return ZwOpenKey(Key, Access, &attributes);
}

NTSTATUS OpenServiceKey(PHANDLE Key) {
  if (ServiceKeyPath.Buffer == NULL) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return OpenKey(NULL, &ServiceKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, Key);
}

// Reads "ComDB" of an open key into a pool block with one byte of room behind
// the data, so a claim can append a byte in place. The caller frees *Block.
NTSTATUS ReadBitmap(HANDLE Key, PKEY_VALUE_PARTIAL_INFORMATION* Block) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, COMDB);
  ULONG needed = 0;
  KEY_VALUE_PARTIAL_INFORMATION probe;
  NTSTATUS status =
      ZwQueryValueKey(Key, &name, KeyValuePartialInformation, &probe, sizeof(probe), &needed);
  if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL &&
      !NT_SUCCESS(status)) {
    return status;
  }
  if (needed < sizeof(probe)) {
    needed = sizeof(probe);
  }
  ULONG size = needed + 1;
  PKEY_VALUE_PARTIAL_INFORMATION info =
      (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, USB_POOL_TAG);
  if (info == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(info, size);
  status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, size, &needed);
  if (!NT_SUCCESS(status) || FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + info->DataLength >= size) {
    ExFreePool(info);
    return NT_SUCCESS(status) ? STATUS_BUFFER_OVERFLOW : status;
  }
  *Block = info;
  return STATUS_SUCCESS;
}

// The numbers a claim must not take: those of the private copy and those the
// system's copy holds now. Setup goes on handing out numbers after the load
// took its snapshot, and a number it gave to a sensor not yet here must not
// be claimed for another. A private copy that does not exist yet (a machine
// whose database nobody has written) is an empty one. The caller frees
// *Bytes, which has one byte of room behind *Length for a claim to append.
NTSTATUS ReadClaimBitmap(HANDLE ServiceKey, PUCHAR* Bytes, PULONG Length) {
  PKEY_VALUE_PARTIAL_INFORMATION own = NULL;
  NTSTATUS status = ReadBitmap(ServiceKey, &own);
  if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
    return status;
  }
  PKEY_VALUE_PARTIAL_INFORMATION system = NULL;
  HANDLE arbiter = NULL;
  if (NT_SUCCESS(OpenKey(ARBITER_KEY, NULL, KEY_QUERY_VALUE, &arbiter))) {
    if (!NT_SUCCESS(ReadBitmap(arbiter, &system))) {
      system = NULL;
    }
    ZwClose(arbiter);
  }

  ULONG ownLength = own != NULL ? own->DataLength : 0;
  ULONG systemLength = system != NULL ? system->DataLength : 0;
  ULONG length = ownLength > systemLength ? ownLength : systemLength;
  PUCHAR bytes = (PUCHAR)ExAllocatePoolWithTag(PagedPool, length + 1, USB_POOL_TAG);
  if (bytes != NULL) {
    RtlZeroMemory(bytes, length + 1);
    for (ULONG k = 0; k < ownLength; k++) {
      bytes[k] = own->Data[k];
    }
    for (ULONG k = 0; k < systemLength; k++) {
      bytes[k] = (UCHAR)(bytes[k] | system->Data[k]);
    }
  }
  if (own != NULL) {
    ExFreePool(own);
  }
  if (system != NULL) {
    ExFreePool(system);
  }
  if (bytes == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *Bytes = bytes;
  *Length = length;
  return STATUS_SUCCESS;
}

NTSTATUS WriteBitmap(HANDLE Key, PUCHAR Bytes, ULONG Length) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, COMDB);
  return ZwSetValueKey(Key, &name, 0, REG_BINARY, Bytes, Length);
}

// \Device\TIV_USB<index> in a zero-filled buffer of NAME_CAPACITY bytes.
BOOLEAN BuildDeviceName(PUNICODE_STRING Name, ULONG Index) {
  Name->Length = 0;
  Name->MaximumLength = NAME_CAPACITY;
  Name->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, NAME_CAPACITY, USB_POOL_TAG);
  if (Name->Buffer == NULL) {
    return FALSE;
  }
  RtlZeroMemory(Name->Buffer, NAME_CAPACITY);
  RtlAppendUnicodeToString(Name, DEVICE_STEM);
  AppendDecimal(Name, Index);
  return TRUE;
}

VOID RebuildDeviceName(PUNICODE_STRING Name, ULONG Index) {
  RtlZeroMemory(Name->Buffer, Name->MaximumLength);
  Name->Length = 0;
  RtlAppendUnicodeToString(Name, DEVICE_STEM);
  AppendDecimal(Name, Index);
}

}  // namespace

NTSTATUS AppendDecimal(PUNICODE_STRING Text, ULONG Value) {
  WCHAR digits[12];
  UNICODE_STRING number;
  number.Length = 0;
  number.MaximumLength = sizeof(digits);
  number.Buffer = digits;
  NTSTATUS status = RtlIntegerToUnicodeString(Value, 10, &number);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return RtlAppendUnicodeStringToString(Text, &number);
}

LONG ClaimPortNumber(VOID) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(OpenServiceKey(&key))) {
    return -1;
  }
  PUCHAR bytes = NULL;
  ULONG length = 0;
  if (!NT_SUCCESS(ReadClaimBitmap(key, &bytes, &length))) {
    ZwClose(key);
    return -1;
  }
  LONG number = -1;
  BOOLEAN found = FALSE;
  // COM1 to COM5 belong to the machine's own ports: the scan starts at COM6.
  for (ULONG k = 0; k < length && !found; k++) {
    for (ULONG j = (k == 0) ? 5 : 0; j < 8; j++) {
      if ((bytes[k] & (1u << j)) == 0) {
        found = TRUE;
        LONG candidate = (LONG)(8 * k + j + 1);
        if (candidate <= HIGHEST_PORT_NUMBER) {
          bytes[k] = (UCHAR)(bytes[k] | (1u << j));
          if (NT_SUCCESS(WriteBitmap(key, bytes, length))) {
            number = candidate;
          }
        }
        break;
      }
    }
  }
  if (!found) {
    LONG candidate = (LONG)(8 * length + 1);
    if (candidate <= HIGHEST_PORT_NUMBER) {
      bytes[length] = 0x01;
      if (NT_SUCCESS(WriteBitmap(key, bytes, length + 1))) {
        number = candidate;
      }
    }
  }
  ExFreePool(bytes);
  ZwClose(key);
  return number;
}

VOID ReleasePortNumber(LONG Number) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(OpenServiceKey(&key))) {
    return;
  }
  PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
  if (NT_SUCCESS(ReadBitmap(key, &info))) {
    if (Number > 0 && (ULONG)Number <= 8 * info->DataLength) {
      ULONG bit = (ULONG)(Number - 1);
      info->Data[bit / 8] = (UCHAR)(info->Data[bit / 8] & ~(1u << (bit % 8)));
      WriteBitmap(key, info->Data, info->DataLength);
    }
    ExFreePool(info);
  }
  ZwClose(key);
}

VOID SnapshotPortDatabase(VOID) {
  HANDLE arbiter = NULL;
  if (!NT_SUCCESS(OpenKey(ARBITER_KEY, NULL, KEY_QUERY_VALUE, &arbiter))) {
    return;
  }
  PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
  NTSTATUS status = ReadBitmap(arbiter, &info);
  ZwClose(arbiter);
  if (!NT_SUCCESS(status)) {
    return;
  }
  HANDLE service = NULL;
  if (NT_SUCCESS(OpenServiceKey(&service))) {
    WriteBitmap(service, info->Data, info->DataLength);
    ZwClose(service);
  }
  ExFreePool(info);
}

VOID SweepStalePortEntries(VOID) {
  UNICODE_STRING name;
  if (!BuildDeviceName(&name, 0)) {
    return;
  }
  for (ULONG i = 0; i <= MAX_PORT_INDEX; i++) {
    RebuildDeviceName(&name, i);
    if (NT_SUCCESS(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, WIDE("SERIALCOMM"), name.Buffer))) {
      ReleasePortNumber((LONG)i);
    }
  }
  ExFreePool(name.Buffer);
}

BOOLEAN IsPortNameInUse(PUNICODE_STRING PortName) {
  UNICODE_STRING name;
  if (!BuildDeviceName(&name, 0)) {
    return FALSE;
  }
  UNICODE_STRING data;
  data.Length = 0;
  data.MaximumLength = SERIALCOMM_DATA_CAPACITY;
  data.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, SERIALCOMM_DATA_CAPACITY, USB_POOL_TAG);
  if (data.Buffer == NULL) {
    ExFreePool(name.Buffer);
    return FALSE;
  }

  BOOLEAN inUse = FALSE;
  for (ULONG i = 0; i <= MAX_PORT_INDEX && !inUse; i++) {
    RebuildDeviceName(&name, i);
    RtlZeroMemory(data.Buffer, SERIALCOMM_DATA_CAPACITY);
    data.Length = 0;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = name.Buffer;
    table[0].EntryContext = &data;
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, SERIALCOMM_KEY, table, NULL, NULL);
    if (NT_SUCCESS(status) && RtlEqualUnicodeString(&data, PortName, FALSE)) {
      inUse = TRUE;
    }
  }
  ExFreePool(data.Buffer);
  ExFreePool(name.Buffer);
  return inUse;
}
