// The resource loader on any bytes: the binary resource format, and the three
// kinds of data the property page reads from it (dialog templates, icons and
// the version block), each also fed directly so the fuzzer need not first
// build a valid table around them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "emu/win32/resources.h"
#include "emu/win32/version_info.h"
#include "fuzz_input.h"

namespace {

using emu::win32::ResourceId;

// As GetFileVersionInfoA hands the block out: wLength bytes of the resource,
// then as much room again for the ANSI copies of strings.
void QueryVersionBlock(std::span<const uint8_t> resource) {
  if (resource.size() < 6) return;
  size_t length = resource[0] | resource[1] << 8;
  if (length < 6 || length > resource.size()) return;
  size_t aligned = (length + 3) & ~size_t{3};
  std::vector<uint8_t> block(2 * aligned, 0);
  std::memcpy(block.data(), resource.data(), length);
  static const char* const kQueries[] = {
      "\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904B0\\FileVersion",
      "\\StringFileInfo\\040904E4\\ProductName", "\\StringFileInfo", "\\\\x\\\\"};
  for (const char* query : kQueries) {
    LPVOID value = nullptr;
    UINT valueLength = 0;
    if (VerQueryValueA(block.data(), query, &value, &valueLength)) {
      // What an application then reads: the length it was told (characters
      // with the terminator for a string, bytes otherwise).
      auto* bytes = static_cast<const volatile uint8_t*>(value);
      uint8_t sum = 0;
      for (size_t i = 0; i < valueLength; ++i) sum = uint8_t(sum + bytes[i]);
      (void)sum;
    }
  }
}

void UseTable(const emu::win32::ResourceTable& table) {
  for (const auto& entry : table.Entries()) {
    const auto* type = std::get_if<uint16_t>(&entry.type.value);
    if (type == nullptr) continue;
    switch (*type) {
      case 5:
        (void)emu::win32::ParseDialogTemplate(entry.data);
        break;
      case 3:
        (void)emu::win32::DecodeIconImage(entry.data);
        break;
      case 14:
        (void)emu::win32::LoadIconFromGroup(table, entry.name, 32);
        (void)emu::win32::LoadIconFromGroup(table, entry.name, 16);
        break;
      case 16:
        QueryVersionBlock(entry.data);
        break;
      default:
        break;
    }
  }
  (void)table.Find(ResourceId{uint16_t{5}}, ResourceId{uint16_t{100}});
  (void)table.Find(ResourceId{uint16_t{16}}, ResourceId{uint16_t{1}}, uint16_t{0x409});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t kind = input.Byte();
  std::vector<uint8_t> rest = input.Rest();
  switch (kind % 4) {
    case 0:
      if (auto table = emu::win32::ResourceTable::Parse(rest)) UseTable(*table);
      break;
    case 1:
      (void)emu::win32::ParseDialogTemplate(rest);
      break;
    case 2:
      (void)emu::win32::DecodeIconImage(rest);
      break;
    case 3:
      QueryVersionBlock(rest);
      break;
  }
  return 0;
}
