// The emulated machine's ANSI code page (Windows-1252, Western European):
// conversions between it, UTF-16 and UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace emu::win32 {

// Characters the code page lacks become '?'.
std::string AnsiFromUtf16(std::u16string_view text);
std::u16string Utf16FromAnsi(std::string_view text);
std::string Utf8FromAnsi(std::string_view text);

}  // namespace emu::win32
