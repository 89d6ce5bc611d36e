/*
 * Checks two services of the emulated platform that other code leans on: the text and returned
 * length of wsprintfA, and the last-error value, which belongs to the thread that set it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "emu/win32/win32_base.h"

namespace {

TEST(FormattedOutput, FormatsThePlatformsConversions) {
  char out[1100];
  struct Case {
    int length;
    const char* expected;
  };
  // The call to wsprintfA is an argument, so out is filled before this body runs. The length
  // excludes the terminator.
  auto check = [&](int length, const char* expected) {
    EXPECT_EQ(length, static_cast<int>(std::string(expected).size())) << expected;
    EXPECT_STREQ(out, expected);
  };
  check(wsprintfA(out, "%s%d", "COM", 3), "COM3");
  check(wsprintfA(out, "%s%d", "COM", -2147483647 - 1), "COM-2147483648");
  check(wsprintfA(out, "%u|%x|%X|%#x", 4294967295u, 0xbeefu, 0xbeefu, 0x1fu), "4294967295|beef|BEEF|0x1f");
  check(wsprintfA(out, "[%5d][%-5d][%05d][%04X]", 42, 42, -42, 0xAu), "[   42][42   ][-0042][000A]");
  check(wsprintfA(out, "[%.3s][%6s][%-6s][%c]", "abcdef", "ab", "ab", 'z'), "[abc][    ab][ab    ][z]");
  check(wsprintfA(out, "100%% %s", static_cast<const char*>(nullptr)), "100% (null)");
  // %hd keeps the low 16 bits, so 65535 prints as -1.
  check(wsprintfA(out, "%ld %lu %hd", -7, 7u, 65535), "-7 7 -1");

  // At most 1024 characters and the terminator.
  std::string longText(2000, 'x');
  EXPECT_EQ(wsprintfA(out, "%s", longText.c_str()), 1024);
  EXPECT_EQ(std::string(out), std::string(1024, 'x'));
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_INVALID_DATA);
  // Starts at a value other than ERROR_SUCCESS, so the result must come from the thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

}  // namespace
