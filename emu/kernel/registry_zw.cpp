// The kernel's registry key and value routines (Zw*) and IoOpenDeviceRegistryKey,
// on the machine-wide registry store.
//
// Key handles are kernel handles in the common handle table, so ZwClose closes
// them. Callers are kernel mode, where the platform does not check a handle's
// granted access against the operation, so neither do we: a key opened with
// STANDARD_RIGHTS_READ can still have values set through it.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "driver/platform/nt_object.h"
#include "driver/platform/nt_registry.h"
#include "driver/platform/nt_sync.h"
#include "emu/kernel/handle_table.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/registry_store.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

// What a registry handle holds: the id of one key instance, not its path. Every handle to a key
// therefore sees its deletion, and none of them moves over to a new key created later under the
// same name.
struct KeyHandleObject final : HandleObject {
  // Explicit, so a bare RegKey cannot turn into a handle object by accident; NewKeyHandle is where
  // these are made.
  explicit KeyHandleObject(RegKey k) : key(k) {}
  RegKey key;
};

// The registry is paged: a call above PASSIVE_LEVEL is reported and refused,
// touching nothing.
bool AtPassiveLevel(const char* routine) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql == PASSIVE_LEVEL) return true;
  VerifierViolation("registry-irql", std::string(routine) + " called at IRQL " +
                                         std::to_string(irql) + "; the registry is PASSIVE_LEVEL only");
  // The callers turn false into STATUS_INVALID_DEVICE_STATE before they look at a handle or write
  // to an output.
  return false;
}

// Only reports; the caller must still return its own error status. It is meant for calls whose
// arguments are malformed, while ordinary registry conditions such as a missing key come back as a
// status with no report.
void BadArgument(const char* routine, const char* what) {
  VerifierViolation("registry-bad-argument", std::string(routine) + ": " + what);
}

// The one place where store results become kernel statuses, so every routine below gives the same
// answer for the same condition. There is no default case, which lets a compiler that checks enum
// switches point out a RegStatus added without a mapping.
NTSTATUS ToNtStatus(RegStatus status) {
  switch (status) {
    case RegStatus::Ok: return STATUS_SUCCESS;
    // Both kinds of "missing" give one status: a caller of ZwCreateKey cannot tell from it that
    // the parent was absent, only that the name could not be reached.
    case RegStatus::NotFound:
    case RegStatus::PathNotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case RegStatus::KeyDeleted: return STATUS_KEY_DELETED;
    case RegStatus::HasSubkeys: return STATUS_CANNOT_DELETE;
    case RegStatus::ChildMustBeVolatile: return STATUS_CHILD_MUST_BE_VOLATILE;
    case RegStatus::InvalidName: return STATUS_OBJECT_NAME_INVALID;
    case RegStatus::NoMoreEntries: return STATUS_NO_MORE_ENTRIES;
    case RegStatus::AccessDenied: return STATUS_ACCESS_DENIED;
  }
  // Reached only for a number outside the enumeration.
  return STATUS_UNSUCCESSFUL;
}

// The key behind a handle; STATUS_INVALID_HANDLE (and a report: a kernel
// component used a handle it does not hold) when it names no open key.
NTSTATUS KeyFromHandle(const char* routine, HANDLE handle, RegKey* key) {
  // The lookup asks for the RegistryKey kind, and the static_cast below depends on that: a handle
  // of this kind must hold a KeyHandleObject, as NewKeyHandle inserts. Finding the handle does not
  // show that its key still exists; the store call that follows answers KeyDeleted if it does not.
  auto object = LookupHandle(handle, HandleKind::RegistryKey);
  if (!object) {
    VerifierViolation("invalid-kernel-handle",
                      std::string(routine) + ": handle " +
                          std::to_string(reinterpret_cast<ULONG_PTR>(handle)) +
                          " is not an open registry key");
    return STATUS_INVALID_HANDLE;
  }
  *key = static_cast<KeyHandleObject&>(*object).key;
  return STATUS_SUCCESS;
}

// A view into the caller's buffer, not a copy, so it is good only while that buffer is. A null
// string or null Buffer gives an empty name, which for values means the default value. Length
// counts bytes: 10 bytes make a view of 5 characters, and no terminator is needed.
std::u16string_view NameOf(const UNICODE_STRING* name) {
  if (!name || !name->Buffer) return {};
  return {name->Buffer, name->Length / sizeof(WCHAR)};
}

// Where ObjectAttributes points: a base key (empty for an absolute name) and the
// name relative to it.
NTSTATUS ResolveAttributes(const char* routine, POBJECT_ATTRIBUTES attributes, RegKey* base,
                           std::u16string_view* path) {
  // Nothing is written to `base` or `path` on the early failures, so callers must check the status
  // before using either.
  if (!attributes) {
    BadArgument(routine, "no OBJECT_ATTRIBUTES");
    return STATUS_INVALID_PARAMETER;
  }
  if (attributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
    BadArgument(routine, "OBJECT_ATTRIBUTES.Length is not the size of the structure");
    return STATUS_INVALID_PARAMETER;
  }
  const UNICODE_STRING* name = attributes->ObjectName;
  // The string must hold whole UTF-16 units and stay within its own buffer: a Length of 7, or of
  // 10 with a MaximumLength of 8, is refused. A zero Length with no Buffer passes and reads as an
  // empty name.
  if (name && (name->Length % 2 != 0 || name->Length > name->MaximumLength ||
               (name->Length && !name->Buffer))) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  *path = NameOf(name);
  *base = RegKey{};
  // With a root directory the name is relative. "Services" is accepted, "\Services" is refused,
  // and an empty name stands for the root key itself, so opening it gives a second handle to the
  // same key.
  if (attributes->RootDirectory) {
    NTSTATUS status = KeyFromHandle(routine, attributes->RootDirectory, base);
    if (!NT_SUCCESS(status)) return status;
    if (!path->empty() && path->front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return STATUS_SUCCESS;
  }
  // Without a root directory the name must be absolute, so an empty one is refused too. Only the
  // leading backslash is checked here; whether the path lies under \Registry is left to the store,
  // which answers InvalidName.
  if (path->empty() || path->front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  return STATUS_SUCCESS;
}

// Each call makes a new handle with its own object, even for a key that is already open, so each
// successful create or open needs its own ZwClose.
HANDLE NewKeyHandle(RegKey key) {
  return InsertHandle(HandleKind::RegistryKey, std::make_shared<KeyHandleObject>(key));
}

// ---- information blocks ----------------------------------------------------------
// The answer of a query: a fixed part (always written once it fits), a name
// copied as far as it fits, and data written only when all of it fits. This is
// the platform's rule: STATUS_BUFFER_TOO_SMALL when not even the fixed part fits
// (nothing written), STATUS_BUFFER_OVERFLOW when only part of the answer fits,
// and ResultLength the full size either way.

constexpr ULONG AlignUp(ULONG value, ULONG alignment) {
  // Rounds up to a multiple of `alignment`, which must be a power of two for the mask to work: 26
  // becomes 28 for 4 and 32 for 8, while 24 stays 24 for both.
  return (value + alignment - 1) & ~(alignment - 1);
}

// Copies bytes instead of storing through a ULONG pointer, so the caller's buffer may have any
// alignment.
void PutUlong(PUCHAR base, size_t offset, ULONG value) { std::memcpy(base + offset, &value, 4); }

// The layout of one reply, filled in by AnswerValue or AnswerKey and carried out by WriteAnswer.
// Offsets count from the start of the caller's buffer. The name and data are views into the
// RegValue or RegKeyInfo being answered, which must outlive the call.
struct Answer {
  // In the forms that carry a name or data this equals the offset of the first variable part,
  // taken with FIELD_OFFSET. Using sizeof instead would count the placeholder array element and
  // any tail padding, and refuse buffers that are just large enough.
  ULONG fixedSize = 0;       // bytes that must fit before anything is written
  ULONG nameOffset = 0;
  std::u16string_view name;  // copied partially when it does not fit
  ULONG dataOffset = 0;
  std::span<const uint8_t> data;
  // Full size including any padding between name and data; it goes to ResultLength whether or not
  // the answer fits.
  ULONG required = 0;
};

// Writes in a fixed order: result length, fixed part, name, data. `fillFixed` is a plain function
// pointer, so the lambdas passed in cannot capture and get their values through `context`. It runs
// only once the fixed part is known to fit, and must not write past fixedSize.
NTSTATUS WriteAnswer(const Answer& a, PVOID buffer, ULONG length, PULONG resultLength,
                     void (*fillFixed)(PUCHAR, const void*), const void* context) {
  *resultLength = a.required;
  // Also covers the size probe with a null buffer and Length 0: each form has a fixed part larger
  // than zero, so the probe returns here with ResultLength set and the buffer untouched.
  if (length < a.fixedSize) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<PUCHAR>(buffer);
  fillFixed(out, context);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG nameBytes = static_cast<ULONG>(a.name.size() * sizeof(WCHAR));
  if (nameBytes) {
    // Example: the key name "Services" is 16 bytes and starts at offset 16 in the basic form. With
    // a length of 26 there is room for 10 bytes, so "Servi" is copied and the status is
    // STATUS_BUFFER_OVERFLOW, while NameLength in the fixed part still says 16.
    ULONG room = length > a.nameOffset ? length - a.nameOffset : 0;
    ULONG copy = nameBytes <= room ? nameBytes : room;
    if (copy < nameBytes) status = STATUS_BUFFER_OVERFLOW;
    std::memcpy(out + a.nameOffset, a.name.data(), copy);
  }
  // A name that was cut short ends the answer: data is not tried, and the overflow status must not
  // be replaced by success.
  if (NT_SUCCESS(status) && !a.data.empty()) {
    // Data is all or nothing. A 4-byte value in the partial form starts at offset 12 and needs 16
    // bytes; with 14 the fixed part is written, no data byte is, and the caller gets
    // STATUS_BUFFER_OVERFLOW.
    if (length < a.dataOffset + a.data.size()) {
      status = STATUS_BUFFER_OVERFLOW;
    } else {
      std::memcpy(out + a.dataOffset, a.data.data(), a.data.size());
    }
  } else if (NT_SUCCESS(status) && length < a.required) {
    // Name complete and no data, yet the buffer is shorter than ResultLength. This happens in the
    // full form, where padding counts: a 3-character name ends at 26 but the answer is 28 bytes
    // long, so a length of 26 or 27 is an overflow.
    status = STATUS_BUFFER_OVERFLOW;
  }
  return status;
}

// Lays out one value for the requested class and hands it to WriteAnswer. The class decides which
// of name and data are sent: basic has only the name, partial only the data, full has both.
// `length` and `resultLength` must already be checked by the caller.
NTSTATUS AnswerValue(const RegValue& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer,
                     ULONG length, PULONG resultLength) {
  const ULONG nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
  const ULONG dataBytes = static_cast<ULONG>(value.data.size());
  // Carries the numbers into the capture-free lambdas. It lives on this stack frame, which is
  // enough because WriteAnswer calls back before it returns.
  struct Fixed {
    const RegValue* value;
    ULONG nameBytes, dataBytes, dataOffset;
  } fixed{&value, nameBytes, dataBytes, 0};
  Answer a;
  switch (infoClass) {
    case KeyValueBasicInformation:
      // For the default value the name is empty, so the fixed part alone is the whole answer and a
      // buffer of exactly that size succeeds.
      a.fixedSize = a.nameOffset = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
      a.name = value.name;
      a.required = a.nameOffset + nameBytes;
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            auto& f = *static_cast<const Fixed*>(c);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type), f.value->type);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength), f.nameBytes);
          },
          &fixed);
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
      // Fixed part, name, padding, data. The name starts at offset 20, so "abc" ends at 26 and the
      // data starts at 28, or at 32 for the Align64 form.
      a.fixedSize = a.nameOffset = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
      a.name = value.name;
      // The data starts on a ULONG boundary after the name (8 bytes for the
      // Align64 form).
      a.dataOffset = AlignUp(a.nameOffset + nameBytes,
                             infoClass == KeyValueFullInformation ? 4 : 8);
      a.data = value.data;
      a.required = a.dataOffset + dataBytes;
      // Must be set before WriteAnswer runs, since the lambda copies it into the DataOffset field.
      // Readers find the data through that field, as its position changes with the name's length.
      fixed.dataOffset = a.dataOffset;
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            auto& f = *static_cast<const Fixed*>(c);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Type), f.value->type);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), f.dataOffset);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength), f.dataBytes);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength), f.nameBytes);
          },
          &fixed);
    // Has its own layout with no TitleIndex, so Data starts at offset 8 instead of 12. Sharing the
    // branch of the plain partial form would put both fields and the data in the wrong place.
    case KeyValuePartialInformationAlign64:
      a.fixedSize = a.dataOffset = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data);
      a.data = value.data;
      a.required = a.dataOffset + dataBytes;
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            auto& f = *static_cast<const Fixed*>(c);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Type), f.value->type);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, DataLength), f.dataBytes);
          },
          &fixed);
    // No name is sent, so nameBytes plays no part in the size: a REG_DWORD needs 12 + 4 = 16 bytes
    // whatever the value is called.
    case KeyValuePartialInformation:
      a.fixedSize = a.dataOffset = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
      a.data = value.data;
      a.required = a.dataOffset + dataBytes;
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            auto& f = *static_cast<const Fixed*>(c);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type), f.value->type);
            PutUlong(out, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength), f.dataBytes);
          },
          &fixed);
  }
  // Fallback for a class outside the enumeration; BeginValueQuery refuses those first.
  // ResultLength is left as it was.
  return STATUS_INVALID_PARAMETER;
}

// Goes into ClassOffset together with a ClassLength of 0: the key has no class string. ZwCreateKey
// accepts a Class argument but does not pass it to the store, so there is none to report.
constexpr ULONG kNoClass = 0xFFFFFFFFu;

// `name` is the key's last component for the basic and node forms, its full path
// for the name form.
NTSTATUS AnswerKey(const RegKeyInfo& info, KEY_INFORMATION_CLASS infoClass, PVOID buffer,
                   ULONG length, PULONG resultLength) {
  // Same role as in AnswerValue. nameBytes starts at 0 because its size depends on the class,
  // which picks the last component, the full path or no name; each branch with a name must set it
  // before calling WriteAnswer.
  struct Fixed {
    const RegKeyInfo* info;
    ULONG nameBytes;
  } fixed{&info, 0};
  Answer a;
  switch (infoClass) {
    case KeyBasicInformation:
      a.fixedSize = a.nameOffset = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
      a.name = info.name;
      fixed.nameBytes = static_cast<ULONG>(a.name.size() * sizeof(WCHAR));
      a.required = a.nameOffset + fixed.nameBytes;
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            auto& f = *static_cast<const Fixed*>(c);
            // The store's write stamp fills the 64-bit time field. Compare it with other stamps to
            // order writes. It is copied with memcpy for the same alignment reason as in PutUlong.
            LONGLONG stamp = f.info->lastWriteStamp;
            std::memcpy(out + FIELD_OFFSET(KEY_BASIC_INFORMATION, LastWriteTime), &stamp, 8);
            PutUlong(out, FIELD_OFFSET(KEY_BASIC_INFORMATION, TitleIndex), 0);
            PutUlong(out, FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength), f.nameBytes);
          },
          &fixed);
    case KeyNodeInformation:
      // The basic form plus the two class fields, which move the name from offset 16 to offset 24.
      a.fixedSize = a.nameOffset = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
      a.name = info.name;
      fixed.nameBytes = static_cast<ULONG>(a.name.size() * sizeof(WCHAR));
      a.required = a.nameOffset + fixed.nameBytes;
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            auto& f = *static_cast<const Fixed*>(c);
            LONGLONG stamp = f.info->lastWriteStamp;
            std::memcpy(out + FIELD_OFFSET(KEY_NODE_INFORMATION, LastWriteTime), &stamp, 8);
            PutUlong(out, FIELD_OFFSET(KEY_NODE_INFORMATION, TitleIndex), 0);
            PutUlong(out, FIELD_OFFSET(KEY_NODE_INFORMATION, ClassOffset), kNoClass);
            PutUlong(out, FIELD_OFFSET(KEY_NODE_INFORMATION, ClassLength), 0);
            PutUlong(out, FIELD_OFFSET(KEY_NODE_INFORMATION, NameLength), f.nameBytes);
          },
          &fixed);
    case KeyFullInformation:
      // No variable part: with no class string, the required size is the fixed size, so this form
      // either succeeds or answers STATUS_BUFFER_TOO_SMALL, never an overflow.
      a.fixedSize = a.required = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            auto& i = *static_cast<const Fixed*>(c)->info;
            LONGLONG stamp = i.lastWriteStamp;
            std::memcpy(out + FIELD_OFFSET(KEY_FULL_INFORMATION, LastWriteTime), &stamp, 8);
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, TitleIndex), 0);
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, ClassOffset), kNoClass);
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, ClassLength), 0);
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, SubKeys), ULONG(i.subkeyCount));
            // The store counts names in characters and this structure counts bytes: a longest
            // subkey name of 8 characters is reported as 16. Terminators are not included.
            // MaxValueDataLen below needs no conversion, as the store already keeps it in bytes.
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxNameLen),
                     ULONG(i.maxSubkeyNameChars * sizeof(WCHAR)));
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxClassLen), 0);
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, Values), ULONG(i.valueCount));
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueNameLen),
                     ULONG(i.maxValueNameChars * sizeof(WCHAR)));
            PutUlong(out, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueDataLen),
                     ULONG(i.maxValueDataBytes));
          },
          &fixed);
    case KeyNameInformation:
      a.fixedSize = a.nameOffset = FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
      // The full kernel path as the key was created, so its case may differ from the one the
      // caller opened it with.
      a.name = info.path;
      fixed.nameBytes = static_cast<ULONG>(a.name.size() * sizeof(WCHAR));
      a.required = a.nameOffset + fixed.nameBytes;
      return WriteAnswer(
          a, buffer, length, resultLength,
          [](PUCHAR out, const void* c) {
            PutUlong(out, FIELD_OFFSET(KEY_NAME_INFORMATION, NameLength),
                     static_cast<const Fixed*>(c)->nameBytes);
          },
          &fixed);
  }
  return STATUS_INVALID_PARAMETER;
}

// A range test, which relies on the enumeration having no gaps and on this being its last member.
// A class added to AnswerValue beyond it must also be let in here. ValidKeyClass works the same
// way for AnswerKey.
bool ValidValueClass(KEY_VALUE_INFORMATION_CLASS c) {
  return c >= KeyValueBasicInformation && c <= KeyValuePartialInformationAlign64;
}
bool ValidKeyClass(KEY_INFORMATION_CLASS c) {
  return c >= KeyBasicInformation && c <= KeyNameInformation;
}

// ---- device keys ------------------------------------------------------------------
std::mutex g_deviceKeysMutex;
// Keyed by the object's address, which is never dereferenced. An entry must be forgotten when its
// object goes away, or a new object at the same address would inherit the old paths. Guarded by
// g_deviceKeysMutex, which is separate from the store's lock.
std::map<const void*, DeviceKeyPaths> g_deviceKeys;

}  // namespace

void SetDeviceHardwareKey(const void* pdo, std::u16string devicePath, std::u16string driverPath) {
  std::lock_guard lock(g_deviceKeysMutex);
  // Inserts or overwrites, so registering the same object twice leaves one entry with the newer
  // paths. No key is created here; the paths are not checked until IoOpenDeviceRegistryKey uses
  // them.
  g_deviceKeys[pdo] = DeviceKeyPaths{std::move(devicePath), std::move(driverPath)};
}

void ForgetDeviceHardwareKey(const void* pdo) {
  std::lock_guard lock(g_deviceKeysMutex);
  // Erasing an object that was never registered does nothing.
  g_deviceKeys.erase(pdo);
}

void ForgetAllDeviceHardwareKeys() {
  std::lock_guard lock(g_deviceKeysMutex);
  g_deviceKeys.clear();
}

std::optional<DeviceKeyPaths> DeviceHardwareKey(const void* pdo) {
  std::lock_guard lock(g_deviceKeysMutex);
  auto it = g_deviceKeys.find(pdo);
  if (it == g_deviceKeys.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can go on to the registry store without
  // holding this mutex and is not affected if the entry is replaced meanwhile.
  return it->second;
}

}  // namespace emu

using namespace emu;

// ---- keys ---------------------------------------------------------------------------

EXTERN_C NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions,
                                    PULONG Disposition) {
  // The injected failure comes before any check in every routine here, so it reports no violation
  // and leaves the outputs, the handle table and the registry as they were.
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwCreateKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!KeyHandle) {
    BadArgument("ZwCreateKey", "no KeyHandle");
    return STATUS_INVALID_PARAMETER;
  }
  // Unknown option bits are refused. Of the legal ones only REG_OPTION_VOLATILE changes what is
  // done below.
  if (CreateOptions & ~static_cast<ULONG>(REG_LEGAL_OPTION)) return STATUS_INVALID_PARAMETER;
  RegKey base;
  std::u16string_view path;
  NTSTATUS status = ResolveAttributes("ZwCreateKey", ObjectAttributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  // createIntermediate stays false: only the last component is made, and a missing parent comes
  // back as STATUS_OBJECT_NAME_NOT_FOUND.
  RegCreateOptions options;
  options.isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
  RegKey key;
  bool created = false;
  // An existing key is opened rather than refused. Asking for a volatile key that already exists
  // as a non-volatile one therefore succeeds and leaves it non-volatile; Disposition is how the
  // caller tells the two outcomes apart.
  RegStatus st = registry::CreateKey(base, path, options, &key, &created);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  *KeyHandle = NewKeyHandle(key);
  // Optional, and written only on success, after the handle.
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwOpenKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!KeyHandle) {
    BadArgument("ZwOpenKey", "no KeyHandle");
    return STATUS_INVALID_PARAMETER;
  }
  RegKey base;
  std::u16string_view path;
  NTSTATUS status = ResolveAttributes("ZwOpenKey", ObjectAttributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  RegKey key;
  // Never creates: a missing key is STATUS_OBJECT_NAME_NOT_FOUND, and *KeyHandle is then left
  // unwritten.
  RegStatus st = registry::OpenKey(base, path, &key);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  *KeyHandle = NewKeyHandle(key);
  return STATUS_SUCCESS;
}

// Fails with STATUS_CANNOT_DELETE while the key has subkeys, so a caller removing a whole branch
// must work from the bottom up.
EXTERN_C NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwDeleteKey")) return STATUS_INVALID_DEVICE_STATE;
  RegKey key;
  NTSTATUS status = KeyFromHandle("ZwDeleteKey", KeyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  // The handle stays open; every later use of it answers STATUS_KEY_DELETED.
  return ToNtStatus(registry::DeleteKey(key));
}

EXTERN_C NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwFlushKey")) return STATUS_INVALID_DEVICE_STATE;
  RegKey key;
  NTSTATUS status = KeyFromHandle("ZwFlushKey", KeyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  // The information is thrown away; the query is made for its status, so that flushing through a
  // handle to a deleted key answers STATUS_KEY_DELETED. Nothing is written out here.
  RegKeyInfo info;
  return ToNtStatus(registry::QueryKeyInfo(key, &info));
}

EXTERN_C NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwQueryKey")) return STATUS_INVALID_DEVICE_STATE;
  // ResultLength is required even when the buffer is large enough, since WriteAnswer stores to it
  // unconditionally. A null buffer is fine with Length 0, which is how a caller asks for the size.
  if (!ResultLength || (Length && !KeyInformation)) {
    BadArgument("ZwQueryKey", "no ResultLength, or a length without a buffer");
    return STATUS_INVALID_PARAMETER;
  }
  if (!ValidKeyClass(KeyInformationClass)) return STATUS_INVALID_PARAMETER;
  RegKey key;
  NTSTATUS status = KeyFromHandle("ZwQueryKey", KeyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  RegKeyInfo info;
  // Fills a local copy, so the answer is laid out in the caller's buffer after the store call has
  // returned and its lock is free.
  RegStatus st = registry::QueryKeyInfo(key, &info);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  return AnswerKey(info, KeyInformationClass, KeyInformation, Length, ResultLength);
}

EXTERN_C NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                       KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwEnumerateKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!ResultLength || (Length && !KeyInformation)) {
    BadArgument("ZwEnumerateKey", "no ResultLength, or a length without a buffer");
    return STATUS_INVALID_PARAMETER;
  }
  // The name form is valid for ZwQueryKey but not for enumeration, so it is refused here before
  // AnswerKey, which would accept it.
  if (!ValidKeyClass(KeyInformationClass) || KeyInformationClass == KeyNameInformation) {
    return STATUS_INVALID_PARAMETER;
  }
  RegKey key;
  NTSTATUS status = KeyFromHandle("ZwEnumerateKey", KeyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string name;
  // Indexes follow name order at the time of the call. With subkeys Control, Enum and Services,
  // index 1 gives Enum and index 3 gives STATUS_NO_MORE_ENTRIES. Creating or deleting a subkey
  // between calls shifts the ones that sort after it.
  RegStatus st = registry::EnumerateSubkey(key, Index, &name);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  RegKey subkey;
  // The store enumerates names only, so the subkey is opened relative to its parent to get its
  // details. A RegKey is just an id: no handle is inserted and nothing has to be closed.
  st = registry::OpenKey(key, name, &subkey);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  RegKeyInfo info;
  st = registry::QueryKeyInfo(subkey, &info);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  return AnswerKey(info, KeyInformationClass, KeyInformation, Length, ResultLength);
}

// ---- values -------------------------------------------------------------------------

// The checks both value queries start with: passive level, the result length
// and buffer, the information class, and the key behind the handle.
static NTSTATUS BeginValueQuery(const char* api, HANDLE KeyHandle,
                                KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                PVOID KeyValueInformation, ULONG Length, PULONG ResultLength,
                                RegKey* key) {
  // This order decides which error a call with several mistakes gets. The handle comes last, so a
  // bad class is refused without an invalid-handle report. `key` is set only on success.
  if (!AtPassiveLevel(api)) return STATUS_INVALID_DEVICE_STATE;
  if (!ResultLength || (Length && !KeyValueInformation)) {
    BadArgument(api, "no ResultLength, or a length without a buffer");
    return STATUS_INVALID_PARAMETER;
  }
  if (!ValidValueClass(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
  return KeyFromHandle(api, KeyHandle, key);
}


EXTERN_C NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  RegKey key;
  NTSTATUS status = BeginValueQuery("ZwQueryValueKey", KeyHandle, KeyValueInformationClass,
                                    KeyValueInformation, Length, ResultLength, &key);
  if (!NT_SUCCESS(status)) return status;
  RegValue value;
  // A null or empty ValueName asks for the key's default value. The name in the answer is the one
  // the store returns in `value`, not the caller's spelling.
  RegStatus st = registry::QueryValue(key, NameOf(ValueName), &value);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  return AnswerValue(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

EXTERN_C NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length,
                                            PULONG ResultLength) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  RegKey key;
  NTSTATUS status = BeginValueQuery("ZwEnumerateValueKey", KeyHandle, KeyValueInformationClass,
                                    KeyValueInformation, Length, ResultLength, &key);
  if (!NT_SUCCESS(status)) return status;
  RegValue value;
  // Values come in creation order, and deleting one moves the later ones down: a caller that
  // deletes while it enumerates should keep asking for index 0, not count up. Past the last value
  // the answer is STATUS_NO_MORE_ENTRIES.
  RegStatus st = registry::EnumerateValue(key, Index, &value);
  if (st != RegStatus::Ok) return ToNtStatus(st);
  return AnswerValue(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

EXTERN_C NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                      ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwSetValueKey")) return STATUS_INVALID_DEVICE_STATE;
  // A null pointer with a size of 0 is allowed and stores a value with no data.
  if (DataSize && !Data) {
    BadArgument("ZwSetValueKey", "a data size without data");
    return STATUS_INVALID_PARAMETER;
  }
  // An odd byte count would lose its last byte in NameOf and set a value under a shorter name, so
  // it is refused before the store is touched.
  if (ValueName && ValueName->Length % 2 != 0) return STATUS_OBJECT_NAME_INVALID;
  RegKey key;
  NTSTATUS status = KeyFromHandle("ZwSetValueKey", KeyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  std::span<const uint8_t> data(static_cast<const uint8_t*>(Data), Data ? DataSize : 0);
  // Type is passed on unchecked, as any 32-bit number is a legal type, and the bytes are not
  // checked against it: text must already include its terminator in DataSize if it is to be stored
  // with one.
  return ToNtStatus(registry::SetValue(key, NameOf(ValueName), Type, data));
}

EXTERN_C NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("ZwDeleteValueKey")) return STATUS_INVALID_DEVICE_STATE;
  RegKey key;
  NTSTATUS status = KeyFromHandle("ZwDeleteValueKey", KeyHandle, &key);
  if (!NT_SUCCESS(status)) return status;
  // A null ValueName deletes the default value. A value that does not exist gives
  // STATUS_OBJECT_NAME_NOT_FOUND.
  return ToNtStatus(registry::DeleteValue(key, NameOf(ValueName)));
}

// ---- device keys ------------------------------------------------------------------------

EXTERN_C NTSTATUS NTAPI IoOpenDeviceRegistryKey(struct _DEVICE_OBJECT* DeviceObject,
                                                ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                                PHANDLE DevInstRegKey) {
  if (emu::ShouldInjectFault(emu::FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!AtPassiveLevel("IoOpenDeviceRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  if (!DevInstRegKey) {
    BadArgument("IoOpenDeviceRegistryKey", "no DevInstRegKey");
    return STATUS_INVALID_PARAMETER;
  }
  // The profile flag is masked off before the comparison, so with or without it the same key is
  // opened. The rest must be exactly one kind: device and driver together match neither and are
  // refused.
  ULONG kind = DevInstKeyType & ~static_cast<ULONG>(PLUGPLAY_REGKEY_CURRENT_HWPROFILE);
  if (kind != PLUGPLAY_REGKEY_DEVICE && kind != PLUGPLAY_REGKEY_DRIVER) {
    return STATUS_INVALID_PARAMETER;
  }
  // Only a physical device object the Plug and Play manager knows has keys.
  auto paths = DeviceHardwareKey(DeviceObject);
  // Tells an object with no registration apart from a registered one whose key is missing, which
  // answers STATUS_OBJECT_NAME_NOT_FOUND below.
  if (!paths) return STATUS_INVALID_DEVICE_REQUEST;
  RegKey key;
  RegStatus st;
  if (kind == PLUGPLAY_REGKEY_DEVICE) {
    RegCreateOptions options;
    // The instance key above "Device Parameters" may not exist yet; without this the first open
    // for a new device would fail with PathNotFound. The keys made are non-volatile, as isVolatile
    // keeps its default.
    options.createIntermediate = true;
    st = registry::CreateKey(RegKey{}, paths->devicePath, options, &key);
  } else if (paths->driverPath.empty()) {
    // Answered here without asking the store, so a device that has no driver key yet looks the
    // same to the caller as one whose key is missing.
    st = RegStatus::NotFound;
  } else {
    // Opened and not created, so asking for a driver key leaves no empty key behind.
    st = registry::OpenKey(RegKey{}, paths->driverPath, &key);
  }
  if (st != RegStatus::Ok) return ToNtStatus(st);
  *DevInstRegKey = NewKeyHandle(key);
  return STATUS_SUCCESS;
}
