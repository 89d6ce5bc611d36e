// The user-mode registry functions over the machine-wide registry store. Names
// and text data cross in the machine's ANSI code page (a character it lacks reads
// back as '?'); the store keeps text as UTF-16, as the kernel reads it, so a
// REG_SZ written here has twice as many bytes in the store as the caller passed.
#include "emu/win32/registry_api.h"

#include "emu/kernel/fault_injection.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/kernel/registry_store.h"
#include "emu/win32/ansi_codepage.h"

namespace {

using emu::RegKey;
using emu::RegStatus;

// Serves the ANSI registry calls by turning each into an operation on the registry store. The
// calls on keys and values first pass the fault injection check, then Resolve turns the handle
// into a RegKey and checks its rights, Widen converts the names, and ToWin32 maps the store's
// status to an error code. Opening or creating a key enters an OpenKey in openKeys with the rights
// asked for at that moment, and later value calls are held to those rights until RegCloseKey
// removes the entry. Predefined keys have no entry in the table.
struct OpenKey {
  RegKey key;
  REGSAM access;
};

// Guards openKeys and nextKeyHandle. It is held for table access only, not while the store is
// called.
std::mutex keysLock;
std::map<uintptr_t, OpenKey> openKeys;
// Handles count up from here in steps of 4, starting below 0x80000000 where the predefined keys
// begin. Closing a key does not give its number back, so a stale handle is not soon mistaken for a
// newer key.
uintptr_t nextKeyHandle = 0x52470000;

// The predefined keys are 32-bit numbers 0x80000000 to 0x80000005, sign-extended
// on 64-bit targets as the platform defines them.
std::optional<uint32_t> PredefinedNumber(HKEY hKey) {
  uint64_t value = reinterpret_cast<uintptr_t>(hKey);
  uint32_t high = static_cast<uint32_t>(value >> 32);
  uint32_t low = static_cast<uint32_t>(value);
  // Both 0x80000002 and 0xFFFFFFFF80000002 come out as 0x80000002; any other upper half, or a
  // lower half such as 0x80000006, is an ordinary handle. On 32-bit targets the upper half is 0.
  if ((high != 0 && high != 0xFFFFFFFFu) || low < 0x80000000u || low > 0x80000005u) {
    return std::nullopt;
  }
  return low;
}

bool IsPredefined(HKEY hKey) { return PredefinedNumber(hKey).has_value(); }

// Several statuses share one error code, so a caller cannot tell a missing key from a missing
// path. A status without a case of its own ends as ERROR_GEN_FAILURE.
LONG ToWin32(RegStatus status) {
  switch (status) {
    case RegStatus::Ok: return ERROR_SUCCESS;
    case RegStatus::NotFound:
    case RegStatus::PathNotFound: return ERROR_FILE_NOT_FOUND;
    case RegStatus::KeyDeleted: return ERROR_KEY_DELETED;
    case RegStatus::HasSubkeys:
    case RegStatus::AccessDenied: return ERROR_ACCESS_DENIED;
    case RegStatus::ChildMustBeVolatile: return ERROR_CHILD_MUST_BE_VOLATILE;
    case RegStatus::InvalidName: return ERROR_INVALID_PARAMETER;
    case RegStatus::NoMoreEntries: return ERROR_NO_MORE_ITEMS;
  }
  return ERROR_GEN_FAILURE;
}

// Takes the length as given, so zero characters inside the text are converted too; REG_MULTI_SZ
// data needs them between its strings.
std::u16string Widen(const char* text, size_t length) {
  return emu::win32::Utf16FromAnsi(std::string_view(text, length));
}

// A null name becomes an empty one, so the store sees no difference between the two.
std::u16string Widen(const char* text) {
  if (text == nullptr) return {};
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return Widen(text, length);
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The caller's view of a stored value: text types narrowed, others as stored.
std::vector<uint8_t> Narrow(const emu::RegValue& value) {
  if (!IsText(value.type)) return value.data;
  // An odd last byte is dropped: 5 stored bytes give 2 characters.
  std::u16string wide(value.data.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    // The low byte comes first, the order RegSetValueExA writes: bytes 41 00 are the character
    // 0x0041.
    wide[i] = static_cast<char16_t>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
  }
  std::string narrow = emu::win32::AnsiFromUtf16(wide);
  return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

// The key a handle names, checked for the access an operation needs. Predefined
// keys carry every right.
LONG Resolve(HKEY hKey, REGSAM needed, RegKey* out) {
  if (IsPredefined(hKey)) {
    auto path = emu::registry::KernelPathOfPredefinedKey(*PredefinedNumber(hKey));
    if (!path) return ERROR_INVALID_HANDLE;
    // The path is opened from the root on each call, with an empty RegKey as base, and the needed
    // rights are not looked at.
    return ToWin32(emu::registry::OpenKey(RegKey{}, *path, out));
  }
  std::lock_guard guard(keysLock);
  auto found = openKeys.find(reinterpret_cast<uintptr_t>(hKey));
  if (found == openKeys.end()) return ERROR_INVALID_HANDLE;
  // All needed bits must be present. Opening and creating keys pass 0, so any open handle can
  // serve as their base.
  if ((found->second.access & needed) != needed) return ERROR_ACCESS_DENIED;
  *out = found->second.key;
  return ERROR_SUCCESS;
}

HKEY NewHandle(RegKey key, REGSAM access) {
  std::lock_guard guard(keysLock);
  uintptr_t handle = nextKeyHandle;
  nextKeyHandle += 4;
  openKeys.emplace(handle, OpenKey{key, access});
  return reinterpret_cast<HKEY>(handle);
}

// Rights as the key's access mask grants them: the generic masks expand to the
// specific value rights.
REGSAM Effective(REGSAM samDesired) {
  // The generic bits stay set beside the specific ones they add. GENERIC_READ alone thus brings in
  // KEY_QUERY_VALUE, the bit Resolve tests for a query.
  REGSAM access = samDesired;
  if (samDesired & GENERIC_READ) access |= KEY_READ;
  if (samDesired & GENERIC_WRITE) access |= KEY_WRITE;
  if (samDesired & GENERIC_ALL) access |= KEY_ALL_ACCESS;
  return access;
}

}  // namespace

EXTERN_C LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                   PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (emu::ShouldInjectFault(emu::FaultSite::UserRegistry)) return ERROR_NOT_ENOUGH_MEMORY;
  RegKey base;
  // The new handle's rights come from samDesired alone, not from those of the base handle.
  if (LONG error = Resolve(hKey, 0, &base); error != ERROR_SUCCESS) return error;
  RegKey key;
  RegStatus status = emu::registry::OpenKey(base, Widen(lpSubKey), &key);
  if (status != RegStatus::Ok) return ToWin32(status);
  *phkResult = NewHandle(key, Effective(samDesired));
  return ERROR_SUCCESS;
}

EXTERN_C LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                     DWORD dwOptions, REGSAM samDesired,
                                     LPVOID lpSecurityAttributes, PHKEY phkResult,
                                     LPDWORD lpdwDisposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (emu::ShouldInjectFault(emu::FaultSite::UserRegistry)) return ERROR_NOT_ENOUGH_MEMORY;
  RegKey base;
  if (LONG error = Resolve(hKey, 0, &base); error != ERROR_SUCCESS) return error;
  emu::RegCreateOptions options;
  options.isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  // Missing keys along the path are made as well: creating A\B\C where only A exists makes B and
  // C.
  options.createIntermediate = true;
  RegKey key;
  bool created = false;
  RegStatus status = emu::registry::CreateKey(base, Widen(lpSubKey), options, &key, &created);
  if (status != RegStatus::Ok) return ToWin32(status);
  *phkResult = NewHandle(key, Effective(samDesired));
  if (lpdwDisposition != nullptr) {
    *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return ERROR_SUCCESS;
}

EXTERN_C LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                    const BYTE* lpData, DWORD cbData) {
  // A null pointer is accepted with a size of 0 and stores a value without data.
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  if (emu::ShouldInjectFault(emu::FaultSite::UserRegistry)) return ERROR_NOT_ENOUGH_MEMORY;
  RegKey key;
  if (LONG error = Resolve(hKey, KEY_SET_VALUE, &key); error != ERROR_SUCCESS) return error;
  std::vector<uint8_t> data;
  if (IsText(dwType)) {
    // The terminator counts only if cbData includes it; none is added. "AB" with cbData 3 is
    // stored as 41 00 42 00 00 00.
    std::u16string wide = Widen(reinterpret_cast<const char*>(lpData), cbData);
    for (char16_t c : wide) {
      data.push_back(static_cast<uint8_t>(c & 0xFF));
      data.push_back(static_cast<uint8_t>(c >> 8));
    }
  } else if (cbData != 0) {
    data.assign(lpData, lpData + cbData);
  }
  return ToWin32(emu::registry::SetValue(key, Widen(lpValueName), dwType, data));
}

EXTERN_C LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (emu::ShouldInjectFault(emu::FaultSite::UserRegistry)) return ERROR_NOT_ENOUGH_MEMORY;
  RegKey key;
  if (LONG error = Resolve(hKey, KEY_QUERY_VALUE, &key); error != ERROR_SUCCESS) return error;
  emu::RegValue value;
  RegStatus status = emu::registry::QueryValue(key, Widen(lpValueName), &value);
  if (status != RegStatus::Ok) return ToWin32(status);
  std::vector<uint8_t> data = Narrow(value);
  if (lpType != nullptr) *lpType = value.type;
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  // The caller's buffer size has to be saved before the needed size overwrites it. For the stored
  // text "AB" with its terminator and a 2-byte buffer, *lpcbData becomes 3, the result is
  // ERROR_MORE_DATA and lpData is left untouched. A null lpData only asks for the size and
  // succeeds.
  DWORD room = *lpcbData;
  *lpcbData = static_cast<DWORD>(data.size());
  if (lpData == nullptr) return ERROR_SUCCESS;
  if (room < data.size()) return ERROR_MORE_DATA;
  for (size_t i = 0; i < data.size(); ++i) lpData[i] = data[i];
  return ERROR_SUCCESS;
}

EXTERN_C LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  if (emu::ShouldInjectFault(emu::FaultSite::UserRegistry)) return ERROR_NOT_ENOUGH_MEMORY;
  RegKey key;
  // Deleting a value takes the same right as writing one.
  if (LONG error = Resolve(hKey, KEY_SET_VALUE, &key); error != ERROR_SUCCESS) return error;
  return ToWin32(emu::registry::DeleteValue(key, Widen(lpValueName)));
}

EXTERN_C LONG WINAPI RegCloseKey(HKEY hKey) {
  // Closing a predefined key succeeds and changes nothing. For other handles a second close finds
  // no entry and reports ERROR_INVALID_HANDLE.
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  std::lock_guard guard(keysLock);
  if (openKeys.erase(reinterpret_cast<uintptr_t>(hKey)) == 0) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}
