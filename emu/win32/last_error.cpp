// The calling thread's last error and the platform's own string formatter.
#include <cstdarg>
#include <cstddef>

#include "emu/win32/win32_base.h"

namespace {
// Keeps one error code per thread and formats text into a caller's buffer as the platform's
// wsprintfA does. The formatter walks the format string once: plain characters go straight to an
// Output, and a '%' sequence fills a fresh Conversion before its type letter picks the argument.
// Numbers become digits and a prefix in PutNumber, then share the padding code in PutPadded with
// strings and characters. The Output alone enforces the length limit, so the code above it does
// not check for space.
thread_local DWORD lastError = ERROR_SUCCESS;

constexpr size_t kMaxFormattedLength = 1024;  // characters, without the terminator

// Output into the caller's buffer, stopping quietly at the platform's limit.
class Output {
 public:
  explicit Output(char* buffer) : buffer_(buffer) {}
  void Put(char c) {
    // Characters past the limit are dropped, yet the formatter keeps running, so later arguments
    // are still consumed in order.
    if (length_ < kMaxFormattedLength) buffer_[length_++] = c;
  }
  void Repeat(char c, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(c);
  }
  int Finish() {
    // length_ is at most 1024 here, so the terminator lands at index 1024 at the latest and the
    // longest result takes 1025 bytes.
    buffer_[length_] = '\0';
    return static_cast<int>(length_);
  }

 private:
  char* buffer_;
  size_t length_ = 0;
};

struct Conversion {
  bool leftAlign = false;
  bool zeroPad = false;
  bool alternate = false;
  size_t width = 0;
  // Separates "%.s", a precision of 0 that prints nothing, from "%s", which prints the whole
  // string.
  bool hasPrecision = false;
  size_t precision = 0;
};

void PutPadded(Output& out, const Conversion& conversion, const char* text, size_t length, const char* prefix,
               size_t prefixLength) {
  size_t total = length + prefixLength;
  size_t pad = conversion.width > total ? conversion.width - total : 0;
  // Spaces go before the prefix but zeros go after it: "%5d" of -42 gives "  -42" and "%05d" gives
  // "-0042". Left alignment wins over zero padding.
  if (!conversion.leftAlign && !conversion.zeroPad) out.Repeat(' ', pad);
  for (size_t i = 0; i < prefixLength; ++i) out.Put(prefix[i]);
  if (!conversion.leftAlign && conversion.zeroPad) out.Repeat('0', pad);
  for (size_t i = 0; i < length; ++i) out.Put(text[i]);
  if (conversion.leftAlign) out.Repeat(' ', pad);
}

void PutNumber(Output& out, const Conversion& conversion, unsigned long long magnitude, bool negative,
               unsigned base, bool upper) {
  char digits[32];
  size_t count = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits are filled in from the end of the array, lowest first, so no reversal is needed. The
  // loop runs at least once, which makes zero print as "0"; 32 places are enough for the 20
  // decimal digits of a 64-bit value.
  do {
    digits[sizeof digits - 1 - count++] = set[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  char prefix[2];
  size_t prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (conversion.alternate && base == 16) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = upper ? 'X' : 'x';
  }
  PutPadded(out, conversion, digits + sizeof digits - count, count, prefix, prefixLength);
}
}  // namespace

EXTERN_C DWORD WINAPI GetLastError(void) { return lastError; }

EXTERN_C void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

EXTERN_C int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
  Output out(lpOut);
  va_list args;
  va_start(args, lpFmt);
  for (const char* p = lpFmt; *p != '\0'; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    ++p;
    Conversion conversion;
    for (;; ++p) {
      if (*p == '-') conversion.leftAlign = true;
      else if (*p == '0') conversion.zeroPad = true;
      else if (*p == '#') conversion.alternate = true;
      else break;
    }
    while (*p >= '0' && *p <= '9') conversion.width = conversion.width * 10 + static_cast<size_t>(*p++ - '0');
    if (*p == '.') {
      conversion.hasPrecision = true;
      ++p;
      while (*p >= '0' && *p <= '9') {
        conversion.precision = conversion.precision * 10 + static_cast<size_t>(*p++ - '0');
      }
    }
    bool isLong = false;
    bool isShort = false;
    if (*p == 'l') {
      isLong = true;
      ++p;
    } else if (*p == 'h') {
      isShort = true;
      ++p;
    }
    switch (*p) {
      case '\0':
        // Steps back so that the loop's own ++p lands on the terminator again and ends the loop
        // instead of running past it.
        --p;  // a lone '%' at the end prints nothing
        break;
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        PutPadded(out, conversion, &c, 1, nullptr, 0);
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "(null)";
        size_t length = 0;
        while (s[length] != '\0' && (!conversion.hasPrecision || length < conversion.precision)) ++length;
        PutPadded(out, conversion, s, length, nullptr, 0);
        break;
      }
      case 'd':
      case 'i': {
        long long value = va_arg(args, int);  // 'l' is 32 bits on the platform too
        // Keeps the low 16 bits with their sign: "%hd" of 65535 prints -1.
        if (isShort) value = static_cast<short>(value);
        bool negative = value < 0;
        // Negating in unsigned arithmetic gives the lowest int its magnitude, 2147483648, which an
        // int could not hold.
        unsigned long long magnitude =
            negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        PutNumber(out, conversion, magnitude, negative, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long value = va_arg(args, unsigned int);
        if (isShort) value = static_cast<unsigned short>(value);
        PutNumber(out, conversion, value, false, *p == 'u' ? 10 : 16, *p == 'X');
        break;
      }
      default:
        out.Put(*p);  // "%%" and unknown types print the character itself
        break;
    }
    (void)isLong;
  }
  va_end(args);
  return out.Finish();
}
