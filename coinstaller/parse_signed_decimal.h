// Decimal text to a number, for the digits behind "COM" in a "PortName".
#pragma once

// Skips leading blanks (the space and 0x09 to 0x0D), takes one optional '+' or
// '-', then decimal digits up to the first other character. A null text gives 0,
// and so does text without digits.
//
// The value is accumulated without a range check, but in unsigned 32-bit
// arithmetic, which wraps instead of overflowing: text beyond the range of a
// 32-bit number gives its value modulo 2^32, read as a two's-complement number
// (so "4294967299" gives 3 and "2147483648" gives -2147483648). No digit string,
// however long, is undefined behaviour.
inline int ParseSignedDecimal(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = (*text == '-');
    ++text;
  }
  unsigned int value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10u + static_cast<unsigned int>(*text - '0');
    ++text;
  }
  if (negative) {
    value = 0u - value;
  }
  return static_cast<int>(value);
}
