// The object namespace: the directories \Device, \Driver and \?? (also reached
// as \DosDevices and \GLOBAL??), device names, and symbolic links. Names compare
// without regard to case and keep the case they were created with. Lookup
// follows symbolic links, also in the leading part of a longer path.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/nt_io.h"

namespace emu {

enum class ObjectKind { Directory, Device, SymbolicLink };

struct ObjectEntry {
  std::u16string name;    // full canonical path, e.g. \??\COM3
  ObjectKind kind = ObjectKind::Directory;
  std::u16string target;  // symbolic links: the path they stand for
  PDEVICE_OBJECT device = nullptr;  // devices; links made for a device interface
  bool madeByDriver = false;        // links made through IoCreate*SymbolicLink
  bool unprotected = false;         // made by IoCreateUnprotectedSymbolicLink
};

// The path with \DosDevices and \GLOBAL?? written as \?? (case kept).
std::u16string CanonicalObjectName(std::u16string_view name);

// Devices. Collision: STATUS_OBJECT_NAME_COLLISION; a missing directory:
// STATUS_OBJECT_PATH_NOT_FOUND; a malformed name: STATUS_OBJECT_NAME_INVALID.
NTSTATUS InsertDeviceName(std::u16string_view name, PDEVICE_OBJECT device);
void RemoveDeviceName(PDEVICE_OBJECT device);

// Symbolic links. A link made by the system (not a driver) is not reported
// when it is left at shutdown.
NTSTATUS CreateSymbolicLink(std::u16string_view linkName, std::u16string_view target,
                            bool madeByDriver, bool unprotected = false);
// A link that stands for a device object itself (device interfaces).
NTSTATUS CreateDeviceSymbolicLink(std::u16string_view linkName, PDEVICE_OBJECT device);
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
NTSTATUS DeleteSymbolicLink(std::u16string_view linkName);
// The target of a link, without following it further.
std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view linkName);

// What a name leads to once every link on the way is followed.
struct ResolvedName {
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  PDEVICE_OBJECT device = nullptr;
  std::u16string remainder;  // the part after the device name, e.g. \ref (may be empty)
  std::u16string path;       // the device's name as reached
};
ResolvedName ResolveDeviceName(std::u16string_view name);

// Entries whose canonical name starts with the prefix (every entry for an empty
// prefix), sorted by name. Directories are not listed.
std::vector<ObjectEntry> ListObjectNames(std::u16string_view prefix = {});

// Plain ASCII text as a wide string, for tests and tools.
std::u16string Widen(std::string_view text);
std::string Narrow(std::u16string_view text);

}  // namespace emu
