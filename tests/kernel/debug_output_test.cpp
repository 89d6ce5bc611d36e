// What a kernel debugger attached to the machine would show.
#include <gtest/gtest.h>

#include <string>

#include "driver/platform/nt_rtl.h"
#include "emu/kernel/debug_output.h"
#include "kernel_test.h"

namespace {

// Prints through the driver's DbgPrint and reads back what the emulator captured, as one text or
// split into lines. The capture grows from call to call until it is cleared, so Printed takes the
// text and clears it, which keeps one check's output out of the next.
class DebugOutputTest : public emu_test::KernelTest {};

std::string Printed() {
  std::string text = emu::DebugOutputText();
  emu::ClearDebugOutput();
  return text;
}

TEST_F(DebugOutputTest, FormatsAsTheDebuggerDoes) {
  UNICODE_STRING device;
  RtlInitUnicodeString(&device, u"\\Device\\TIV_USB0 and more");
  // Length counts bytes: the 16 characters of \Device\TIV_USB0 take 32, and the rest must not be
  // printed.
  device.Length = 16 * 2;  // a counted string ends at its length
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "COM7");
  struct Case {
    std::string expected;
    std::string printed;
  };
  // Taking the arguments by value turns string literals into pointers, as a variadic call needs.
  auto run = [](auto... args) {
    EXPECT_EQ(DbgPrint(args...), static_cast<ULONG>(STATUS_SUCCESS));
    return Printed();
  };
  // A braced list is evaluated from left to right, and each run clears the capture behind it. %lu
  // must read 32 bits even where the host's long has 64; an unknown %q and a lone % at the end are
  // printed as they stand.
  Case cases[] = {
      {"plain text\n", run("plain text\n")},
      {"7 -3 4294967295 ff 0XAB 17", run("%d %i %u %x %#X %o", 7, -3, 0xFFFFFFFFu, 255, 0xAB, 15)},
      {"[   42|42   |00042]", run("[%5d|%-5d|%05d]", 42, 42, 42)},
      {"[  ab|a]", run("[%*s|%.1s]", 4, "ab", "abc")},
      {"wide COM7 and COM7 and COM7", run("wide %ws and %S and %ls", u"COM7", u"COM7", u"COM7")},
      {"name \\Device\\TIV_USB0.", run("name %wZ.", &device)},
      {"ansi COM7", run("ansi %Z", &ansi)},
      {"big 18446744073709551615 -1 12345678901", run("big %I64u %lld %I64d", ~0ull, -1ll, 12345678901ll)},
      {"32-bit long 4294967295", run("32-bit long %lu", 0xFFFFFFFFu)},
      {"chars A B", run("chars %c %wc", 'A', u'B')},
      {"(null) (null)", run("%s %ws", static_cast<const char*>(nullptr), static_cast<const WCHAR*>(nullptr))},
      {"100% sure, %q kept", run("100%% sure, %q kept")},
      {"unfinished %", run("unfinished %")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

TEST_F(DebugOutputTest, PointersAndWritesThroughArguments) {
  int target = 5;
  DbgPrint("at %p%n!", reinterpret_cast<void*>(static_cast<uintptr_t>(0xABCDEF)), &target);
  EXPECT_EQ(target, 5);  // %n is never honoured
  // A pointer is padded to two digits per byte: with 8 bytes, ten zeros stand before the six
  // digits.
  EXPECT_EQ(Printed(), "at " + std::string(2 * sizeof(void*) - 6, '0') + "ABCDEF!");
}

TEST_F(DebugOutputTest, LinesJoinAcrossCallsAndOneCallIsBounded) {
  DbgPrint("UsbTivOrv: write ");
  DbgPrint("ended while transmission is shut\n");
  DbgPrint("second %d\n", 2);
  DbgPrint("partial");
  // Text without a newline at its end still counts as the last line.
  EXPECT_EQ(emu::DebugOutputLines(), (std::vector<std::string>{
                                         "UsbTivOrv: write ended while transmission is shut",
                                         "second 2", "partial"}));
  emu::ClearDebugOutput();
  std::string longText(2000, 'x');
  DbgPrint("%s", longText.c_str());
  EXPECT_EQ(Printed().size(), 512u);
  DbgPrint("[%999999999d]", 1);
  // The huge width must not be written out: the bracket and 511 blanks fill the 512 characters,
  // and the number itself is cut off.
  EXPECT_EQ(Printed(), "[" + std::string(511, ' '));
}

TEST_F(DebugOutputTest, BreakPointsAreCountedAndBootStartsAfresh) {
  DbgBreakPoint();
  DbgBreakPoint();
  DbgPrint("left over\n");
  EXPECT_EQ(emu::DbgBreakPointCount(), 2u);
  // The fixture's kernel has to end before a second session can boot and show that count and text
  // are gone.
  ShutdownNow();
  emu::KernelSession again;
  EXPECT_EQ(emu::DbgBreakPointCount(), 0u);
  EXPECT_TRUE(emu::DebugOutputLines().empty());
}

TEST_F(DebugOutputTest, KdPrintIsSilentInAFreeBuild) {
  // The inner parentheses make the whole argument list one macro argument, so a free build can
  // drop the call entirely.
  KdPrint(("checked build only %d\n", 1));
  KdBreakPoint();
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(emu::DbgBreakPointCount(), 0u);
}

}  // namespace
