// Version information of a library as the version functions hand it out.
#include <string>
#include <vector>

#include "emu/win32/version_info.h"
#include "page_fixture.h"

namespace {

using orv_test::PageMachineTest;

// Queries the page library's version block through the three version functions, in the order a
// caller must use them: size, data, then single values. Block() does the first two steps and
// returns the raw bytes. VerQueryValueA hands out pointers into those bytes, so a test keeps its
// block alive while it reads values. The last test calls the first two functions directly to see
// them refuse.
const char kLibrary[] = "C:\\WINDOWS\\system32\\OrvPropertyPage.dll";

class VersionInformation : public PageMachineTest {
 protected:
  std::vector<uint8_t> Block(const char* file) {
    // An arbitrary nonzero start value, so that the check below proves the call set the handle to
    // zero.
    DWORD handle = 1234;
    DWORD size = GetFileVersionInfoSizeA(file, &handle);
    EXPECT_NE(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    EXPECT_TRUE(GetFileVersionInfoA(file, handle, size, block.data()));
    return block;
  }
};

TEST_F(VersionInformation, StringsOfTheFrenchBlockAreFoundWhateverTheCaseOfTheKeys) {
  auto block = Block(kLibrary);
  struct Case {
    const char* path;
    const char* value;
  };
  // The key is the language and the code page in hex: 040C is French, and 04B0 is 1200, Unicode.
  // The last row repeats the first in lower case.
  const Case cases[] = {
      {"\\StringFileInfo\\040C04B0\\CompanyName", "Tivane"},
      {"\\StringFileInfo\\040C04B0\\FileVersion", "1.2.0.4"},
      {"\\StringFileInfo\\040C04B0\\LegalCopyright", "Copyright (C) Tivane. All rights reserved."},
      {"\\stringfileinfo\\040c04b0\\companyname", "Tivane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), c.path, &value, &length));
    EXPECT_STREQ(static_cast<const char*>(value), c.value);
    // For "Tivane" the length is 7, six characters and the terminator.
    EXPECT_EQ(length, std::string(c.value).size() + 1) << "characters with the terminator";
  }
  LPVOID value = nullptr;
  UINT length = 0;
  // Both lookups use a well-formed path. The first asks for a language block the library does not
  // have, the second for a string missing from the block it does have.
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\CompanyName", &value, &length));
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040C04B0\\Comments", &value, &length));
}

TEST_F(VersionInformation, RootGivesTheFixedInformationAndTranslationTheLanguage) {
  auto block = Block(kLibrary);
  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 2u);
  EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 4u);

  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
  // Four bytes are one pair of 16-bit values, so the library declares a single translation. Its
  // numbers match the string block's key 040C04B0.
  ASSERT_EQ(length, 4u);
  const auto* pair = static_cast<const WORD*>(value);
  EXPECT_EQ(pair[0], 0x040C);
  EXPECT_EQ(pair[1], 1200);
}

TEST_F(VersionInformation, MissingFilesAndShortBuffersAreRefused) {
  DWORD handle = 0;
  SetLastError(NO_ERROR);
  EXPECT_EQ(GetFileVersionInfoSizeA("C:\\WINDOWS\\system32\\NoSuchLibrary.dll", &handle), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Only the system directory's files are reachable, and no name leads out of it.
  EXPECT_EQ(GetFileVersionInfoSizeA("C:\\WINDOWS\\system32\\..\\system32\\OrvPropertyPage.dll", &handle), 0u);
  EXPECT_EQ(GetFileVersionInfoSizeA("../system32/OrvPropertyPage.dll", &handle), 0u);

  DWORD size = GetFileVersionInfoSizeA(kLibrary, &handle);
  // A size of zero would wrap around in the subtraction below.
  ASSERT_NE(size, 0u);
  // One byte too few is the tightest case that must be refused.
  std::vector<uint8_t> small(size - 1);
  EXPECT_FALSE(GetFileVersionInfoA(kLibrary, handle, static_cast<DWORD>(small.size()), small.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
