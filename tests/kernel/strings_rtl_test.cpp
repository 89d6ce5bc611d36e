// Counted-string routines as the driver builds its names and reads its numbers.
#include <gtest/gtest.h>

#include <string>

#include "driver/platform/nt_rtl.h"
#include "emu/kernel/pool.h"
#include "kernel_test.h"

namespace {

// Checks how counted strings are built, copied, converted to and from numbers, compared and
// translated between ANSI and UTF-16. The tests lay a descriptor over a literal or a stack array,
// pass it to a routine, then inspect the status, lengths and text. Lengths and capacities are byte
// counts, so a UTF-16 character costs two. Pool memory comes in just where a conversion is asked
// to allocate its result.
class StringsTest : public emu_test::KernelTest {};

// Length is in bytes, so half of it is the character count: 30 bytes give 15 characters. No
// terminator is needed, which lets this read a completely full buffer.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST_F(StringsTest, InitPointsAtTheTextWithoutCopying) {
  UNICODE_STRING s;
  const WCHAR* text = u"\\Device\\TIV_USB";
  RtlInitUnicodeString(&s, text);
  EXPECT_EQ(s.Buffer, text);
  EXPECT_EQ(s.Length, 30u);
  EXPECT_EQ(s.MaximumLength, 32u);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length + s.MaximumLength, 0);
  EXPECT_EQ(s.Buffer, nullptr);
  ANSI_STRING a;
  RtlInitAnsiString(&a, "COM");
  EXPECT_EQ(a.Length, 3u);
  EXPECT_EQ(a.MaximumLength, 4u);
}

TEST_F(StringsTest, BuildingANameFromPiecesStopsAtTheCapacity) {
  WCHAR storage[16];
  // The capacity is 32 bytes and the storage starts uninitialized, so the zero checked later in
  // storage[15] has to come from an append.
  UNICODE_STRING name{0, sizeof storage, storage};
  EXPECT_EQ(RtlAppendUnicodeToString(&name, u"\\Device\\"), STATUS_SUCCESS);
  UNICODE_STRING stem;
  RtlInitUnicodeString(&stem, u"TIV_USB");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&name, &stem), STATUS_SUCCESS);
  EXPECT_EQ(Text(name), u"\\Device\\TIV_USB");
  EXPECT_EQ(storage[15], 0);  // terminated while room is left
  // 15 characters of 16: one more fits, but then there is no room for a terminator.
  EXPECT_EQ(RtlAppendUnicodeToString(&name, u"9"), STATUS_SUCCESS);
  EXPECT_EQ(name.Length, 32u);
  EXPECT_EQ(RtlAppendUnicodeToString(&name, u"0"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(name), u"\\Device\\TIV_USB9");  // unchanged by the refusal

  WCHAR shortStorage[4];
  UNICODE_STRING copy{0, sizeof shortStorage, shortStorage};
  // Eight bytes hold four of the sixteen characters. The routine returns no status, so a caller
  // must compare lengths to notice the cut.
  RtlCopyUnicodeString(&copy, &name);  // truncates to the capacity
  EXPECT_EQ(Text(copy), u"\\Dev");
  RtlCopyUnicodeString(&copy, nullptr);
  EXPECT_EQ(copy.Length, 0u);
}

TEST_F(StringsTest, IntegerToTextInEachBase) {
  struct Case {
    ULONG value, base;
    USHORT capacity;
    NTSTATUS status;
    std::u16string text;
  } cases[] = {
      {0, 10, 8, STATUS_SUCCESS, u"0"},
      {99, 0, 8, STATUS_SUCCESS, u"99"},
      {4294967295u, 10, 22, STATUS_SUCCESS, u"4294967295"},
      {4294967295u, 10, 20, STATUS_BUFFER_OVERFLOW, u""},  // ten digits, no room for the terminator
      {255, 16, 8, STATUS_SUCCESS, u"FF"},
      {8, 8, 8, STATUS_SUCCESS, u"10"},
      {5, 2, 8, STATUS_SUCCESS, u"101"},
      {5, 2, 6, STATUS_BUFFER_OVERFLOW, u""},
      {5, 7, 8, STATUS_INVALID_PARAMETER, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " base " << c.base);
    WCHAR storage[16] = {};
    // The capacity is in bytes and may be less than the array. In base 2, 5 becomes 101, which
    // takes 6 bytes plus 2 for the terminator: 8 succeeds, 6 overflows. Length then stays 0, so
    // Text gives an empty string.
    UNICODE_STRING s{0, c.capacity, storage};
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status);
    EXPECT_EQ(Text(s), c.text);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(storage[c.text.size()], 0);
    }
  }
}

TEST_F(StringsTest, TextToInteger) {
  struct Case {
    const WCHAR* text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
  } cases[] = {
      {u"7", 10, STATUS_SUCCESS, 7},
      {u"12", 10, STATUS_SUCCESS, 12},
      {u"  \t+42xyz", 10, STATUS_SUCCESS, 42},
      {u"-5", 10, STATUS_SUCCESS, 0u - 5u},
      {u"xxxx", 10, STATUS_SUCCESS, 0},  // no digits: zero
      {u"", 10, STATUS_SUCCESS, 0},
      {u"0x1F", 0, STATUS_SUCCESS, 31},
      {u"0o17", 0, STATUS_SUCCESS, 15},
      {u"0b101", 0, STATUS_SUCCESS, 5},
      {u"017", 0, STATUS_SUCCESS, 17},  // no C-style octal
      {u"1f", 16, STATUS_SUCCESS, 31},
      {u"0x1F", 16, STATUS_SUCCESS, 0},  // prefixes only when the base is left open
      {u"129", 8, STATUS_SUCCESS, 10},   // stops at the first digit the base lacks
      {u"1", 3, STATUS_INVALID_PARAMETER, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "base " << c.base);
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.text);
    // A marker value separates an output left alone from one set to zero: xxxx must replace it
    // with 0, while the unsupported base 3 must keep 1234.
    ULONG value = 1234;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
  // A counted string ends at its length, not at a terminator.
  UNICODE_STRING counted{2, 6, const_cast<PWSTR>(u"123")};
  ULONG value = 0;
  ASSERT_EQ(RtlUnicodeStringToInteger(&counted, 10, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
}

TEST_F(StringsTest, CompareWithAndWithoutCase) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    BOOLEAN insensitive;
    int sign;
  } cases[] = {
      {u"COM7", u"COM7", FALSE, 0},   {u"COM7", u"com7", FALSE, -1}, {u"COM7", u"com7", TRUE, 0},
      {u"COM7", u"COM70", FALSE, -1}, {u"COM9", u"COM10", FALSE, 1}, {u"\u00e9t\u00e9", u"\u00c9T\u00c9", TRUE, 0},
  };
  for (const auto& c : cases) {
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, c.a);
    RtlInitUnicodeString(&b, c.b);
    LONG result = RtlCompareUnicodeString(&a, &b, c.insensitive);
    // Just the sign of the result matters, so it is reduced to -1, 0 or 1. COM9 against COM10 is
    // positive because 9 sorts above 1 at the fourth character; the digits are not read as
    // numbers.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive), c.sign == 0 ? TRUE : FALSE);
  }
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'a'), u'A');
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u044f'), u'\u042f');
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'1'), u'1');
  const char x[] = "COMX1", y[] = "COMX2";
  // The result is the number of leading bytes that match, not an ordering, so equality shows as
  // the full length.
  EXPECT_EQ(RtlCompareMemory(x, y, 5), 4u);
  EXPECT_EQ(RtlCompareMemory(x, x, 5), 5u);
}

TEST_F(StringsTest, ConversionsAllocateFromPoolOrFitTheBuffer) {
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "COM3 \x80");  // the euro sign of the system code page
  UNICODE_STRING wide{0, 0, nullptr};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Text(wide), u"COM3 \u20ac");
  // Six characters take 12 bytes and the terminator 2.
  EXPECT_EQ(wide.MaximumLength, 14u);
  EXPECT_EQ(emu::PoolBlocksInUse(emu::PoolTag("Strg")), 1u);

  ANSI_STRING back{0, 0, nullptr};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "COM3 \x80");
  RtlFreeAnsiString(&back);
  RtlFreeUnicodeString(&wide);
  EXPECT_EQ(wide.Buffer, nullptr);
  EXPECT_EQ(emu::PoolBlocksInUse(emu::PoolTag("Strg")), 0u);

  UNICODE_STRING cyrillic;
  RtlInitUnicodeString(&cyrillic, u"\u044f!");
  char small[8];
  ANSI_STRING fixed{0, sizeof small, small};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&fixed, &cyrillic, FALSE), STATUS_SUCCESS);
  // The code page has no byte for this letter, so a question mark replaces it and the call still
  // succeeds.
  EXPECT_EQ(std::string(fixed.Buffer, fixed.Length), "?!");
  WCHAR two[2];
  UNICODE_STRING tooSmall{0, sizeof two, two};
  // Six characters and a terminator need 14 bytes; the array has 4, and FALSE rules out
  // allocating.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&tooSmall, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
}

}  // namespace
