// The registry saved to and loaded from .reg text, in the registry editor's
// "Windows Registry Editor Version 5.00" form:
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\UsbTivOrv]
//   "PortName"="COM7"                  REG_SZ; \\ and \" are the only escapes
//   "RxFIFO"=dword:00000008             REG_DWORD
//   "ComDB"=hex:3f,00                   REG_BINARY
//   "Path"=hex(2):25,00,...             REG_EXPAND_SZ (any type: hex(<type in hex>))
//   @="text"                            the key's default value
//   "Old"=-                             deletes the value
//   [-HKEY_LOCAL_MACHINE\...]           deletes the key and everything below it
//
// A line ending in a backslash continues on the next one; lines starting with
// ';' are comments. Saving writes the non-volatile keys below HKEY_LOCAL_MACHINE
// and HKEY_USERS as UTF-16LE with a byte-order mark and CR LF line ends, as the
// editor does; loading also takes UTF-8 or plain ASCII.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/kernel/registry_store.h"

namespace emu {

struct RegFileError {
  size_t line = 0;  // 1-based; 0 when the file itself could not be read or written
  std::string message;
  std::string ToString() const;  // "line 12: ..."
};

// The text of the given keys (paths in kernel form) or, without arguments, of
// every non-volatile key of the machine.
std::u16string FormatRegistryText(std::span<const RegKeySnapshot> keys);
std::u16string FormatRegistryText();
// UTF-16LE with a byte-order mark.
std::vector<uint8_t> EncodeRegFile(std::u16string_view text);

// Parses the whole file first and applies it only when all of it is well-formed,
// so a malformed file changes nothing. An error while applying (a key that
// cannot be created) stops there and names its line.
std::optional<RegFileError> LoadRegistryText(std::span<const uint8_t> bytes);

std::optional<RegFileError> SaveRegistryFile(const std::string& path);
std::optional<RegFileError> LoadRegistryFile(const std::string& path);

}  // namespace emu
