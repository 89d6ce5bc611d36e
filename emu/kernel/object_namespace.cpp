// The object namespace: directories, device names and symbolic links, and the
// kernel routines that make and remove links.
#include "emu/kernel/object_namespace.h"

#include <map>
#include <mutex>

#include "emu/kernel/io_internal.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

// Counts restarts, not path components: ResolveDeviceName walks at depths 0 to 32, so a chain of
// 32 links still reaches its device and a 33rd link ends the search.
constexpr int kMaxLinkDepth = 32;

// Guards g_entries and is not recursive, so code that holds it must call InsertLocked and not the
// public functions, which lock it themselves.
std::mutex g_mutex;
// Keyed by the canonical name folded to upper case.
std::map<std::u16string, ObjectEntry> g_entries;

// Folds ASCII letters only; other characters must match exactly. Keys and prefix tests both go
// through here, so they agree on which names are equal.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

std::u16string FoldCase(std::u16string_view text) {
  std::u16string folded(text);
  for (auto& c : folded) c = Fold(c);
  return folded;
}

// Compares text, not components: \Device is also a prefix of \DeviceX. A caller that needs a
// component boundary must look at the next character itself.
bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Fold(text[i]) != Fold(prefix[i])) return false;
  }
  return true;
}

// A name is \component\component... with no empty component.
bool WellFormed(std::u16string_view name) {
  if (name.size() < 2 || name[0] != u'\\' || name.back() == u'\\') return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == u'\\' && name[i - 1] == u'\\') return false;
    // Counted strings can carry a NUL in the middle, so it has to be refused explicitly.
    if (name[i] == 0) return false;
  }
  return true;
}

// Needs a name with a backslash, which WellFormed ensures. \Device\Foo gives \Device; \Foo has its
// only slash at 0 and gives the root, since an empty prefix is no key in the map. The view may
// point into the argument.
std::u16string_view ParentOf(std::u16string_view name) {
  size_t slash = name.rfind(u'\\');
  return slash == 0 ? std::u16string_view(u"\\") : name.substr(0, slash);
}

// Writes the map directly because the root could not pass InsertLocked: a lone backslash is not
// well formed and has no parent. Caller holds g_mutex.
void AddDirectory(std::u16string_view name) {
  ObjectEntry entry;
  entry.name = std::u16string(name);
  entry.kind = ObjectKind::Directory;
  g_entries[FoldCase(name)] = std::move(entry);
}

void AddSystemDirectories() {
  AddDirectory(u"\\");
  AddDirectory(u"\\Device");
  AddDirectory(u"\\Driver");
  AddDirectory(u"\\??");
}

// Caller holds g_mutex.
NTSTATUS InsertLocked(ObjectEntry entry) {
  if (!WellFormed(entry.name)) return STATUS_OBJECT_NAME_INVALID;
  std::u16string key = FoldCase(entry.name);
  // The parent must itself be a directory; a link in the parent path is not followed here as it is
  // when resolving.
  auto parent = g_entries.find(FoldCase(ParentOf(entry.name)));
  if (parent == g_entries.end() || parent->second.kind != ObjectKind::Directory) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  // One name holds one object of whatever kind, so a link cannot replace a device or another link;
  // it has to be deleted first.
  if (g_entries.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
  g_entries.emplace(std::move(key), std::move(entry));
  return STATUS_SUCCESS;
}

std::u16string FromUnicodeString(PCUNICODE_STRING text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  // Length counts bytes and no terminator is needed: 10 bytes give 5 characters.
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

}  // namespace

std::u16string CanonicalObjectName(std::u16string_view name) {
  static constexpr std::u16string_view kAliases[] = {u"\\DosDevices", u"\\GLOBAL??"};
  for (auto alias : kAliases) {
    if (StartsWithFolded(name, alias) &&
        (name.size() == alias.size() || name[alias.size()] == u'\\')) {
      return u"\\??" + std::u16string(name.substr(alias.size()));
    }
  }
  return std::u16string(name);
}

NTSTATUS InsertDeviceName(std::u16string_view name, PDEVICE_OBJECT device) {
  ObjectEntry entry;
  entry.name = CanonicalObjectName(name);
  entry.kind = ObjectKind::Device;
  entry.device = device;
  std::lock_guard lock(g_mutex);
  return InsertLocked(std::move(entry));
}

// Searches by device because the map is keyed by name. Links made by CreateDeviceSymbolicLink are
// of another kind and stay until DeleteSymbolicLink or a reset.
void RemoveDeviceName(PDEVICE_OBJECT device) {
  std::lock_guard lock(g_mutex);
  for (auto it = g_entries.begin(); it != g_entries.end();) {
    if (it->second.kind == ObjectKind::Device && it->second.device == device) {
      it = g_entries.erase(it);
    } else {
      ++it;
    }
  }
}

// The target is stored unchecked and looked up anew at each resolve, so a link may be made before
// its device exists.
NTSTATUS CreateSymbolicLink(std::u16string_view linkName, std::u16string_view target,
                            bool madeByDriver, bool unprotected) {
  ObjectEntry entry;
  entry.name = CanonicalObjectName(linkName);
  entry.kind = ObjectKind::SymbolicLink;
  entry.target = std::u16string(target);
  entry.madeByDriver = madeByDriver;
  entry.unprotected = unprotected;
  std::lock_guard lock(g_mutex);
  return InsertLocked(std::move(entry));
}

// Stores the device instead of a target path, so resolving stops at this link, and
// SymbolicLinkTarget returns an empty string for it.
NTSTATUS CreateDeviceSymbolicLink(std::u16string_view linkName, PDEVICE_OBJECT device) {
  ObjectEntry entry;
  entry.name = CanonicalObjectName(linkName);
  entry.kind = ObjectKind::SymbolicLink;
  entry.device = device;
  std::lock_guard lock(g_mutex);
  return InsertLocked(std::move(entry));
}

NTSTATUS DeleteSymbolicLink(std::u16string_view linkName) {
  std::lock_guard lock(g_mutex);
  auto it = g_entries.find(FoldCase(CanonicalObjectName(linkName)));
  if (it == g_entries.end() || it->second.kind != ObjectKind::SymbolicLink) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  g_entries.erase(it);
  return STATUS_SUCCESS;
}

std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view linkName) {
  std::lock_guard lock(g_mutex);
  auto it = g_entries.find(FoldCase(CanonicalObjectName(linkName)));
  if (it == g_entries.end() || it->second.kind != ObjectKind::SymbolicLink) return std::nullopt;
  return it->second.target;
}

ResolvedName ResolveDeviceName(std::u16string_view name) {
  ResolvedName result;
  std::u16string path = CanonicalObjectName(name);
  if (!WellFormed(path)) {
    result.status = STATUS_OBJECT_NAME_INVALID;
    return result;
  }
  std::lock_guard lock(g_mutex);
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    // Walk the path one component at a time; the first link or device decides.
    size_t end = 0;
    bool restarted = false;
    while (end != std::u16string::npos) {
      end = path.find(u'\\', end + 1);
      std::u16string_view prefix = std::u16string_view(path).substr(0, end);
      std::u16string_view rest =
          end == std::u16string::npos ? std::u16string_view() : std::u16string_view(path).substr(end);
      auto it = g_entries.find(FoldCase(prefix));
      if (it == g_entries.end()) {
        // The status tells which part is missing: the last component gives name not found, an
        // earlier one path not found.
        result.status = rest.empty() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        return result;
      }
      const ObjectEntry& entry = it->second;
      if (entry.kind == ObjectKind::Device ||
          (entry.kind == ObjectKind::SymbolicLink && entry.device != nullptr)) {
        result.status = STATUS_SUCCESS;
        result.device = entry.device;
        // What follows the device name keeps its leading backslash: \Device\Foo\bar leaves \bar.
        // The reported path is the name of the object where the walk ended, not the name asked
        // for.
        result.remainder = std::u16string(rest);
        result.path = entry.name;
        return result;
      }
      if (entry.kind == ObjectKind::SymbolicLink) {
        // The target replaces the link's prefix and may use an alias again. Assigning path
        // invalidates prefix and rest, so the walk must start over from the root.
        path = CanonicalObjectName(entry.target + std::u16string(rest));
        if (!WellFormed(path)) {
          result.status = STATUS_OBJECT_NAME_INVALID;
          return result;
        }
        restarted = true;
        break;
      }
    }
    if (!restarted) {
      // The whole path named a directory.
      result.status = STATUS_OBJECT_TYPE_MISMATCH;
      return result;
    }
  }
  result.status = STATUS_OBJECT_PATH_NOT_FOUND;  // links loop
  return result;
}

// Returns copies in order of folded name, usable without the lock. The prefix is plain text, so
// \Device\Ser finds \Device\Serial0, and an empty one lists everything but directories.
std::vector<ObjectEntry> ListObjectNames(std::u16string_view prefix) {
  std::u16string canonical = CanonicalObjectName(prefix);
  std::lock_guard lock(g_mutex);
  std::vector<ObjectEntry> entries;
  for (const auto& [key, entry] : g_entries) {
    if (entry.kind == ObjectKind::Directory) continue;
    if (StartsWithFolded(entry.name, canonical)) entries.push_back(entry);
  }
  return entries;
}

std::u16string Widen(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::string Narrow(std::u16string_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  // Lossy, for report text: each UTF-16 unit outside ASCII becomes a question mark, so a surrogate
  // pair gives two.
  for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return narrow;
}

void ResetObjectNamespace() {
  {
    std::lock_guard lock(g_mutex);
    g_entries.clear();
    AddSystemDirectories();
  }
  io_internal::ResetDeviceInterfaces();
}

// Links a driver made and did not delete outlive the driver's devices on the
// platform: a later device of the same name would find a stale link.
void CheckObjectNamespaceClean() {
  // Leaked links are copied out so that the reports run after g_mutex is released and the map is
  // already back to the system directories.
  std::vector<ObjectEntry> left;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& [key, entry] : g_entries) {
      if (entry.kind == ObjectKind::SymbolicLink && entry.madeByDriver) left.push_back(entry);
    }
    g_entries.clear();
    AddSystemDirectories();
  }
  for (const auto& entry : left) {
    VerifierViolation("symbolic-link-leaked", "symbolic link " + Narrow(entry.name) + " -> " +
                                                  Narrow(entry.target) + " left at shutdown");
  }
  io_internal::ResetDeviceInterfaces();
}

}  // namespace emu

EXTERN_C NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                             PUNICODE_STRING DeviceName) {
  emu::io_internal::CheckIrql("IoCreateSymbolicLink", PASSIVE_LEVEL);
  if (SymbolicLinkName == nullptr || DeviceName == nullptr) return STATUS_INVALID_PARAMETER;
  // Asked only after the parameters pass; an injected failure returns before the namespace is
  // touched.
  if (emu::ShouldInjectFault(emu::FaultSite::SymbolicLink)) return STATUS_INSUFFICIENT_RESOURCES;
  return emu::CreateSymbolicLink(emu::FromUnicodeString(SymbolicLinkName),
                                 emu::FromUnicodeString(DeviceName), true, false);
}

EXTERN_C NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                        PUNICODE_STRING DeviceName) {
  emu::io_internal::CheckIrql("IoCreateUnprotectedSymbolicLink", PASSIVE_LEVEL);
  if (SymbolicLinkName == nullptr || DeviceName == nullptr) return STATUS_INVALID_PARAMETER;
  if (emu::ShouldInjectFault(emu::FaultSite::SymbolicLink)) return STATUS_INSUFFICIENT_RESOURCES;
  // Differs from IoCreateSymbolicLink only in the unprotected flag, which ResolveDeviceName does
  // not look at.
  return emu::CreateSymbolicLink(emu::FromUnicodeString(SymbolicLinkName),
                                 emu::FromUnicodeString(DeviceName), true, true);
}

EXTERN_C NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  emu::io_internal::CheckIrql("IoDeleteSymbolicLink", PASSIVE_LEVEL);
  if (SymbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
  // Removing the link also keeps CheckObjectNamespaceClean from reporting it at shutdown.
  return emu::DeleteSymbolicLink(emu::FromUnicodeString(SymbolicLinkName));
}
