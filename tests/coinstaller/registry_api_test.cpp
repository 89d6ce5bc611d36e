// The user-mode registry functions over the machine's one registry.
#include <string>

#include "machine_fixture.h"

namespace {

using RegistryApiTest = orv_test::MachineTest;

TEST_F(RegistryApiTest, TextIsAnsiToTheCallerAndUtf16InTheMachineRegistry) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tivane\\Orv", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // "COM3" and a euro sign (0x80 in the ANSI code page).
  ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("COM3\x80"), 6),
            ERROR_SUCCESS);
  // The value was written as "Name" and is looked up here as "name", in a path with different
  // capitals, so this also checks that value and key names ignore case.
  auto stored = emu::registry::ReadValue(u"\\Registry\\Machine\\Software\\Tivane\\Orv", u"name");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, emu::registry::SzData(u"COM3\u20AC"));

  DWORD type = 0;
  DWORD size = 0;
  // A null data pointer makes this a size query: it succeeds and reports ANSI bytes. Five
  // characters and the terminator give 6, although the registry holds twelve bytes of UTF-16.
  EXPECT_EQ(RegQueryValueExA(key, "NAME", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  char small[3];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<LPBYTE>(small), &size),
            ERROR_MORE_DATA);
  // On ERROR_MORE_DATA the size changes from the 3 bytes offered to the 6 needed, so a caller can
  // allocate and retry.
  EXPECT_EQ(size, 6u);
  char text[16];
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, size), std::string("COM3\x80", 6));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  // Binary data crosses unchanged; a character the code page lacks reads as '?'.
  const BYTE raw[] = {0x00, 0xFF, 0x10};
  ASSERT_EQ(RegSetValueExA(key, "Raw", 0, REG_BINARY, raw, sizeof raw), ERROR_SUCCESS);
  EXPECT_EQ(emu::registry::ReadValue(u"\\Registry\\Machine\\Software\\Tivane\\Orv", u"Raw")->data,
            std::vector<uint8_t>(raw, raw + 3));
  // Written straight into the machine registry, because the ANSI functions cannot express this
  // character.
  ASSERT_EQ(emu::registry::WriteValue(u"\\Registry\\Machine\\Software\\Tivane\\Orv", u"Wide",
                                      emu::reg_type::kSz, emu::registry::SzData(u"\u4E2D")),
            emu::RegStatus::Ok);
  // Each query overwrites size with the length it found, so the full capacity must be restored
  // before the buffer is used again.
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(key, "Wide", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, size), std::string("?", 2));
  RegCloseKey(key);

  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\tivane\\orv", 0, nullptr, 0, KEY_READ, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(key);
}

TEST_F(RegistryApiTest, ErrorsAreWin32Codes) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Creating the key does not widen the handle: it carries KEY_READ alone, and the two writes
  // below are refused for that reason.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tivane", 0, nullptr, 0, KEY_READ, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "X", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_ACCESS_DENIED);
  // No value "X" exists yet, but the answer is access denied rather than not found, so the
  // handle's rights are checked before the name.
  EXPECT_EQ(RegDeleteValueA(key, "X"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExA(key, "X", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  HKEY writable = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tivane", 0, KEY_WRITE | KEY_READ, &writable),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(writable, "X", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(writable, "X"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(writable, "X"), ERROR_FILE_NOT_FOUND);

  // Deletes the key while both handles are still open. The writable one has the right to set
  // values, so the next error can come only from the deletion.
  ASSERT_EQ(emu::registry::DeleteTree(u"\\Registry\\Machine\\Software\\Tivane"), emu::RegStatus::Ok);
  EXPECT_EQ(RegSetValueExA(writable, "X", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(writable), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(writable), ERROR_INVALID_HANDLE);
  // A handle to a deleted key must still be closed, and closing it succeeds once.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
