// Windows-1252: Latin-1 with 27 more characters in 0x80..0x9F.
#include "emu/win32/ansi_codepage.h"

#include <cstdint>

namespace emu::win32 {
namespace {

// The characters of 0x80..0x9F (0: unassigned).
constexpr char16_t HighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A zero in the table becomes '?', so 0x80 gives U+20AC but 0x81 gives '?'. Outside the table the
// byte is its own code point.
char16_t CharOf(unsigned char c) {
  if (c >= 0x80 && c < 0xA0) return HighControls[c - 0x80] ? HighControls[c - 0x80] : u'?';
  return c;
}

// Three bytes are enough here, because CharOf returns one UTF-16 unit and no surrogates. U+20AC
// takes the last branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string AnsiFromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works unit by unit, so a surrogate pair comes out as two '?'.
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // Stays '?' unless the table holds the character: U+20AC sits at index 0 and gives 0x80, while
    // U+0081 is not there.
    char mapped = '?';
    for (int i = 0; i < 32; ++i) {
      if (HighControls[i] != 0 && HighControls[i] == c) mapped = static_cast<char>(0x80 + i);
    }
    out += mapped;
  }
  return out;
}

std::u16string Utf16FromAnsi(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out += CharOf(static_cast<unsigned char>(c));
  return out;
}

std::string Utf8FromAnsi(std::string_view text) {
  std::string out;
  for (char c : text) AppendUtf8(out, CharOf(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace emu::win32
