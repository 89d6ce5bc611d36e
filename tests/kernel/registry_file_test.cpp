// Saving the registry as registry-editor text and loading it back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emu/kernel/reg_file.h"
#include "emu/kernel/registry_store.h"
#include "kernel_test.h"

namespace {

using namespace emu::registry;
namespace rt = emu::reg_type;

// The round-trip test looks for this spelling in the bracketed heading of the saved text, so
// changing the case of a component here means changing the expected strings too.
const std::u16string kService = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\UsbTivOrv";

class RegistryFileTest : public emu_test::KernelTest {
 protected:
  // Copies characters to bytes unchanged and adds no terminator, so an escape such as \xEF\xBB\xBF
  // reaches the loader as the raw UTF-8 byte order mark.
  static std::vector<uint8_t> Ascii(std::string_view text) { return {text.begin(), text.end()}; }
};

TEST_F(RegistryFileTest, SavedTextLoadsBackToTheSameRegistry) {
  std::vector<uint8_t> longBinary(100);
  // The product wraps at 256: index 36 gives 252 and index 37 gives 259, stored as 3. A hundred
  // bytes at three characters apiece ("xx,") need about 300 characters, so this value has to be
  // split over several continued lines.
  for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<uint8_t>(i * 7);
  std::vector<std::u16string> list{u"first", u"second"};
  struct {
    std::u16string_view name;
    uint32_t type;
    // The raw bytes matter as much as the type. A REG_SZ of {'A', 0} lacks its terminator and a
    // REG_DWORD of {1, 2} is two bytes short, so neither fits the quoted or dword: form; both are
    // expected as hex(1): and hex(4): so that the exact bytes survive. The empty name stands for
    // the default value, written as @.
    std::vector<uint8_t> data;
  } values[] = {
      {u"PortName", rt::kSz, SzData(u"COM7")},
      {u"Quoted \"name\" \\", rt::kSz, SzData(u"C:\\path with \"quotes\"")},
      {u"Empty", rt::kSz, SzData(u"")},
      {u"Unterminated", rt::kSz, {'A', 0}},
      {u"RxFIFO", rt::kDword, DwordData(0xDEADBEEF)},
      {u"ShortDword", rt::kDword, {1, 2}},
      {u"ComDB", rt::kBinary, longBinary},
      {u"NoBytes", rt::kBinary, {}},
      {u"Path", rt::kExpandSz, SzData(u"%SystemRoot%\\x")},
      {u"List", rt::kMultiSz, MultiSzData(list)},
      {u"Big", rt::kQword, QwordData(0x0123456789ABCDEFull)},
      {u"Nothing", rt::kNone, {}},
      {u"Odd", 0x12345, {9}},
      {u"", rt::kSz, SzData(u"the default")},
      {u"d\u00e9j\u00e0 \u044f", rt::kSz, SzData(u"\u20ac")},
  };
  for (const auto& v : values) ASSERT_EQ(WriteValue(kService, v.name, v.type, v.data), emu::RegStatus::Ok);
  // Writing a value makes the missing keys on the way. Removing it again leaves a key with no
  // values, which the file must still carry for the two snapshots to match.
  ASSERT_EQ(WriteValue(kService + u"\\Enum\\Empty Key", u"x", rt::kDword, DwordData(1)), emu::RegStatus::Ok);
  ASSERT_EQ(RemoveValue(kService + u"\\Enum\\Empty Key", u"x"), emu::RegStatus::Ok);
  ASSERT_EQ(WriteValue(u"\\Registry\\User\\.DEFAULT\\Software\\Tivane", u"Seen", rt::kDword, DwordData(1)),
            emu::RegStatus::Ok);
  emu::RegKey scratch;
  // A volatile key must stay out of the saved text. If it were written, loading would bring it
  // back and the KeyExists check after the reload would fail.
  emu::RegCreateOptions volatileKey;
  volatileKey.isVolatile = true;
  ASSERT_EQ(CreateKey({}, kService + u"\\Scratch", volatileKey, &scratch), emu::RegStatus::Ok);
  ASSERT_EQ(SetValue(scratch, u"gone", rt::kDword, DwordData(1)), emu::RegStatus::Ok);

  // Passing false leaves volatile keys out, which is what a saved file can be expected to restore.
  const auto before = Snapshot(u"\\Registry", false);
  const std::u16string text = emu::FormatRegistryText();
  const auto bytes = emu::EncodeRegFile(text);
  ASSERT_GE(bytes.size(), 2u);
  // FF FE is the byte order mark of little-endian UTF-16.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);

  // Without this reset the load would run over a registry that still holds all the values, and the
  // comparison would pass even if the file were empty.
  ResetToInitialTree();
  ASSERT_EQ(emu::LoadRegistryText(bytes), std::nullopt);
  EXPECT_EQ(Snapshot(u"\\Registry", false), before);
  EXPECT_FALSE(KeyExists(kService + u"\\Scratch"));

  // The editor's own spelling of the common forms, and hex lines kept short.
  const std::string utf8 = Utf8(text);
  // Hex data follows memory order, so the 64-bit number 0x0123456789ABCDEF appears low byte first,
  // as ef,cd,ab and so on.
  for (const char* expected : {
           "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE]\r\n",
           "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\UsbTivOrv]\r\n",
           "\"PortName\"=\"COM7\"\r\n", "\"Quoted \\\"name\\\" \\\\\"=\"C:\\\\path with \\\"quotes\\\"\"\r\n",
           "\"RxFIFO\"=dword:deadbeef\r\n", "\"ShortDword\"=hex(4):01,02\r\n", "\"NoBytes\"=hex:\r\n",
           "\"Big\"=hex(b):ef,cd,ab,89,67,45,23,01\r\n", "\"Nothing\"=hex(0):\r\n", "\"Odd\"=hex(12345):09\r\n",
           "@=\"the default\"\r\n", "\"Unterminated\"=hex(1):41,00\r\n", "[HKEY_USERS\\.DEFAULT\\Software\\Tivane]",
       }) {
    EXPECT_NE(utf8.find(expected), std::string::npos) << expected;
  }
  // Measures the lines without their CR LF. A last line without one ends at the end of the text,
  // and adding 2 then moves start past the size, which ends the loop. Lengths are in UTF-8 bytes,
  // so a Cyrillic letter counts as two.
  size_t start = 0;
  while (start < utf8.size()) {
    size_t end = utf8.find("\r\n", start);
    if (end == std::string::npos) end = utf8.size();
    EXPECT_LE(end - start, 80u) << utf8.substr(start, end - start);
    start = end + 2;
  }
}

TEST_F(RegistryFileTest, LoadsPlainTextWithDeletionsContinuationsAndComments) {
  // Old gets a child so that its deletion line has to remove a whole subtree; DeleteKey by itself
  // answers HasSubkeys for such a key.
  ASSERT_EQ(WriteValue(kService + u"\\Old\\Deeper", u"v", rt::kDword, DwordData(1)), emu::RegStatus::Ok);
  ASSERT_EQ(WriteValue(kService, u"Stale", rt::kDword, DwordData(1)), emu::RegStatus::Ok);
  // Lines here end in a bare LF, and deleting a key or value that does not exist is no error. In
  // "Trailing" the file holds two backslashes and then a quote: an escaped backslash followed by
  // the closing quote, not an escaped quote.
  auto problem = emu::LoadRegistryText(Ascii(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
      "\n"
      "; the sensor's service\n"
      "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\UsbTivOrv\\Old]\n"
      "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Nowhere]\n"
      "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\UsbTivOrv]\n"
      "\"Stale\"=-\n"
      "\"NeverThere\"=-\n"
      "\"ComDB\" = hex:01,02,\\\n"
      "    03,\\\n"
      "  04\n"
      "\"Trailing\"=\"ends in a backslash\\\\\"\n"
      "\"TxFIFO\"=dword:e\n"));
  // The streamed message is evaluated only when the assertion fails, which is when problem holds
  // something to dereference.
  ASSERT_EQ(problem, std::nullopt) << problem->ToString();
  EXPECT_FALSE(KeyExists(kService + u"\\Old"));
  EXPECT_FALSE(ReadValue(kService, u"Stale"));
  EXPECT_EQ(ReadValue(kService, u"ComDB")->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(TextOf(ReadValue(kService, u"Trailing")->data), u"ends in a backslash\\");
  // One hex digit is enough for a dword: e is 14.
  EXPECT_EQ(DwordOf(ReadValue(kService, u"TxFIFO")->data), 14u);
}

TEST_F(RegistryFileTest, MalformedFileNamesItsLineAndChangesNothing) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\r\n"
                             "\"First\"=dword:00000001\r\n";
  struct Case {
    std::string text;
    size_t line;
    std::string message;
  } cases[] = {
      {"REGEDIT4\r\n", 1, "Version 5.00"},
      {"", 1, "Version 5.00"},
      {header + "\"x\"=dword:123456789\r\n", 5, "dword"},
      {header + "\"x\"=dword:12g4\r\n", 5, "dword"},
      {header + "\"x\"=hex:1,zz\r\n", 5, "hex byte"},
      {header + "\"x\"=hex:123\r\n", 5, "two hex digits"},
      {header + "\"x\"=hex(2\r\n", 5, "hex(<type>)"},
      {header + "\"x\"=\"open\r\n", 5, "not closed"},
      {header + "\"x\"=\"a\\q\"\r\n", 5, "unknown escape"},
      {header + "\"x\"=\"a\" junk\r\n", 5, "after the closing quote"},
      {header + "\"x\" dword:1\r\n", 5, "'='"},
      {header + "x=dword:1\r\n", 5, "quoted value name"},
      {header + "\"x\"=word:1\r\n", 5, "unrecognised"},
      {header + "\r\n\"a\"=hex:01,\\\r\n  02,\\\r\n  zz\r\n", 6, "hex byte"},
      {header + "[HKEY_NOWHERE\\X]\r\n", 5, "unknown root"},
      {header + "[HKEY_LOCAL_MACHINE\\A\r\n", 5, "']'"},
      {header + "[HKEY_LOCAL_MACHINE\\A\\\\B]\r\n", 5, "empty component"},
      {"Windows Registry Editor Version 5.00\r\n\"x\"=dword:1\r\n", 2, "outside a key"},
      {header + "\"x\"=hex:01,02,\\", 5, "hex byte"},  // a continuation into nothing
  };
  // Volatile keys are included here, and the one snapshot serves all the cases, so a change left
  // by any of them shows up.
  const auto before = Snapshot(u"\\Registry", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto error = emu::LoadRegistryText(Ascii(c.text));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, c.line) << error->ToString();
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
    EXPECT_EQ(Snapshot(u"\\Registry", true), before);
  }
  // One byte after the mark is half a UTF-16 unit, so the text cannot be decoded.
  std::vector<uint8_t> oddUtf16{0xFF, 0xFE, 'W'};
  EXPECT_TRUE(emu::LoadRegistryText(oddUtf16).has_value());
}

TEST_F(RegistryFileTest, ApplyingStopsAtAKeyTheRegistryRefuses) {
  // The text is well formed, so the refusal comes from the registry, which does not let a root key
  // be deleted. The error still carries the line, and SYSTEM must survive, so the root's children
  // may not be removed before the refusal.
  auto problem = emu::LoadRegistryText(Ascii(
      "Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE]\n"));
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->line, 2u);
  EXPECT_TRUE(KeyExists(u"\\Registry\\Machine\\SYSTEM"));
}

TEST_F(RegistryFileTest, FilesOnDiskRoundTrip) {
  ASSERT_EQ(WriteValue(kService, u"PortName", rt::kSz, SzData(u"COM3")), emu::RegStatus::Ok);
  // Several builds may run this suite at once: the file is this process's own.
  const std::string path = testing::TempDir() + "registry_file_test." + std::to_string(getpid()) + ".reg";
  ASSERT_EQ(emu::SaveRegistryFile(path), std::nullopt);
  ResetToInitialTree();
  ASSERT_EQ(emu::LoadRegistryFile(path), std::nullopt);
  EXPECT_EQ(TextOf(ReadValue(kService, u"PortName")->data), u"COM3");
  std::remove(path.c_str());
  auto missing = emu::LoadRegistryFile(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->line, 0u);
}

}  // namespace
