// Emulation-side view of the executive pool: usage by tag, for tests and
// benchmarks, and the tag spelt as text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace emu {

struct PoolUsage {
  size_t bytes = 0;
  size_t blocks = 0;
  size_t quotaBytes = 0;  // of those, charged to the caller's quota
};

size_t PoolBytesInUse(uint32_t tag);
size_t PoolBlocksInUse(uint32_t tag);
std::map<uint32_t, PoolUsage> PoolUsageByTag();
// The tag as the four characters it is made of, in memory order ("COMX").
std::string PoolTagText(uint32_t tag);
// The tag of four characters in memory order: PoolTag("COMX").
constexpr uint32_t PoolTag(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

}  // namespace emu
