// What the page shows about the device: its description, its instance ID and the
// serial number derived from it, all read through the setup API.
#include <cstring>

#include "proppage/property_page.h"

namespace {

// Composite USB devices give each function an instance ID of the form
// USB\VID_v&PID_p&MI_nn\<instance>; the serial number lives in the parent's ID.
const char FirstInterfaceMarker[] = "&MI_00\\";

// One fetch loop for both setup calls: retried with a buffer of the size the
// call asks for while it says the buffer is too small.
template <typename Fetch>
BOOL FetchText(Fetch fetch, LPSTR* Buffer, PDWORD BufferSize) {
  DWORD required = 0;
  while (!fetch(reinterpret_cast<PBYTE>(*Buffer), *BufferSize, &required)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return FALSE;
    LocalFree(*Buffer);
    *Buffer = nullptr;
    *BufferSize = 0;
    // One byte more than asked for, always zero, so the text ends even when the
    // stored value carries no terminator.
    *Buffer = static_cast<LPSTR>(LocalAlloc(LPTR, required + 1));
    if (*Buffer == nullptr) return FALSE;
    *BufferSize = required;
  }
  return GetLastError() != ERROR_INVALID_DATA;
}

}  // namespace

BOOL GetRegistryPropertyText(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                             DWORD Property, LPSTR* Buffer, PDWORD BufferSize) {
  return FetchText(
      [&](PBYTE data, DWORD size, PDWORD required) {
        return SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, DeviceInfoData, Property, nullptr,
                                                 data, size, required);
      },
      Buffer, BufferSize);
}

BOOL GetInstanceIdText(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPSTR* Buffer,
                       PDWORD BufferSize) {
  return FetchText(
      [&](PBYTE data, DWORD size, PDWORD required) {
        return SetupDiGetDeviceInstanceIdA(DeviceInfoSet, DeviceInfoData,
                                           reinterpret_cast<LPSTR>(data), size, required);
      },
      Buffer, BufferSize);
}

LPSTR LastPathComponent(LPCSTR Text) {
  LPCSTR slash = std::strrchr(Text, '\\');
  LPCSTR last = slash != nullptr ? slash + 1 : Text;
  size_t length = std::strlen(last);
  LPSTR copy = static_cast<LPSTR>(LocalAlloc(LPTR, length + 1));
  if (copy != nullptr) std::memcpy(copy, last, length);
  return copy;
}

BOOL FindInstanceIdByDevInst(HDEVINFO DeviceInfoSet, DEVINST DevInst, LPSTR* InstanceId,
                             PDWORD InstanceIdSize) {
  SP_DEVINFO_DATA element;
  std::memset(&element, 0, sizeof(element));
  element.cbSize = sizeof(element);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(DeviceInfoSet, index, &element); ++index) {
    if (element.DevInst == DevInst) {
      return GetInstanceIdText(DeviceInfoSet, &element, InstanceId, InstanceIdSize);
    }
  }
  return FALSE;
}

BOOL GetParentInstanceId(PSP_DEVINFO_DATA DeviceInfoData, LPCSTR Enumerator, LPSTR* ParentId,
                         PDWORD ParentIdSize) {
  DEVINST parent = 0;
  if (CM_Get_Parent(&parent, DeviceInfoData->DevInst, 0) != CR_SUCCESS) return FALSE;
  HDEVINFO present = SetupDiGetClassDevsA(&GUID_DEVCLASS_USB, Enumerator, nullptr,
                                          DIGCF_PRESENT | DIGCF_PROFILE);
  if (present == INVALID_HANDLE_VALUE) return FALSE;
  BOOL found = FindInstanceIdByDevInst(present, parent, ParentId, ParentIdSize);
  SetupDiDestroyDeviceInfoList(present);
  return found;
}

LPSTR DeriveSerialNumber(PSP_DEVINFO_DATA DeviceInfoData, LPCSTR InstanceId) {
  LPCSTR marker = std::strstr(InstanceId, FirstInterfaceMarker);
  if (marker == nullptr) return LastPathComponent(InstanceId);

  // Interface 0 of a composite device: the parent's hardware part selects the
  // present USB devices among which the parent is looked up.
  size_t partLength = static_cast<size_t>(marker - InstanceId);
  LPSTR parentPart = static_cast<LPSTR>(LocalAlloc(LPTR, partLength + 1));
  if (parentPart == nullptr) return nullptr;
  std::memcpy(parentPart, InstanceId, partLength);

  LPSTR parentId = nullptr;
  DWORD parentIdSize = 0;
  LPSTR serial = nullptr;
  if (GetParentInstanceId(DeviceInfoData, parentPart, &parentId, &parentIdSize)) {
    serial = LastPathComponent(parentId);
  }
  LocalFree(parentId);
  LocalFree(parentPart);
  return serial;
}

BOOL CollectDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PPAGE_INFO Info) {
  if (GetRegistryPropertyText(DeviceInfoSet, DeviceInfoData, SPDRP_DEVICEDESC, &Info->Description,
                              &Info->DescriptionSize) &&
      GetInstanceIdText(DeviceInfoSet, DeviceInfoData, &Info->InstanceId, &Info->InstanceIdSize)) {
    Info->SerialNumber = DeriveSerialNumber(DeviceInfoData, Info->InstanceId);
    if (Info->SerialNumber != nullptr) return TRUE;
  }
  LocalFree(Info->Description);
  LocalFree(Info->SerialNumber);
  LocalFree(Info->InstanceId);
  Info->Description = Info->SerialNumber = Info->InstanceId = nullptr;
  Info->DescriptionSize = Info->SerialNumberSize = Info->InstanceIdSize = 0;
  return FALSE;
}
