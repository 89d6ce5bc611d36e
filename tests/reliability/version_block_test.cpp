// Version blocks from a library's resources are data from a file: a string
// value that claims to be longer than the block holds must not send an
// application reading the length it is told past the end of the block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/win32/version_info.h"

namespace {

// One node with key "A" and the text value "hi" (three characters with the
// terminator), its wValueLength as given; then the room for ANSI copies, as
// GetFileVersionInfoA lays the block out.
std::vector<uint8_t> TextBlock(uint16_t valueLength) {
  std::vector<uint8_t> node = {18, 0, uint8_t(valueLength), uint8_t(valueLength >> 8), 1, 0,
                               'A', 0, 0, 0, 0, 0, 'h', 0, 'i', 0, 0, 0};
  std::vector<uint8_t> block(2 * 20, 0);
  std::memcpy(block.data(), node.data(), node.size());
  return block;
}

TEST(VersionBlock, StringLengthNeverExceedsTheValueInTheBlock) {
  struct Case {
    uint16_t claimed;
    UINT expected;
  } cases[] = {{3, 3}, {2, 2}, {1000, 3}, {0xFFFF, 3}};
  for (const auto& c : cases) {
    std::vector<uint8_t> block = TextBlock(c.claimed);
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length)) << c.claimed;
    EXPECT_EQ(length, c.expected) << "claimed " << c.claimed;
    auto* text = static_cast<const char*>(value);
    EXPECT_GE(text, reinterpret_cast<const char*>(block.data()));
    EXPECT_LE(text + length, reinterpret_cast<const char*>(block.data() + block.size()));
    EXPECT_EQ(std::string(text), "hi");
  }
}

}  // namespace
