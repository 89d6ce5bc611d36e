// Emulation-side view of the executive pool: usage by tag, for tests and
// benchmarks, the tag spelt as text, and the size of each pool.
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

// The 32-bit platform's pool sizes, which every boot starts with.
inline constexpr size_t kDefaultNonPagedPoolBytes = size_t(256) << 20;
inline constexpr size_t kDefaultPagedPoolBytes = size_t(512) << 20;
// Sizes of the non-paged and the paged pool until the next boot. A request
// for more than is left of its pool fails with NULL.
void SetPoolLimits(size_t nonPagedBytes, size_t pagedBytes);
// Bytes handed out from each pool now.
size_t NonPagedPoolBytesInUse();
size_t PagedPoolBytesInUse();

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
