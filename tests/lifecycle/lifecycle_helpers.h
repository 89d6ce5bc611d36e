// Registry views and small actions the lifecycle tests share.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/kernel/registry_store.h"

namespace lifecycle_test {

inline constexpr char16_t kArbiterKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
inline constexpr char16_t kSerialComm[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr char16_t kVersionKey[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A missing value and a value of another type both give nullopt, so an absent result alone does
// not prove that the name is unused.
inline std::optional<uint32_t> DwordValue(std::u16string_view key, std::u16string_view name) {
  auto value = emu::registry::ReadValue(key, name);
  if (!value || value->type != emu::reg_type::kDword) return std::nullopt;
  return emu::registry::DwordOf(value->data);
}

// The type is fixed to a DWORD so that DwordValue can read the value back; a mistyped setting has
// to be written with WriteValue directly.
inline void SetDword(std::u16string_view key, std::u16string_view name, uint32_t value) {
  emu::registry::WriteValue(key, name, emu::reg_type::kDword, emu::registry::DwordData(value));
}

inline void SetText(std::u16string_view key, std::u16string_view name, std::u16string_view text) {
  emu::registry::WriteValue(key, name, emu::reg_type::kSz, emu::registry::SzData(text));
}

// Unlike DwordValue this does not look at the type: the data of whatever value has the name is
// decoded as text.
inline std::optional<std::u16string> TextValue(std::u16string_view key, std::u16string_view name) {
  auto value = emu::registry::ReadValue(key, name);
  if (!value) return std::nullopt;
  return emu::registry::TextOf(value->data);
}

// The type is not checked here either; the raw bytes come back as stored.
inline std::optional<std::vector<uint8_t>> BinaryValue(std::u16string_view key,
                                                       std::u16string_view name) {
  auto value = emu::registry::ReadValue(key, name);
  if (!value) return std::nullopt;
  return value->data;
}

inline void SetBinary(std::u16string_view key, std::u16string_view name, std::vector<uint8_t> bytes) {
  emu::registry::WriteValue(key, name, emu::reg_type::kBinary, bytes);
}

// Meant for comparing the stamp before and after an action. A key that cannot be opened gives -1,
// so two such calls also compare equal.
inline int64_t WriteStamp(std::u16string_view key) {
  emu::RegKey handle;
  if (emu::registry::OpenKey({}, key, &handle) != emu::RegStatus::Ok) return -1;
  emu::RegKeyInfo info;
  emu::registry::QueryKeyInfo(handle, &info);
  return info.lastWriteStamp;
}

// Value names of a key, in creation order.
inline std::vector<std::u16string> ValueNames(std::u16string_view key) {
  std::vector<std::u16string> names;
  emu::RegKey handle;
  // A key that cannot be opened looks the same to the caller as a key without values.
  if (emu::registry::OpenKey({}, key, &handle) != emu::RegStatus::Ok) return names;
  emu::RegValue value;
  // The first status other than Ok ends the list.
  for (size_t i = 0; emu::registry::EnumerateValue(handle, i, &value) == emu::RegStatus::Ok; ++i) {
    names.push_back(value.name);
  }
  return names;
}

}  // namespace lifecycle_test
