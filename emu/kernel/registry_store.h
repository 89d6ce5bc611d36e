// The machine-wide registry: one tree of keys and values that the kernel's Zw and
// Rtl routines and the user-mode registry functions all work on.
//
// Keys are named by full kernel paths
// (\Registry\Machine\System\CurrentControlSet\Services\UsbTivOrv) or by a path relative to an open key. Key and value names
// compare case-insensitively and keep the case they were created with. A value is
// a type and raw bytes; text values hold UTF-16LE with their terminator counted,
// as the platform stores them (SzData builds that form).
//
// A RegKey names one key *instance*: when the key is deleted, every RegKey to it
// answers KeyDeleted, even if a key of the same name is created again.
//
// Volatile keys live only in memory: they are left out when the registry is saved
// (reg_file.h). A non-volatile key cannot be created under a volatile one, except
// inside a volatile hive (\Registry\Machine\HARDWARE), where every key is volatile.
//
// Subkeys enumerate in name order (case-insensitive); values in creation order.
//
// Thread-safe: one mutex guards the tree and nothing here calls out while holding
// it. No function throws for a registry condition; each returns a RegStatus.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// Registry value types, with the platform's numbers. The type field is any 32-bit
// number; these are the ones the platform names.
namespace reg_type {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kSz = 1;
inline constexpr uint32_t kExpandSz = 2;
inline constexpr uint32_t kBinary = 3;
inline constexpr uint32_t kDword = 4;
inline constexpr uint32_t kDwordBigEndian = 5;
inline constexpr uint32_t kLink = 6;
inline constexpr uint32_t kMultiSz = 7;
inline constexpr uint32_t kResourceList = 8;
inline constexpr uint32_t kFullResourceDescriptor = 9;
inline constexpr uint32_t kResourceRequirementsList = 10;
inline constexpr uint32_t kQword = 11;
}  // namespace reg_type

enum class RegStatus {
  Ok,
  NotFound,             // the key or value does not exist
  PathNotFound,         // create: a key on the way to the new one does not exist
  KeyDeleted,           // the key this RegKey names has been deleted
  HasSubkeys,           // delete of a key that still has subkeys
  ChildMustBeVolatile,  // non-volatile key asked for under a volatile one
  InvalidName,          // empty or over-long component, path not under \Registry
  NoMoreEntries,        // enumeration index past the last entry
  AccessDenied,         // the root keys (\Registry, \Registry\Machine, \Registry\User)
};
std::string_view RegStatusName(RegStatus status);

// One key instance. id 0 names no key; as a base it means "absolute path".
struct RegKey {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(RegKey, RegKey) = default;
};

struct RegValue {
  std::u16string name;  // empty: the key's default value
  uint32_t type = reg_type::kNone;
  std::vector<uint8_t> data;
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

struct RegKeyInfo {
  std::u16string name;  // last component, as created
  std::u16string path;  // full kernel path, as created
  size_t subkeyCount = 0;
  size_t valueCount = 0;
  size_t maxSubkeyNameChars = 0;
  size_t maxValueNameChars = 0;
  size_t maxValueDataBytes = 0;
  int64_t lastWriteStamp = 0;  // grows with every change to the key; orders writes
  bool isVolatile = false;
};

struct RegCreateOptions {
  bool isVolatile = false;
  // The kernel's create makes only the last component; the user-mode create makes
  // every missing key on the way.
  bool createIntermediate = false;
};

// A saved key: its full path and values (reg_file.h writes these).
struct RegKeySnapshot {
  std::u16string path;
  std::vector<RegValue> values;
  friend bool operator==(const RegKeySnapshot&, const RegKeySnapshot&) = default;
};

namespace registry {

// ---- keys -----------------------------------------------------------------
// `path` is absolute (starts with \Registry) when `base` is empty, otherwise
// relative to `base` (no leading backslash; empty names `base` itself).
RegStatus OpenKey(RegKey base, std::u16string_view path, RegKey* out);
// `created` (optional) tells a new key from an existing one, which is opened as it
// is (its volatility unchanged).
RegStatus CreateKey(RegKey base, std::u16string_view path, const RegCreateOptions& options,
                    RegKey* out, bool* created = nullptr);
// Deletes one key with no subkeys; its values go with it.
RegStatus DeleteKey(RegKey key);
// Deletes a key and everything below it (the .reg file's [-key]).
RegStatus DeleteTree(std::u16string_view absolutePath);
RegStatus QueryKeyInfo(RegKey key, RegKeyInfo* out);
// Name of the index-th subkey in name order.
RegStatus EnumerateSubkey(RegKey key, size_t index, std::u16string* name);

// ---- values ---------------------------------------------------------------
RegStatus SetValue(RegKey key, std::u16string_view name, uint32_t type,
                   std::span<const uint8_t> data);
RegStatus QueryValue(RegKey key, std::u16string_view name, RegValue* out);
RegStatus DeleteValue(RegKey key, std::u16string_view name);
// The index-th value in creation order.
RegStatus EnumerateValue(RegKey key, size_t index, RegValue* out);

// ---- by path, for tests, tools and machine set-up ---------------------------
bool KeyExists(std::u16string_view absolutePath);
std::optional<RegValue> ReadValue(std::u16string_view absolutePath, std::u16string_view name);
// Creates the key and any missing keys on the way (non-volatile), then sets the value.
RegStatus WriteValue(std::u16string_view absolutePath, std::u16string_view name, uint32_t type,
                     std::span<const uint8_t> data);
RegStatus RemoveValue(std::u16string_view absolutePath, std::u16string_view name);

// Every key at or below `absolutePath`, parents before children, subkeys in name
// order; volatile keys (and everything below them) only when asked for.
std::vector<RegKeySnapshot> Snapshot(std::u16string_view absolutePath, bool includeVolatile);

// Back to the machine's initial tree: \Registry\Machine with
// SYSTEM\CurrentControlSet\{Control,Enum,Services}, the COM Name Arbiter key,
// HARDWARE\DEVICEMAP (volatile hive), SOFTWARE\Microsoft\Windows NT\CurrentVersion
// ("CurrentVersion" = "5.1"), and \Registry\User\.DEFAULT. emu::ResetRegistry does this.
void ResetToInitialTree();

// ---- paths ------------------------------------------------------------------
// HKEY_LOCAL_MACHINE\X -> \Registry\Machine\X, HKEY_USERS\X -> \Registry\User\X,
// HKEY_CURRENT_USER\X -> \Registry\User\.DEFAULT\X, HKEY_CLASSES_ROOT\X ->
// \Registry\Machine\Software\Classes\X, HKEY_CURRENT_CONFIG\X ->
// \Registry\Machine\System\CurrentControlSet\Hardware Profiles\Current\X. The short forms HKLM, HKU,
// HKCU, HKCR, HKCC are accepted; case does not matter. nullopt for any other root.
std::optional<std::u16string> KernelPathFromUserPath(std::u16string_view userPath);
// The inverse, with the long root names; nullopt outside the mapped roots.
std::optional<std::u16string> UserPathFromKernelPath(std::u16string_view kernelPath);
// Kernel path of a predefined key by its handle value (0x80000000 HKEY_CLASSES_ROOT,
// ...01 CURRENT_USER, ...02 LOCAL_MACHINE, ...03 USERS, ...05 CURRENT_CONFIG).
std::optional<std::u16string> KernelPathOfPredefinedKey(uintptr_t hkey);

// ---- value data ---------------------------------------------------------------
// UTF-16LE text with its terminator, as REG_SZ / REG_EXPAND_SZ data.
std::vector<uint8_t> SzData(std::u16string_view text);
// Each string with its terminator, then one more terminator.
std::vector<uint8_t> MultiSzData(std::span<const std::u16string> strings);
std::vector<uint8_t> DwordData(uint32_t value);
std::vector<uint8_t> QwordData(uint64_t value);
// Text of REG_SZ-like data, up to the first terminator (or the end).
std::u16string TextOf(std::span<const uint8_t> data);
std::vector<std::u16string> MultiSzOf(std::span<const uint8_t> data);
// nullopt unless the data is exactly 4 (8) bytes.
std::optional<uint32_t> DwordOf(std::span<const uint8_t> data);
std::optional<uint64_t> QwordOf(std::span<const uint8_t> data);

// UTF-8 <-> UTF-16 (for tests and tools; malformed input becomes U+FFFD).
std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view utf16);

}  // namespace registry

// ---- device registry keys ---------------------------------------------------------
// Whoever creates a physical device object (the Plug and Play manager, or a test)
// registers the device's keys so that IoOpenDeviceRegistryKey finds them:
//   hardware key  \Registry\Machine\System\CurrentControlSet\Enum\<instance ID>\Device Parameters
//   driver key    \Registry\Machine\System\CurrentControlSet\Control\Class\{class GUID}\<nnnn>
// IoOpenDeviceRegistryKey creates the hardware key (and the keys on its way) when it
// is missing, as the platform creates "Device Parameters" on first use; the driver
// key is only opened (an empty driverPath: the device has none yet). A later call
// for the same object replaces the paths.
void SetDeviceHardwareKey(const void* pdo, std::u16string devicePath, std::u16string driverPath);
void ForgetDeviceHardwareKey(const void* pdo);
// Every registration dropped (at boot).
void ForgetAllDeviceHardwareKeys();
struct DeviceKeyPaths {
  std::u16string devicePath;
  std::u16string driverPath;
};
std::optional<DeviceKeyPaths> DeviceHardwareKey(const void* pdo);

// The case folding under which key and value names compare (and which
// RtlUpcaseUnicodeChar gives): ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic.
char16_t UpcaseUnicodeChar(char16_t c);
bool EqualNamesIgnoringCase(std::u16string_view a, std::u16string_view b);

}  // namespace emu
