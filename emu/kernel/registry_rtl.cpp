// The Rtl registry routines: table-driven queries with defaults, and the
// one-call write, delete, check and create forms. Like the platform's, they are
// built on the Zw routines, so every key they touch is opened, used and closed
// through kernel handles.
#include <cstring>
#include <string>
#include <vector>

#include "driver/platform/nt_object.h"
#include "driver/platform/nt_pool.h"
#include "driver/platform/nt_registry.h"
#include "driver/platform/nt_rtl.h"
#include "driver/platform/nt_sync.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/registry_store.h"
#include "emu/kernel/verifier.h"

namespace {

// Buffers a DIRECT query allocates for a UNICODE_STRING whose Buffer is NULL;
// the caller frees them with RtlFreeUnicodeString.
constexpr ULONG kQueryStringTag = emu::PoolTag("Strg");

std::u16string_view BasePathOf(ULONG relativeTo) {
  switch (relativeTo) {
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_WINDOWS_NT:
      return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DeviceMap";
    // System threads run as the default user.
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.DEFAULT";
    default: return u"";
  }
}

size_t WideLength(PCWSTR text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

bool IsStringType(ULONG type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A key named by RelativeTo and Path; closed on destruction unless it is the
// caller's own handle (RTL_REGISTRY_HANDLE).
class RelativeKey {
 public:
  RelativeKey() = default;
  RelativeKey(const RelativeKey&) = delete;
  RelativeKey& operator=(const RelativeKey&) = delete;
  ~RelativeKey() { Close(); }

  void Close() {
    if (handle_ && owned_) ZwClose(handle_);
    handle_ = nullptr;
    owned_ = false;
  }

  NTSTATUS Open(ULONG relativeTo, PCWSTR path, bool create) {
    if (relativeTo & RTL_REGISTRY_HANDLE) {
      handle_ = reinterpret_cast<HANDLE>(const_cast<PWSTR>(path));
      owned_ = false;
      return STATUS_SUCCESS;
    }
    // An optional key changes nothing here: a key that cannot be opened fails
    // the call either way, and the caller decides what that means.
    relativeTo &= ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
    if (relativeTo >= RTL_REGISTRY_MAXIMUM) return STATUS_INVALID_PARAMETER;
    std::u16string full(BasePathOf(relativeTo));
    if (path && *path) {
      if (relativeTo != RTL_REGISTRY_ABSOLUTE && path[0] != u'\\') full += u'\\';
      full.append(path, WideLength(path));
    }
    if (full.size() * sizeof(WCHAR) > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
    UNICODE_STRING name;
    name.Buffer = full.data();
    name.Length = static_cast<USHORT>(full.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    owned_ = true;
    if (create) {
      return ZwCreateKey(&handle_, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         nullptr);
    }
    return ZwOpenKey(&handle_, KEY_READ, &attributes);
  }

  // A subkey of an open key, by a name relative to it.
  NTSTATUS OpenSubkey(HANDLE parent, PCWSTR path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent,
                               NULL);
    owned_ = true;
    return ZwOpenKey(&handle_, KEY_READ, &attributes);
  }

  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
  bool owned_ = false;
};

// ---- value delivery ------------------------------------------------------------------

struct Environment {
  PVOID block;  // the caller's environment ("NAME=value\0...\0\0"), or null
};

std::u16string LookupVariable(const Environment& env, std::u16string_view name) {
  if (env.block) {
    for (auto* p = static_cast<const WCHAR*>(env.block); *p; p += WideLength(p) + 1) {
      std::u16string_view entry(p, WideLength(p));
      size_t eq = entry.find(u'=', 1);
      if (eq != std::u16string_view::npos && emu::EqualNamesIgnoringCase(entry.substr(0, eq), name)) {
        return std::u16string(entry.substr(eq + 1));
      }
    }
    return {};
  }
  // The system environment of the emulated machine.
  if (emu::EqualNamesIgnoringCase(name, u"SystemRoot") || emu::EqualNamesIgnoringCase(name, u"windir")) {
    return u"C:\\WINDOWS";
  }
  if (emu::EqualNamesIgnoringCase(name, u"SystemDrive")) return u"C:";
  return {};
}

// %NAME% references replaced by their values; unknown ones stay as written.
std::u16string Expand(std::u16string_view text, const Environment& env) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find(u'%', i);
    if (open == std::u16string_view::npos) break;
    size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::u16string_view name = text.substr(open + 1, close - open - 1);
    std::u16string value = name.empty() ? std::u16string() : LookupVariable(env, name);
    if (value.empty()) {
      out.append(text.substr(open, close - open));
      i = close;  // the closing % may open the next reference
      continue;
    }
    out += value;
    i = close + 1;
  }
  out.append(text.substr(i < text.size() ? i : text.size()));
  return out;
}

// The value's bytes, with a terminator added to text that was stored without one.
std::vector<uint8_t> TerminatedData(ULONG type, const uint8_t* data, ULONG length) {
  std::vector<uint8_t> bytes(data, data + length);
  if (IsStringType(type)) {
    if (bytes.size() % 2) bytes.push_back(0);
    if (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0) {
      bytes.push_back(0);
      bytes.push_back(0);
    }
  }
  return bytes;
}

// Stores one value where a DIRECT entry's EntryContext points.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const uint8_t* data,
                     ULONG length) {
  if (!entry.EntryContext) {
    emu::VerifierViolation("registry-bad-argument",
                           "RtlQueryRegistryValues: DIRECT entry without EntryContext");
    return STATUS_INVALID_PARAMETER;
  }
  // The destination is laid out for the kind of value the caller expects; when it
  // named that kind through its default, a value of the other kind (text into a
  // ULONG, a number into a UNICODE_STRING) is refused instead of being written
  // over a destination of the wrong shape.
  if (entry.DefaultType != REG_NONE && IsStringType(entry.DefaultType) != IsStringType(type)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (IsStringType(type)) {
    auto* destination = static_cast<PUNICODE_STRING>(entry.EntryContext);
    if (length > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
    if (!destination->Buffer) {
      auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, length ? length : 2,
                                                              kQueryStringTag));
      if (!buffer) return STATUS_NO_MEMORY;
      destination->Buffer = buffer;
      destination->MaximumLength = static_cast<USHORT>(length);
    } else if (destination->MaximumLength < length) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(destination->Buffer, data, length);
    destination->Length = static_cast<USHORT>(length >= 2 ? length - 2 : 0);
    return STATUS_SUCCESS;
  }
  if (length <= sizeof(ULONG)) {
    std::memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // Larger data: the destination starts with a LONG giving its size. Negative:
  // data only. Positive: length, type, then the data.
  LONG header;
  std::memcpy(&header, entry.EntryContext, sizeof header);
  auto* out = static_cast<PUCHAR>(entry.EntryContext);
  if (header < 0) {
    if (-static_cast<long long>(header) < length) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, data, length);
    return STATUS_SUCCESS;
  }
  if (static_cast<unsigned long long>(header) < 2ull * sizeof(ULONG) + length) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG ulongs[2] = {length, type};
  std::memcpy(out, ulongs, sizeof ulongs);
  std::memcpy(out + sizeof ulongs, data, length);
  return STATUS_SUCCESS;
}

NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string& name, ULONG type,
                     std::vector<uint8_t>& data, PVOID context) {
  return entry.QueryRoutine(name.data(), type, data.empty() ? nullptr : data.data(),
                            static_cast<ULONG>(data.size()), context, entry.EntryContext);
}

// One value (found, or the entry's default) handed to the entry: stored
// directly, or passed to its routine (once per string of a multi-string).
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string name, ULONG type,
                 std::vector<uint8_t> data, PVOID context, const Environment& env) {
  const bool noExpand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
  if (type == REG_EXPAND_SZ && !noExpand) {
    data = emu::registry::SzData(Expand(emu::registry::TextOf(data), env));
    type = REG_SZ;
  }
  if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
    return StoreDirect(entry, type, data.data(), static_cast<ULONG>(data.size()));
  }
  if (type == REG_MULTI_SZ && !noExpand) {
    for (const auto& item : emu::registry::MultiSzOf(data)) {
      auto bytes = emu::registry::SzData(item);
      NTSTATUS status = CallRoutine(entry, name, REG_SZ, bytes, context);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  return CallRoutine(entry, name, type, data, context);
}

NTSTATUS DeliverDefault(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string name, PVOID context,
                        const Environment& env) {
  ULONG length = entry.DefaultLength;
  const auto* bytes = static_cast<const uint8_t*>(entry.DefaultData);
  if (!bytes) {
    length = 0;
  } else if (length == 0 && IsStringType(entry.DefaultType)) {
    // A zero length means "as long as the text": one string, or a list that ends
    // with an empty string.
    auto* text = static_cast<PCWSTR>(entry.DefaultData);
    size_t chars = WideLength(text) + 1;
    if (entry.DefaultType == REG_MULTI_SZ) {
      while (text[chars]) chars += WideLength(text + chars) + 1;
      ++chars;
    }
    length = static_cast<ULONG>(chars * sizeof(WCHAR));
  }
  std::vector<uint8_t> data(bytes, bytes + length);
  return Deliver(entry, std::move(name), entry.DefaultType, std::move(data), context, env);
}

// Reads a value in the full form; STATUS_OBJECT_NAME_NOT_FOUND when it is missing.
NTSTATUS ReadFull(HANDLE key, ULONG index, PUNICODE_STRING name, std::u16string* valueName,
                  ULONG* type, std::vector<uint8_t>* data) {
  std::vector<uint8_t> buffer(128);
  for (;;) {
    ULONG needed = 0;
    NTSTATUS status =
        name ? ZwQueryValueKey(key, name, KeyValueFullInformation, buffer.data(),
                               static_cast<ULONG>(buffer.size()), &needed)
             : ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &needed);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
      buffer.resize(needed);
      continue;
    }
    if (!NT_SUCCESS(status)) return status;
    KEY_VALUE_FULL_INFORMATION info;
    std::memcpy(&info, buffer.data(), FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
    *type = info.Type;
    valueName->assign(reinterpret_cast<const WCHAR*>(buffer.data() +
                                                     FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name)),
                      info.NameLength / sizeof(WCHAR));
    const uint8_t* start = buffer.data() + info.DataOffset;
    *data = TerminatedData(info.Type, start, info.DataLength);
    return STATUS_SUCCESS;
  }
}

NTSTATUS QueryNamedValue(HANDLE key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context,
                         const Environment& env) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, entry.Name);
  std::u16string valueName(entry.Name, WideLength(entry.Name));
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
  NTSTATUS status = ReadFull(key, 0, &name, &valueName, &type, &data);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return status;
    if (entry.DefaultType == REG_NONE) return STATUS_SUCCESS;
    return DeliverDefault(entry, std::u16string(entry.Name, WideLength(entry.Name)), context, env);
  }
  if (!NT_SUCCESS(status)) return status;
  status = Deliver(entry, std::u16string(entry.Name, WideLength(entry.Name)), type, std::move(data),
                   context, env);
  if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) ZwDeleteValueKey(key, &name);
  return status;
}

// An entry without a name: its routine sees every value of the key.
NTSTATUS QueryEveryValue(HANDLE key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context,
                         const Environment& env) {
  ULONG index = 0;
  for (;; ++index) {
    std::u16string valueName;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
    NTSTATUS status = ReadFull(key, index, nullptr, &valueName, &type, &data);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) return status;
    status = Deliver(entry, std::move(valueName), type, std::move(data), context, env);
    if (!NT_SUCCESS(status)) return status;
  }
  if (index == 0) {
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (entry.DefaultType != REG_NONE) return DeliverDefault(entry, u"", context, env);
  }
  return STATUS_SUCCESS;
}

bool AtPassiveLevel(const char* routine) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql == PASSIVE_LEVEL) return true;
  emu::VerifierViolation("registry-irql", std::string(routine) + " called at IRQL " +
                                              std::to_string(irql) +
                                              "; the registry is PASSIVE_LEVEL only");
  return false;
}

}  // namespace

EXTERN_C NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                               PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment) {
  if (!AtPassiveLevel("RtlQueryRegistryValues")) return STATUS_INVALID_DEVICE_STATE;
  if (!QueryTable) return STATUS_INVALID_PARAMETER;
  RelativeKey top;
  NTSTATUS status = top.Open(RelativeTo, Path, false);
  if (!NT_SUCCESS(status)) return status;
  const ::Environment env{Environment};

  RelativeKey subkey;  // the key that SUBKEY entries moved the focus to
  HANDLE current = top.handle();
  bool skipping = false;  // a SUBKEY that is not there: its entries have nothing to read
  for (auto* entry = QueryTable;
       entry->QueryRoutine || (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT));
       ++entry) {
    if (entry->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
      subkey.Close();
      current = top.handle();
      skipping = false;
    }
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (entry->Name) {
        status = subkey.OpenSubkey(top.handle(), entry->Name);
        if (!NT_SUCCESS(status)) {
          if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) break;
          status = STATUS_SUCCESS;
          skipping = true;
          continue;
        }
        current = subkey.handle();
      }
      if (!entry->QueryRoutine) continue;  // only moves the focus
      status = QueryEveryValue(current, *entry, Context, env);
    } else if (skipping) {
      continue;
    } else if (!entry->Name) {
      if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
        emu::VerifierViolation("registry-bad-argument",
                               "RtlQueryRegistryValues: DIRECT entry without a value name");
        status = STATUS_INVALID_PARAMETER;
      } else if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
        status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, entry->EntryContext);
      } else {
        status = QueryEveryValue(current, *entry, Context, env);
      }
    } else {
      status = QueryNamedValue(current, *entry, Context, env);
    }
    if (!NT_SUCCESS(status)) break;
  }
  return status;
}

EXTERN_C NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                              ULONG ValueType, PVOID ValueData,
                                              ULONG ValueLength) {
  if (!AtPassiveLevel("RtlWriteRegistryValue")) return STATUS_INVALID_DEVICE_STATE;
  RelativeKey key;
  NTSTATUS status = key.Open(RelativeTo, Path, true);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  return ZwSetValueKey(key.handle(), &name, 0, ValueType, ValueData, ValueLength);
}

EXTERN_C NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  if (!AtPassiveLevel("RtlDeleteRegistryValue")) return STATUS_INVALID_DEVICE_STATE;
  RelativeKey key;
  NTSTATUS status = key.Open(RelativeTo, Path, false);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  return ZwDeleteValueKey(key.handle(), &name);
}

EXTERN_C NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  if (!AtPassiveLevel("RtlCheckRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  RelativeKey key;
  return key.Open(RelativeTo, Path, false);
}

EXTERN_C NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  if (!AtPassiveLevel("RtlCreateRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  RelativeKey key;
  return key.Open(RelativeTo, Path, true);
}
