// The setup API over the machine's device tree. A device information set is a
// list of elements, each naming one device node; the element's Reserved member
// identifies it within its set. Device properties are the values of the
// device's Enum key and its two device keys live where the kernel finds them.
#include "emu/win32/setupapi.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/kernel/device_tree.h"
#include "emu/win32/cfgmgr32.h"
#include "emu/win32/msports.h"
#include "emu/win32/registry_api.h"

namespace {

// What this machine's system libraries offer to the libraries setup and Device
// Manager load (co-installers, property page providers). The table keeps every
// one of them in each program that uses the setup API, so a loaded library
// finds them all by name.
[[gnu::used]] const void* const kSystemExports[] = {
    reinterpret_cast<const void*>(&GetLastError),
    reinterpret_cast<const void*>(&SetLastError),
    reinterpret_cast<const void*>(&wsprintfA),
    reinterpret_cast<const void*>(&RegOpenKeyExA),
    reinterpret_cast<const void*>(&RegCreateKeyExA),
    reinterpret_cast<const void*>(&RegSetValueExA),
    reinterpret_cast<const void*>(&RegQueryValueExA),
    reinterpret_cast<const void*>(&RegDeleteValueA),
    reinterpret_cast<const void*>(&RegCloseKey),
    reinterpret_cast<const void*>(&ComDBOpen),
    reinterpret_cast<const void*>(&ComDBClose),
    reinterpret_cast<const void*>(&ComDBClaimNextFreePort),
    reinterpret_cast<const void*>(&ComDBReleasePort),
    reinterpret_cast<const void*>(&SetupDiCreateDeviceInfoList),
    reinterpret_cast<const void*>(&SetupDiGetClassDevsA),
    reinterpret_cast<const void*>(&SetupDiDestroyDeviceInfoList),
    reinterpret_cast<const void*>(&SetupDiEnumDeviceInfo),
    reinterpret_cast<const void*>(&SetupDiOpenDeviceInfoA),
    reinterpret_cast<const void*>(&SetupDiGetDeviceInstanceIdA),
    reinterpret_cast<const void*>(&SetupDiCreateDevRegKeyA),
    reinterpret_cast<const void*>(&SetupDiOpenDevRegKey),
    reinterpret_cast<const void*>(&SetupDiGetDeviceRegistryPropertyA),
    reinterpret_cast<const void*>(&SetupDiSetDeviceRegistryPropertyA),
    reinterpret_cast<const void*>(&CM_Get_Parent),
    reinterpret_cast<const void*>(&CM_Get_Child),
    reinterpret_cast<const void*>(&CM_Get_Device_ID_Size),
    reinterpret_cast<const void*>(&CM_Get_Device_IDA),
};

// One member of a set. The cookie is drawn from a counter shared by the sets, so a SP_DEVINFO_DATA
// filled from one set does not match an element of another, even when both name the same device
// node.
struct Element {
  emu::DevInst devInst;
  ULONG_PTR cookie;
};

// An empty classGuid means the set accepts devices of any class. When it is present,
// SetupDiOpenDeviceInfoA refuses devices of other classes.
struct DeviceInfoSet {
  std::optional<GUID> classGuid;
  std::vector<Element> elements;
};

// Guards the set table and both counters below. It is not recursive, so a function that takes it,
// such as NewSet or Resolve, must not be called while it is held.
std::mutex setsLock;
std::map<uintptr_t, DeviceInfoSet> sets;
// Advances by 4 with each new set (0x53440000, then 0x53440004) and does not go back when a set is
// destroyed, so a stale handle does not quickly come to name a newer set.
uintptr_t nextSetHandle = 0x53440000;
// Starts at 1, so a caller's structure whose Reserved member is still zero matches no element in
// Resolve.
ULONG_PTR nextCookie = 1;

// Records the error and yields FALSE, so a failing call can leave in one return statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The key-returning calls report failure as INVALID_HANDLE_VALUE, not null, so callers have to
// compare with that value.
HKEY FailKey(DWORD error) {
  SetLastError(error);
  return (HKEY)INVALID_HANDLE_VALUE;
}

// Clears the last error as well, so a code left by an earlier call is not mistaken for the result
// of this one.
BOOL Succeed() {
  SetLastError(NO_ERROR);
  return TRUE;
}

// Comparing raw bytes is sound because a GUID's members (4, 2, 2 and 8 bytes) fill its 16 bytes
// with no padding.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The sizes are compared first because std::equal walks b for as many characters as a has and
// would otherwise run past a shorter b.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: toupper is undefined for negative values, which a plain char above
           // 0x7F can be.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Stores the set under a fresh handle. It takes setsLock itself, so the caller must have released
// it, and it leaves the last error to the caller.
HDEVINFO NewSet(DeviceInfoSet set) {
  std::lock_guard guard(setsLock);
  uintptr_t handle = nextSetHandle;
  nextSetHandle += 4;
  sets.emplace(handle, std::move(set));
  return reinterpret_cast<HDEVINFO>(handle);
}

// Requires a non-null structure and leaves cbSize alone; the callers have already checked that
// member. The DevInst and Reserved written here are the pair Resolve later looks for.
void Fill(PSP_DEVINFO_DATA data, const Element& element, const GUID& classGuid) {
  data->ClassGuid = classGuid;
  data->DevInst = element.devInst;
  data->Reserved = element.cookie;
}

// The device node an element of a set names, or the error to report.
struct Resolved {
  // The node is meaningful only while this is NO_ERROR; the failing returns leave it
  // default-constructed.
  DWORD error = NO_ERROR;
  emu::DeviceNode node;
};

// Turns a caller's set handle and element structure into the current device node. Checks run in a
// fixed order: the handle, then the structure and its cbSize, then membership in the set, then
// whether the device still exists. The first that fails decides the error. The callers test it
// before touching the node.
Resolved Resolve(HDEVINFO setHandle, PSP_DEVINFO_DATA data) {
  std::optional<emu::DevInst> devInst;
  {
    std::lock_guard guard(setsLock);
    auto set = sets.find(reinterpret_cast<uintptr_t>(setHandle));
    if (setHandle == INVALID_HANDLE_VALUE || set == sets.end()) {
      return {ERROR_INVALID_HANDLE, {}};
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
      return {ERROR_INVALID_USER_BUFFER, {}};
    }
    for (const Element& element : set->second.elements) {
      // Both values must agree, so a structure whose DevInst was altered after it was filled is
      // rejected although its cookie is known.
      if (element.cookie == data->Reserved && element.devInst == data->DevInst) {
        devInst = element.devInst;
      }
    }
  }
  if (!devInst) {
    return {ERROR_INVALID_PARAMETER, {}};
  }
  // Looked up afresh on each call, after the lock is released, because the set keeps only the
  // DevInst. A device that has left the tree since it was listed is reported here as
  // ERROR_NO_SUCH_DEVINST.
  auto node = emu::GetDeviceNode(*devInst);
  if (!node) {
    return {ERROR_NO_SUCH_DEVINST, {}};
  }
  return {NO_ERROR, *node};
}

// Adds a node to a set (once) and describes its element.
void AddToSet(DeviceInfoSet& set, const emu::DeviceNode& node, PSP_DEVINFO_DATA data) {
  // The caller must hold setsLock even when the set is still a local variable, since a new element
  // takes its cookie from the shared counter. A device already in the set keeps its element and
  // cookie, so structures filled earlier stay valid.
  auto existing = std::find_if(set.elements.begin(), set.elements.end(),
                               [&](const Element& e) { return e.devInst == node.devInst; });
  if (existing == set.elements.end()) {
    set.elements.push_back({node.devInst, nextCookie++});
    // push_back may move the elements and invalidate the iterator, so it is taken again from the
    // end.
    existing = set.elements.end() - 1;
  }
  if (data != nullptr) {
    Fill(data, *existing, node.classGuid);
  }
}

// An enumerator names the first components of the instance IDs it selects:
// "USB" every USB device, "USB\VID_1A2B&PID_0001" the devices of that identity.
bool MatchesEnumerator(std::string_view instanceId, std::string_view enumerator) {
  if (instanceId.size() < enumerator.size() ||
      !EqualNoCase(instanceId.substr(0, enumerator.size()), enumerator)) {
    return false;
  }
  // The prefix must end at a component boundary. With the enumerator "USB", the ID "USB\VID_1A2B"
  // has a backslash at index 3 and matches, while "USBSTOR\DISK" has an "S" there and does not.
  return instanceId.size() == enumerator.size() || instanceId[enumerator.size()] == '\\';
}

// Ties a property code to its value under the device's Enum key. The type is what the setter
// writes; the getter reports the type it finds in the registry.
struct PropertyInfo {
  DWORD property;
  const char* valueName;  // null: not kept in the registry
  DWORD type;
  bool settable;
};

// Driver is closed to SetupDiSetDeviceRegistryPropertyA; in this code AssignDriverKey writes it,
// together with choosing the software key it points to. A row with a null value name must stay not
// settable, because the setter hands the name straight to the registry.
constexpr PropertyInfo kProperties[] = {
    {SPDRP_DEVICEDESC, "DeviceDesc", REG_SZ, true},
    {SPDRP_HARDWAREID, "HardwareID", REG_MULTI_SZ, true},
    {SPDRP_COMPATIBLEIDS, "CompatibleIDs", REG_MULTI_SZ, true},
    {SPDRP_SERVICE, "Service", REG_SZ, true},
    {SPDRP_CLASS, "Class", REG_SZ, false},
    {SPDRP_CLASSGUID, "ClassGUID", REG_SZ, true},
    {SPDRP_DRIVER, "Driver", REG_SZ, false},
    {SPDRP_CONFIGFLAGS, "ConfigFlags", REG_DWORD, true},
    {SPDRP_MFG, "Mfg", REG_SZ, true},
    {SPDRP_FRIENDLYNAME, "FriendlyName", REG_SZ, true},
    {SPDRP_LOCATION_INFORMATION, "LocationInformation", REG_SZ, true},
    {SPDRP_ENUMERATOR_NAME, nullptr, REG_SZ, false},
};

// Gives null for a code without a row, which getter and setter both report as
// ERROR_INVALID_REG_PROPERTY.
const PropertyInfo* FindProperty(DWORD property) {
  for (const PropertyInfo& info : kProperties) {
    if (info.property == property) return &info;
  }
  return nullptr;
}

// Copies a property's data the way every getter of the setup API does.
BOOL ReturnData(DWORD type, const BYTE* bytes, DWORD size, PDWORD typeOut, PBYTE buffer,
                DWORD bufferSize, PDWORD requiredSize) {
  // Type and size are written before the buffer is checked, so a caller can ask for the size
  // first. For the ID "USB\A\1", 7 characters and a terminator, a call with a zero-sized buffer
  // fails with ERROR_INSUFFICIENT_BUFFER but sets the required size to 8.
  if (typeOut != nullptr) *typeOut = type;
  if (requiredSize != nullptr) *requiredSize = size;
  if (bufferSize < size) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Empty data skips the copy, as both pointers may then be null.
  if (size != 0) std::memcpy(buffer, bytes, size);
  return Succeed();
}

std::string FormatGuid(const GUID& g) {
  // The braces, 32 hex digits and 4 hyphens make 38 characters, 39 with the terminator.
  char text[40];
  wsprintfA(text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
            g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
            g.Data4[7]);
  return text;
}

// The "Driver" value of the device: the software key's path below Control\Class.
std::optional<std::string> ReadDriverValue(const emu::DeviceNode& node) {
  HKEY enumKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, emu::EnumSubKey(node.instanceId).c_str(), 0, KEY_QUERY_VALUE,
                    &enumKey) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  char text[MAX_PATH] = {};
  // Holds back the last byte of the zeroed array, so the text stays terminated even if the stored
  // value has no terminator of its own.
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  LONG status = RegQueryValueExA(enumKey, "Driver", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(enumKey);
  // A value of another type or an empty one counts as no driver key, so the creating call assigns
  // one and the opening call reports that the key does not exist.
  if (status != ERROR_SUCCESS || type != REG_SZ || text[0] == '\0') {
    return std::nullopt;
  }
  return std::string(text);
}

// Ends in a backslash so that a "Driver" value can be appended directly.
const char kClassRoot[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\";

// Gives the device a software key of its class (the next free NNNN) and records
// it as the device's "Driver".
std::optional<std::string> AssignDriverKey(const emu::DeviceNode& node) {
  std::string classKey = FormatGuid(node.classGuid);
  // Probes upward from 0000 and takes the first number whose key does not open: with 0000 and 0001
  // present, the device gets 0002. The software key itself is not created here;
  // SetupDiCreateDevRegKeyA does that with the returned path. When all 10000 numbers are in use
  // the result is none.
  for (int index = 0; index < 10000; ++index) {
    char instance[8];
    wsprintfA(instance, "%04d", index);
    std::string candidate = classKey + "\\" + instance;
    HKEY probe = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kClassRoot + candidate).c_str(), 0, KEY_QUERY_VALUE,
                      &probe) == ERROR_SUCCESS) {
      RegCloseKey(probe);
      continue;
    }
    HKEY enumKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, emu::EnumSubKey(node.instanceId).c_str(), 0, KEY_SET_VALUE,
                      &enumKey) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    LONG status = RegSetValueExA(enumKey, "Driver", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(candidate.c_str()),
                                 static_cast<DWORD>(candidate.size() + 1));
    RegCloseKey(enumKey);
    if (status != ERROR_SUCCESS) return std::nullopt;
    // Reached only once the value is stored; a failed write returns before the device's keys are
    // refreshed.
    emu::RefreshDeviceKeys(node.devInst);
    return candidate;
  }
  return std::nullopt;
}

// Checks the arguments shared by the two device-key calls.
DWORD CheckKeyRequest(DWORD scope, DWORD keyType) {
  // Hardware-profile-specific keys are not kept on this machine.
  if (scope != DICS_FLAG_GLOBAL) return ERROR_INVALID_FLAGS;
  // Compared for equality, not as flags, so a request combining both keys is refused. The callers
  // rely on this when they treat anything other than DIREG_DEV as the software key.
  if (keyType != DIREG_DEV && keyType != DIREG_DRV) return ERROR_INVALID_FLAGS;
  return NO_ERROR;
}

}  // namespace

// Makes an empty set, to be filled through SetupDiOpenDeviceInfoA. A null ClassGuid leaves it open
// to every class.
EXTERN_C HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent) {
  DeviceInfoSet set;
  if (ClassGuid != nullptr) set.classGuid = *ClassGuid;
  HDEVINFO handle = NewSet(std::move(set));
  SetLastError(NO_ERROR);
  return handle;
}

// Takes a snapshot: devices that appear later are not added to the set. The filters combine, so a
// device must pass the class, presence and enumerator tests that were asked for. No match still
// gives a valid, empty set.
EXTERN_C HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator,
                                              HWND hwndParent, DWORD Flags) {
  if ((Flags & DIGCF_DEVICEINTERFACE) != 0) {
    // Interface lists are not offered by this machine's setup API.
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  // With DIGCF_ALLCLASSES the ClassGuid argument is ignored, even if given, and the set is left
  // without a class.
  bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
  if (!allClasses && ClassGuid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DeviceInfoSet set;
  if (!allClasses) set.classGuid = *ClassGuid;
  {
    // Held for the cookies AddToSet hands out. The block must close before NewSet, which locks the
    // same mutex and would otherwise deadlock.
    std::lock_guard guard(setsLock);
    for (const emu::DeviceNode& node : emu::DeviceNodes()) {
      if (!allClasses && !SameGuid(node.classGuid, *ClassGuid)) continue;
      if ((Flags & DIGCF_PRESENT) != 0 && !node.present) continue;
      if (Enumerator != nullptr && !MatchesEnumerator(node.instanceId, Enumerator)) continue;
      AddToSet(set, node, nullptr);
    }
  }
  HDEVINFO handle = NewSet(std::move(set));
  SetLastError(NO_ERROR);
  return handle;
}

// Drops the set and its elements, leaving the devices alone. An unknown handle, or one already
// destroyed, erases nothing and is reported as invalid.
EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  std::lock_guard guard(setsLock);
  if (sets.erase(reinterpret_cast<uintptr_t>(DeviceInfoSet)) == 0) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return Succeed();
}

// Callers count MemberIndex up from 0 until ERROR_NO_MORE_ITEMS. Elements are kept in the order
// they were added, and a device opened into the set meanwhile goes to the end, so earlier indexes
// do not shift.
EXTERN_C BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                           PSP_DEVINFO_DATA DeviceInfoData) {
  Element element{};
  {
    std::lock_guard guard(setsLock);
    auto set = sets.find(reinterpret_cast<uintptr_t>(DeviceInfoSet));
    if (set == sets.end()) return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
      return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (MemberIndex >= set->second.elements.size()) return Fail(ERROR_NO_MORE_ITEMS);
    // Copied out so that the lock can be released before the device tree is asked.
    element = set->second.elements[MemberIndex];
  }
  auto node = emu::GetDeviceNode(element.devInst);
  // A device that is gone still fills its slot, with a zero class GUID, so the enumeration carries
  // on past it. Using that element afterwards fails in Resolve.
  Fill(DeviceInfoData, element, node ? node->classGuid : GUID{});
  return Succeed();
}

// Adds one device, by its instance ID, to an existing set. Opening a device the set already holds
// succeeds and describes the same element again. DeviceInfoData may be null when the caller does
// not need the description.
EXTERN_C BOOL WINAPI SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, LPCSTR DeviceInstanceId,
                                            HWND hwndParent, DWORD OpenFlags,
                                            PSP_DEVINFO_DATA DeviceInfoData) {
  if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (DeviceInstanceId == nullptr) return Fail(ERROR_INVALID_DEVINST_NAME);
  // Looked up before the lock is taken, but a miss is reported only after the handle has been
  // checked, so a bad handle takes precedence over an unknown device.
  auto node = emu::FindByInstanceId(DeviceInstanceId);
  std::lock_guard guard(setsLock);
  auto set = sets.find(reinterpret_cast<uintptr_t>(DeviceInfoSet));
  if (set == sets.end()) return Fail(ERROR_INVALID_HANDLE);
  if (!node) return Fail(ERROR_NO_SUCH_DEVINST);
  if (set->second.classGuid && !SameGuid(*set->second.classGuid, node->classGuid)) {
    return Fail(ERROR_CLASS_MISMATCH);
  }
  AddToSet(set->second, *node, DeviceInfoData);
  return Succeed();
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData,
                                                 LPSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                                 LPDWORD RequiredSize) {
  Resolved resolved = Resolve(DeviceInfoSet, DeviceInfoData);
  if (resolved.error != NO_ERROR) return Fail(resolved.error);
  if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  const std::string& id = resolved.node.instanceId;
  // The size counts the terminator, and no type is passed back since this call has no parameter
  // for it.
  return ReturnData(REG_SZ, reinterpret_cast<const BYTE*>(id.c_str()),
                    static_cast<DWORD>(id.size() + 1), nullptr,
                    reinterpret_cast<PBYTE>(DeviceInstanceId), DeviceInstanceIdSize, RequiredSize);
}

// Opens the device's hardware or software key, creating it if it is absent. The caller owns the
// returned key and must close it.
EXTERN_C HKEY WINAPI SetupDiCreateDevRegKeyA(HDEVINFO DeviceInfoSet,
                                             PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                             DWORD HwProfile, DWORD KeyType, HINF InfHandle,
                                             LPCSTR InfSectionName) {
  Resolved resolved = Resolve(DeviceInfoSet, DeviceInfoData);
  if (resolved.error != NO_ERROR) return FailKey(resolved.error);
  if (DWORD error = CheckKeyRequest(Scope, KeyType); error != NO_ERROR) return FailKey(error);
  if (InfHandle != nullptr && InfHandle != INVALID_HANDLE_VALUE) {
    // No installation information is processed on this machine.
    return FailKey(ERROR_NOT_SUPPORTED);
  }
  std::string path;
  if (KeyType == DIREG_DEV) {
    path = emu::HardwareSubKey(resolved.node.instanceId);
  } else {
    auto driver = ReadDriverValue(resolved.node);
    // Only this call assigns a software key. A device that already has a "Driver" value keeps it,
    // so repeated calls lead to the same key.
    if (!driver) driver = AssignDriverKey(resolved.node);
    if (!driver) return FailKey(ERROR_KEY_DOES_NOT_EXIST);
    path = kClassRoot + *driver;
  }
  HKEY key = nullptr;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return FailKey(static_cast<DWORD>(status));
  SetLastError(NO_ERROR);
  return key;
}

// Like SetupDiCreateDevRegKeyA but creates nothing: a device without a "Driver" value, or whose
// key is absent, gives ERROR_KEY_DOES_NOT_EXIST. Access is limited to what samDesired asks for,
// and the caller closes the key.
EXTERN_C HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          DWORD Scope, DWORD HwProfile, DWORD KeyType,
                                          REGSAM samDesired) {
  Resolved resolved = Resolve(DeviceInfoSet, DeviceInfoData);
  if (resolved.error != NO_ERROR) return FailKey(resolved.error);
  if (DWORD error = CheckKeyRequest(Scope, KeyType); error != NO_ERROR) return FailKey(error);
  std::string path;
  if (KeyType == DIREG_DEV) {
    path = emu::HardwareSubKey(resolved.node.instanceId);
  } else {
    auto driver = ReadDriverValue(resolved.node);
    if (!driver) return FailKey(ERROR_KEY_DOES_NOT_EXIST);
    path = kClassRoot + *driver;
  }
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
  // Translated so that a missing key gives the same error as a missing "Driver" value; other
  // registry errors are passed on unchanged.
  if (status == ERROR_FILE_NOT_FOUND) return FailKey(ERROR_KEY_DOES_NOT_EXIST);
  if (status != ERROR_SUCCESS) return FailKey(static_cast<DWORD>(status));
  SetLastError(NO_ERROR);
  return key;
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                                       PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, PDWORD PropertyRegDataType,
                                                       PBYTE PropertyBuffer,
                                                       DWORD PropertyBufferSize,
                                                       PDWORD RequiredSize) {
  Resolved resolved = Resolve(DeviceInfoSet, DeviceInfoData);
  if (resolved.error != NO_ERROR) return Fail(resolved.error);
  const PropertyInfo* info = FindProperty(Property);
  if (info == nullptr) return Fail(ERROR_INVALID_REG_PROPERTY);
  if (PropertyBuffer == nullptr && PropertyBufferSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);

  if (info->valueName == nullptr) {  // SPDRP_ENUMERATOR_NAME
    const std::string& text = resolved.node.enumerator;
    return ReturnData(REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1), PropertyRegDataType, PropertyBuffer,
                      PropertyBufferSize, RequiredSize);
  }
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, emu::EnumSubKey(resolved.node.instanceId).c_str(), 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return Fail(ERROR_NO_SUCH_DEVINST);
  }
  DWORD type = 0;
  DWORD size = 0;
  // The first query, without a buffer, only learns the size; the second fetches the data and
  // updates size to what was actually read. An empty value needs no second query.
  LONG status = RegQueryValueExA(key, info->valueName, nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  if (status == ERROR_SUCCESS && size != 0) {
    status = RegQueryValueExA(key, info->valueName, nullptr, &type, data.data(), &size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    // A property the device does not have.
    return Fail(ERROR_INVALID_DATA);
  }
  return ReturnData(type, data.data(), size, PropertyRegDataType, PropertyBuffer, PropertyBufferSize,
                    RequiredSize);
}

EXTERN_C BOOL WINAPI SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                                       PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, const BYTE* PropertyBuffer,
                                                       DWORD PropertyBufferSize) {
  // The checks from here to the size test run before the key is opened, so a refused request
  // changes nothing in the registry.
  Resolved resolved = Resolve(DeviceInfoSet, DeviceInfoData);
  if (resolved.error != NO_ERROR) return Fail(resolved.error);
  const PropertyInfo* info = FindProperty(Property);
  if (info == nullptr || !info->settable) return Fail(ERROR_INVALID_REG_PROPERTY);
  if (PropertyBuffer == nullptr && PropertyBufferSize != 0) return Fail(ERROR_INVALID_PARAMETER);
  // A DWORD property must be exactly 4 bytes. Data for the string types is stored as given, so the
  // caller has to include the terminators in the size.
  if (info->type == REG_DWORD && PropertyBuffer != nullptr && PropertyBufferSize != sizeof(DWORD)) {
    return Fail(ERROR_INVALID_DATA);
  }
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, emu::EnumSubKey(resolved.node.instanceId).c_str(), 0,
                    KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return Fail(ERROR_NO_SUCH_DEVINST);
  }
  LONG status;
  if (PropertyBuffer == nullptr) {
    // No data removes the property.
    status = RegDeleteValueA(key, info->valueName);
    // Removing a property the device does not have counts as success, so the call can be repeated.
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else {
    status = RegSetValueExA(key, info->valueName, 0, info->type, PropertyBuffer, PropertyBufferSize);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  return Succeed();
}
