#include "coinstaller/parse_signed_decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* text;
  int expected;
};

TEST(ParseSignedDecimal, ReadsBlanksSignAndDigitsUpToTheFirstOtherCharacter) {
  const Case cases[] = {
      {"12", 12},
      {"0", 0},
      {"", 0},
      {" \t\n\v\f\r42", 42},   // every blank the platform skips
      {"\x08" "42", 0},        // backspace is not one of them
      {"+7", 7},
      {"-7", -7},
      {"--7", 0},              // one sign only
      {"+-7", 0},
      {"- 7", 0},              // no blank between sign and digits
      {"12abc", 12},
      {"3 4", 3},
      {"M12", 0},              // what " COM12" leaves after three characters
      {"abc", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSignedDecimal(c.text), c.expected) << "text \"" << c.text << "\"";
  }
}

TEST(ParseSignedDecimal, NullTextIsZero) { EXPECT_EQ(ParseSignedDecimal(nullptr), 0); }

// Text beyond the 32-bit range wraps modulo 2^32 instead of overflowing; the
// sanitizer build proves no step is undefined.
TEST(ParseSignedDecimal, OutOfRangeTextWrapsWithoutUndefinedBehaviour) {
  const Case cases[] = {
      {"2147483648", -2147483647 - 1},
      {"4294967295", -1},
      {"4294967299", 3},
      {"-4294967299", -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSignedDecimal(c.text), c.expected) << "text \"" << c.text << "\"";
  }
  std::string longDigits(10000, '9');
  ParseSignedDecimal(longDigits.c_str());
  ParseSignedDecimal(("-" + longDigits).c_str());
  // 10^k for k >= 32 is 0 modulo 2^32, so a 1 followed by 40 zeros parses as 0.
  EXPECT_EQ(ParseSignedDecimal(("1" + std::string(40, '0')).c_str()), 0);
}

}  // namespace
