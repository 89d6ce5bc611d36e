// DbgPrint, DbgPrintEx and DbgBreakPoint: formatted the way the kernel debugger
// formats them, captured for tests, echoed to stderr on request.
#include "emu/kernel/debug_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "driver/platform/nt_rtl.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/registry_store.h"

namespace emu {
namespace {

// One DbgPrint writes at most this many characters; the rest is dropped.
constexpr size_t kMaxPrintChars = 512;
// The capture keeps the most recent output only, so a chatty long run cannot
// grow it without bound; whole lines are dropped from the front.
constexpr size_t kMaxCapturedBytes = 4u << 20;

// Guards g_text only. The break point count is atomic, so counting and reading it take no lock.
std::mutex g_mutex;
std::string g_text;
std::atomic<size_t> g_breakPoints{0};

// Reads the environment on each call, so a change to the variable takes effect from the next
// print. Only the exact value "1" turns the echo on.
bool EchoWanted() {
  const char* value = std::getenv("ORV_DBGPRINT");
  return value && std::strcmp(value, "1") == 0;
}

// Length modifier of a conversion. Long32 has two meanings: a 32-bit integer for number
// conversions, and wide text for c and s, as in %ls.
enum class Size { Default, Char, Short, Long32, Long64, Pointer, Wide };

// Fills with spaces up to the field width and does not cut longer text. A width of -1 means none
// was given; with width 5, "ab" gets three spaces, in front unless left is set.
void Pad(std::string* out, std::string_view text, int width, bool left) {
  size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
  if (!left) out->append(pad, ' ');
  out->append(text);
  if (left) out->append(pad, ' ');
}

// The bound is tested before the character is read, so text limited by a precision needs no
// terminator. Stops at the first zero otherwise.
std::string FromWide(const WCHAR* text, size_t maxChars) {
  std::u16string wide;
  for (size_t i = 0; i < maxChars && text[i]; ++i) wide += text[i];
  return registry::Utf8(wide);
}

// Rebuilds a host format from the parsed parts and lets snprintf do the work. The value is already
// widened to 64 bits, so "ll" fits each integer size: %-5d becomes "%-5lld". The caller caps width
// and precision at 512, which leaves the buffer 32 spare bytes for a sign or prefix and the
// terminator.
std::string FormatNumber(const std::string& flags, int width, int precision, char conversion,
                         bool isSigned, unsigned long long bits) {
  std::string format = "%" + flags;
  if (width >= 0) format += std::to_string(width);
  if (precision >= 0) format += "." + std::to_string(precision);
  format += "ll";
  format += conversion;
  char buffer[kMaxPrintChars + 32];
  if (isSigned) {
    std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<long long>(bits));
  } else {
    std::snprintf(buffer, sizeof buffer, format.c_str(), bits);
  }
  return buffer;
}

// Reads one integer argument of the given size (the platform's sizes: "l" is
// 32 bits, "I" pointer-sized, "I64" and "ll" 64 bits).
unsigned long long TakeInteger(va_list* ap, Size size, bool isSigned) {
  switch (size) {
    case Size::Long64: return va_arg(*ap, unsigned long long);
    case Size::Pointer:
      if (sizeof(uintptr_t) == 8) return va_arg(*ap, unsigned long long);
      break;  // a 32-bit pointer size reads as a 32-bit integer
    default: break;
  }
  // Char and short arguments arrive promoted to int, so a whole int is taken and then narrowed.
  // For 0x1FF, %hhu gives 255 and %hhd gives -1.
  unsigned int raw = va_arg(*ap, unsigned int);
  if (!isSigned) {
    if (size == Size::Char) return static_cast<unsigned char>(raw);
    if (size == Size::Short) return static_cast<unsigned short>(raw);
    return raw;
  }
  long long v;
  if (size == Size::Char) {
    v = static_cast<signed char>(raw);
  } else if (size == Size::Short) {
    v = static_cast<short>(raw);
  } else {
    v = static_cast<int>(raw);
  }
  // The signed value was sign-extended to 64 bits first, so the cast back to long long in
  // FormatNumber restores it.
  return static_cast<unsigned long long>(v);
}

// Parses flags, width, precision, size and conversion in that order. The argument list comes by
// pointer so that what TakeInteger consumes is also consumed here. Each conversion must take
// exactly the argument its caller passed, or the ones after it are read from the wrong place. The
// length of the result is not limited here; Emit cuts it.
std::string Format(const char* format, va_list* ap) {
  std::string out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    // Kept so that an unfinished or unknown conversion can be copied out from its percent sign.
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0", *p)) flags += *p++;
    bool left = flags.find('-') != std::string::npos;
    int width = -1;
    if (*p == '*') {
      width = va_arg(*ap, int);
      // A negative width argument means left-justified: -8 acts like the flag '-' with width 8.
      // Both left and flags are updated because Pad uses the first and FormatNumber the second.
      if (width < 0) {
        left = true;
        flags += '-';
        width = -width;
      }
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    // A field can never be wider than one call's output.
    if (width > static_cast<int>(kMaxPrintChars)) width = static_cast<int>(kMaxPrintChars);
    // Stays -1 when no precision is given, while a lone "." means 0. A negative value taken
    // through '*' counts as not given, since later code tests for >= 0.
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(*ap, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
    }
    if (precision > static_cast<int>(kMaxPrintChars)) precision = static_cast<int>(kMaxPrintChars);
    Size size = Size::Default;
    if (p[0] == 'h' && p[1] == 'h') {
      size = Size::Char;
      p += 2;
    } else if (p[0] == 'h') {
      size = Size::Short;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size = Size::Long64;
      p += 2;
    } else if (p[0] == 'l') {
      size = Size::Long32;
      ++p;
    } else if (p[0] == 'w') {
      size = Size::Wide;
      ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = Size::Long64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      size = Size::Long32;
      p += 3;
    } else if (p[0] == 'I' || p[0] == 'z' || p[0] == 't') {
      size = Size::Pointer;
      ++p;
    } else if (p[0] == 'j') {
      size = Size::Long64;
      ++p;
    }
    char conversion = *p;
    if (!conversion) {
      out.append(start);  // an unfinished conversion is shown as written
      break;
    }
    ++p;
    // For text conversions both %ws and %ls mean wide characters; number conversions ignore this
    // flag.
    const bool wide = size == Size::Wide || size == Size::Long32;
    switch (conversion) {
      case 'd':
      case 'i':
        out += FormatNumber(flags, width, precision, 'd', true, TakeInteger(ap, size, true));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += FormatNumber(flags, width, precision, conversion, false, TakeInteger(ap, size, false));
        break;
      // Pads with zeros to two digits per pointer byte, so 0x1234 prints as 0000000000001234 where
      // pointers have 8 bytes. A width only adds spaces around that, and a precision has no
      // effect.
      case 'p': {
        // Full-width upper-case hexadecimal, as the debugger shows addresses.
        auto value = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                      static_cast<unsigned long long>(value));
        Pad(&out, buffer, width, left);
        break;
      }
      case 'c':
      case 'C': {
        int c = va_arg(*ap, int);
        std::string text;
        if (conversion == 'C' || wide) {
          // A one-character wide string, so that the character goes through the same UTF-8
          // conversion as wide text.
          WCHAR w[2] = {static_cast<WCHAR>(c), 0};
          text = FromWide(w, 1);
        } else {
          text = std::string(1, static_cast<char>(c));
        }
        Pad(&out, text, width, left);
        break;
      }
      case 's':
      case 'S': {
        // The precision is the most characters read from the argument, not just the most printed:
        // %.3s reads no more than three, so a buffer without a terminator can be printed this way.
        size_t limit = precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX;
        std::string text;
        // %S is wide unless h makes it narrow; %s is narrow unless w or l makes it wide.
        if ((conversion == 'S' && size != Size::Short) || (conversion == 's' && wide)) {
          auto* w = va_arg(*ap, const WCHAR*);
          text = w ? FromWide(w, limit) : "(null)";
        } else {
          auto* s = va_arg(*ap, const char*);
          text = s ? std::string(s, strnlen(s, limit)) : "(null)";
        }
        Pad(&out, text, width, left);
        break;
      }
      case 'Z': {
        // Counted strings: their Length says where they end, not a terminator.
        std::string text;
        // %wZ takes a UNICODE_STRING and any other size an ANSI_STRING. The UNICODE_STRING Length
        // is in bytes, so a Length of 10 is five characters.
        if (size == Size::Wide) {
          auto* u = va_arg(*ap, const UNICODE_STRING*);
          if (!u || !u->Buffer) {
            text = "(null)";
          } else {
            text = registry::Utf8(std::u16string_view(u->Buffer, u->Length / sizeof(WCHAR)));
          }
        } else {
          auto* a = va_arg(*ap, const ANSI_STRING*);
          text = !a || !a->Buffer ? "(null)" : std::string(a->Buffer, a->Length);
        }
        if (precision >= 0 && text.size() > static_cast<size_t>(precision)) text.resize(precision);
        Pad(&out, text, width, left);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        // Any size modifier is dropped, since the argument is read as a double. A large value
        // under %f with a high precision can exceed the buffer; snprintf then cuts it.
        std::string pattern = "%" + flags;
        if (width >= 0) pattern += std::to_string(width);
        if (precision >= 0) pattern += "." + std::to_string(precision);
        pattern += conversion;
        char buffer[kMaxPrintChars + 32];
        std::snprintf(buffer, sizeof buffer, pattern.c_str(), va_arg(*ap, double));
        out += buffer;
        break;
      }
      case 'n':
        // Writing through a pointer taken from the format's arguments is never
        // honoured: the argument is consumed and nothing is written.
        (void)va_arg(*ap, void*);
        break;
      default:
        out.append(start, p);  // unknown: shown as written, no argument taken
        break;
    }
  }
  return out;
}

// The cut to 512 comes first, so the capture and the echo get the same text. The echo runs after
// the lock is released and so does not hold up other threads that print.
void Emit(std::string text) {
  if (text.size() > kMaxPrintChars) text.resize(kMaxPrintChars);
  {
    std::lock_guard lock(g_mutex);
    g_text += text;
    if (g_text.size() > kMaxCapturedBytes) {
      // Looks for the first line end at or after the excess. With 100 bytes too many and a newline
      // at index 130, 131 bytes go and the capture starts on a whole line. Without any newline
      // there, exactly the excess is dropped.
      size_t cut = g_text.find('\n', g_text.size() - kMaxCapturedBytes);
      g_text.erase(0, cut == std::string::npos ? g_text.size() - kMaxCapturedBytes : cut + 1);
    }
  }
  if (EchoWanted()) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

// Works on a copy of the text, so the lock is not held while splitting. "a\n\nb" gives "a", "" and
// "b"; a newline at the very end adds no empty last line.
std::vector<std::string> DebugOutputLines() {
  std::string text = DebugOutputText();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string DebugOutputText() {
  std::lock_guard lock(g_mutex);
  return g_text;
}

void ClearDebugOutput() {
  std::lock_guard lock(g_mutex);
  g_text.clear();
}

size_t DbgBreakPointCount() { return g_breakPoints.load(); }

// Unlike ClearDebugOutput, this also sets the break point count back to zero.
void ResetDebugOutput() {
  ClearDebugOutput();
  g_breakPoints.store(0);
}

}  // namespace emu

EXTERN_C ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  va_list copy;
  va_copy(copy, ap);
  // Format advances the copy through the pointer it is given; ap itself is only started and ended.
  // A null format prints as empty text.
  emu::Emit(Format ? emu::Format(Format, &copy) : std::string());
  va_end(copy);
  va_end(ap);
  return STATUS_SUCCESS;
}

// ComponentId and Level are not looked at: no message is filtered out, whatever its level.
EXTERN_C ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  va_list copy;
  va_copy(copy, ap);
  emu::Emit(Format ? emu::Format(Format, &copy) : std::string());
  va_end(copy);
  va_end(ap);
  return STATUS_SUCCESS;
}

// Counts and returns, so the caller runs on. The echoed marker goes to stderr only and does not
// enter the captured text.
EXTERN_C VOID NTAPI DbgBreakPoint(VOID) {
  emu::g_breakPoints.fetch_add(1);
  if (emu::EchoWanted()) std::fputs("[break point]\n", stderr);
}
