// Device interfaces: registration on a physical device object, enabling and
// disabling (a symbolic link to the device while enabled), and the listing the
// setup side and tests read.
#include "emu/kernel/device_interfaces.h"

#include <cstdio>
#include <mutex>

#include "driver/platform/nt_pool.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/device_tree.h"
#include "emu/kernel/io_internal.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/pool.h"

namespace emu {
namespace {

// Pool tag of the name buffers handed to drivers.
constexpr uint32_t kInterfaceNameTag = PoolTag("IoSl");

// Records that differ only in their reference string have the same linkObjectName and therefore
// share one symbolic link.
struct InterfaceRecord {
  DeviceInterfaceInfo info;
  std::u16string linkObjectName;  // the name without the reference string
};

// Guards g_interfaces and the records in it. The functions ending in Locked expect the caller to
// hold it.
std::mutex g_mutex;
std::vector<InterfaceRecord> g_interfaces;

// Folds only the ASCII letters a to z, by subtracting 32 ('a' 97 becomes 'A' 65). Other characters
// must match exactly.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The pointer is good only while g_mutex stays held: a registration may grow the vector and move
// its records. Null means that no record has the name.
InterfaceRecord* FindLocked(std::u16string_view name) {
  std::u16string canonical = CanonicalObjectName(name);
  for (auto& record : g_interfaces) {
    if (EqualNoCase(record.info.symbolicLinkName, canonical)) return &record;
  }
  return nullptr;
}

// Tells whether another enabled record still uses the same link. The record to leave out is
// recognised by its address, so pass the element of g_interfaces itself and not a copy.
bool LinkStillWantedLocked(const InterfaceRecord& except) {
  for (const auto& record : g_interfaces) {
    if (&record != &except && record.info.enabled &&
        EqualNoCase(record.linkObjectName, except.linkObjectName)) {
      return true;
    }
  }
  return false;
}

// Caller holds g_mutex.
void DisableLocked(InterfaceRecord& record) {
  record.info.enabled = false;
  // With two enabled records on one link, disabling the first keeps the link and disabling the
  // second deletes it.
  if (!LinkStillWantedLocked(record)) DeleteSymbolicLink(record.linkObjectName);
}

// Length counts bytes and decides where the text ends, so no terminator is needed. A null string
// or buffer gives empty text, which registration takes as no reference string.
std::u16string FromUnicodeString(PCUNICODE_STRING text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

}  // namespace

std::u16string GuidText(const GUID& guid) {
  // The text is 38 characters, braces and dashes included, so 40 bytes also hold the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return Widen(text);
}

std::vector<DeviceInterfaceInfo> ListDeviceInterfaces() {
  std::lock_guard lock(g_mutex);
  std::vector<DeviceInterfaceInfo> list;
  for (const auto& record : g_interfaces) list.push_back(record.info);
  return list;
}

std::vector<DeviceInterfaceInfo> ListDeviceInterfaces(const GUID& classGuid) {
  std::lock_guard lock(g_mutex);
  std::vector<DeviceInterfaceInfo> list;
  for (const auto& record : g_interfaces) {
    if (RtlEqualMemory(&record.info.classGuid, &classGuid, sizeof(GUID))) {
      list.push_back(record.info);
    }
  }
  return list;
}

// Returns a copy, which stays usable after the lock is released but does not follow later changes
// to the record.
std::optional<DeviceInterfaceInfo> FindDeviceInterface(std::u16string_view symbolicLinkName) {
  std::lock_guard lock(g_mutex);
  const InterfaceRecord* record = FindLocked(symbolicLinkName);
  if (record == nullptr) return std::nullopt;
  return record->info;
}

namespace io_internal {

// A physical device object that goes away takes its interfaces' links with it;
// the registrations stay, as they do in the registry.
void ForgetDeviceInterfacesOf(PDEVICE_OBJECT device) {
  std::lock_guard lock(g_mutex);
  for (auto& record : g_interfaces) {
    if (record.info.physicalDeviceObject != device) continue;
    // Disabled one by one, so a link shared by several records of the device goes with the last of
    // them. With the device pointer cleared, enabling is refused until the interface is registered
    // again.
    if (record.info.enabled) DisableLocked(record);
    record.info.physicalDeviceObject = nullptr;
  }
}

void ResetDeviceInterfaces() {
  std::lock_guard lock(g_mutex);
  g_interfaces.clear();
}

}  // namespace io_internal
}  // namespace emu

EXTERN_C NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                  const GUID* InterfaceClassGuid,
                                                  PUNICODE_STRING ReferenceString,
                                                  PUNICODE_STRING SymbolicLinkName) {
  emu::io_internal::CheckIrql("IoRegisterDeviceInterface", PASSIVE_LEVEL);
  if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Comes before any change, so an injected failure leaves neither a new record nor a changed
  // output string.
  if (emu::ShouldInjectFault(emu::FaultSite::DeviceInterface)) return STATUS_INSUFFICIENT_RESOURCES;
  // Interfaces belong to devices the Plug and Play manager knows: a physical
  // device object reported by a bus driver, never a function device.
  auto node = emu::FindByPhysicalDeviceObject(PhysicalDeviceObject);
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string reference = emu::FromUnicodeString(ReferenceString);
  // The reference string is joined to the link name by a backslash, so a separator inside it would
  // add further path parts.
  if (reference.find_first_of(u"\\/") != std::u16string::npos) return STATUS_INVALID_PARAMETER;

  std::u16string instance = emu::Widen(node->instanceId);
  for (auto& c : instance) {
    if (c == u'\\') c = u'#';
  }
  std::u16string linkObject = u"\\??\\" + instance + u"#" + emu::GuidText(*InterfaceClassGuid);
  std::u16string name = reference.empty() ? linkObject : linkObject + u"\\" + reference;

  {
    std::lock_guard lock(emu::g_mutex);
    // Registering the same name again adds no second record. It sets the device pointer, which may
    // have been cleared when the device went away, leaves the enabled state alone and hands back
    // the name as first stored.
    if (emu::InterfaceRecord* existing = emu::FindLocked(name)) {
      existing->info.physicalDeviceObject = PhysicalDeviceObject;
      name = existing->info.symbolicLinkName;
    } else {
      emu::InterfaceRecord record;
      record.info.symbolicLinkName = name;
      record.info.classGuid = *InterfaceClassGuid;
      record.info.referenceString = reference;
      record.info.instanceId = node->instanceId;
      record.info.physicalDeviceObject = PhysicalDeviceObject;
      record.linkObjectName = linkObject;
      emu::g_interfaces.push_back(std::move(record));
    }
  }

  // The caller frees the buffer with RtlFreeUnicodeString.
  size_t bytes = (name.size() + 1) * sizeof(WCHAR);
  // Allocated after the lock is released. If this fails the registration stays, and a repeated
  // call finds the existing record.
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, emu::kInterfaceNameTag));
  if (buffer == nullptr) {
    SymbolicLinkName->Buffer = nullptr;
    SymbolicLinkName->Length = SymbolicLinkName->MaximumLength = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = 0;
  SymbolicLinkName->Buffer = buffer;
  // Length leaves the terminator out and MaximumLength includes it: a name of 10 characters gives
  // 20 and 22.
  SymbolicLinkName->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName,
                                                  BOOLEAN Enable) {
  emu::io_internal::CheckIrql("IoSetDeviceInterfaceState", PASSIVE_LEVEL);
  if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string name = emu::FromUnicodeString(SymbolicLinkName);
  // Held until return, so testing whether the link is wanted, creating or deleting it and changing
  // the flag are one step for other threads.
  std::lock_guard lock(emu::g_mutex);
  emu::InterfaceRecord* record = emu::FindLocked(name);
  if (record == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!Enable) {
    // Disabling an interface that is not enabled gives the same status as an unknown name.
    if (!record->info.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    emu::DisableLocked(*record);
    return STATUS_SUCCESS;
  }
  // This status is informational, so NT_SUCCESS accepts it: enabling twice is not a failure to
  // callers that test that way.
  if (record->info.enabled) return STATUS_OBJECT_NAME_EXISTS;
  if (emu::ShouldInjectFault(emu::FaultSite::DeviceInterface)) return STATUS_INSUFFICIENT_RESOURCES;
  if (record->info.physicalDeviceObject == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // Only the first enabled record of a shared link creates it. The flag is set after that
  // succeeds, so a failed creation leaves the interface disabled and the call can be repeated.
  if (!emu::LinkStillWantedLocked(*record)) {
    NTSTATUS status =
        emu::CreateDeviceSymbolicLink(record->linkObjectName, record->info.physicalDeviceObject);
    if (!NT_SUCCESS(status)) return status;
  }
  record->info.enabled = true;
  return STATUS_SUCCESS;
}
