// Counted-string routines, integer conversions and RtlCompareMemory.
#include <cstring>

#include "driver/platform/nt_pool.h"
#include "driver/platform/nt_rtl.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/registry_store.h"

namespace {

// Buffers the string routines allocate for their callers.
constexpr ULONG kStringTag = emu::PoolTag("Strg");
// The largest even value a USHORT can hold, so a limit derived from it in whole WCHARs still fits
// the Length and MaximumLength fields.
constexpr USHORT kMaxCountedBytes = 0xFFFE;

size_t WideLength(PCWSTR text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Windows-1252 for 0x80..0x9F; the five unassigned bytes map to themselves.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only 0x80..0x9F go through the table; every other byte already equals its code point. Byte 0x80
// becomes U+20AC, while 0xE9 stays U+00E9.
char16_t AnsiToWide(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kCp1252High[c - 0x80];
  return c;
}

// The inverse of AnsiToWide. Code points that equal their byte return at once, and the rest must
// be found in the table: U+20AC sits at index 0 and gives 0x80. U+0080 is not in the table, so it
// becomes '?'.
char WideToAnsi(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  // Larger than any accepted base, so a character that is no digit ends the parse just as a digit
  // too big for the base does.
  return 99;
}

// The shared parse of RtlUnicodeStringToInteger and RtlCharToInteger.
template <typename Char>
NTSTATUS ParseInteger(const Char* s, size_t n, ULONG base, PULONG value) {
  // The base is checked before the output pointer, so a bad base together with a null pointer
  // reports the bad base. Neither failure writes a value.
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!value) return STATUS_ACCESS_VIOLATION;
  size_t i = 0;
  while (i < n && s[i] <= ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Prefixes count only when the caller leaves the base open. "0x1F" with base 0 gives 31, but
  // with base 16 the parse stops at 'x' and gives 0.
  if (base == 0) {
    base = 10;
    if (i + 1 < n && s[i] == '0') {
      switch (s[i + 1]) {
        case 'x': base = 16; i += 2; break;
        case 'o': base = 8; i += 2; break;
        case 'b': base = 2; i += 2; break;
        default: break;
      }
    }
  }
  // Stays 0 when no digit follows, and that still counts as success. Parsing stops quietly at the
  // first unusable character, so "12z" in base 10 gives 12, and "-5" is stored as 0xFFFFFFFB.
  ULONG result = 0;
  for (; i < n; ++i) {
    int digit = DigitValue(static_cast<WCHAR>(s[i]));
    if (digit >= static_cast<int>(base)) break;
    result = result * base + static_cast<ULONG>(digit);  // wraps, as on the platform
  }
  *value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}

}  // namespace

// Returns how many leading bytes match, not an ordering. Equal blocks therefore return Length, and
// a difference in the first byte returns 0.
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto* a = static_cast<const unsigned char*>(Source1);
  auto* b = static_cast<const unsigned char*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// Copies no characters: the result points into SourceString, which must outlive it and must not be
// written through if it is constant.
EXTERN_C VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
  // Longer text is cut so that Length plus one terminator fits in a USHORT: Length stops at 0xFFFC
  // and MaximumLength at 0xFFFE. Without the cap the casts below would wrap to a small length.
  if (bytes > kMaxCountedBytes - sizeof(WCHAR)) bytes = kMaxCountedBytes - sizeof(WCHAR);
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

EXTERN_C VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t bytes = std::strlen(SourceString);
  // The same cap for one-byte characters: Length stops at 0xFFFD, leaving one byte for the
  // terminator.
  if (bytes > kMaxCountedBytes - 1u) bytes = kMaxCountedBytes - 1u;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

EXTERN_C VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
  RtlInitAnsiString(DestinationString, SourceString);
}

EXTERN_C VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString) {
  // An absent source empties the destination but leaves its buffer and capacity as they were.
  if (!SourceString || !SourceString->Buffer) {
    DestinationString->Length = 0;
    return;
  }
  USHORT bytes = SourceString->Length;
  // An odd capacity is rounded down so that no half character is copied. With a MaximumLength of
  // 7, a 10-byte source is cut to 6 bytes, without any error, as the function returns nothing.
  USHORT room = DestinationString->MaximumLength & ~1u;
  if (bytes > room) bytes = room;
  std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = bytes;
  // The terminator is optional and written only if a whole WCHAR is left, so callers must rely on
  // Length.
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
    DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
  }
}

namespace {
// Appends everything or nothing: when the text does not fit, the destination is left unchanged.
NTSTATUS AppendBytes(PUNICODE_STRING destination, const WCHAR* source, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  // Summed as size_t so it cannot wrap: 0xFFF0 plus 0x20 is 0x10010 and gets rejected, where a
  // USHORT sum would be 0x10 and pass.
  size_t total = destination->Length + bytes;
  if (total > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // memmove, because the source may lie in the destination's own buffer, as when a string is
  // appended to itself.
  std::memmove(reinterpret_cast<PUCHAR>(destination->Buffer) + destination->Length, source, bytes);
  destination->Length = static_cast<USHORT>(total);
  if (total + sizeof(WCHAR) <= destination->MaximumLength) {
    destination->Buffer[total / sizeof(WCHAR)] = 0;
  }
  return STATUS_SUCCESS;
}
}  // namespace

EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (!Source) return STATUS_SUCCESS;
  return AppendBytes(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source) {
  if (!Source || !Source->Buffer) return STATUS_SUCCESS;
  return AppendBytes(Destination, Source->Buffer, Source->Length & ~1u);
}

EXTERN_C NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  // Base 2 is the longest case, with 32 digits for a 32-bit value.
  WCHAR digits[33];
  size_t n = 0;
  // The body runs at least once so that 0 yields "0". Digits come out lowest first, which is why
  // the copy below reverses them.
  do {
    ULONG d = Value % Base;
    digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value);
  // The platform needs room for the terminator as well.
  if ((n + 1) * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
  String->Buffer[n] = 0;
  // Length leaves out the terminator: 255 in base 16 gives "FF" with Length 4, though 6 bytes of
  // capacity were required.
  String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  // A null string or buffer is treated as zero characters, which parses as 0 with success.
  size_t n = String && String->Buffer ? String->Length / sizeof(WCHAR) : 0;
  return ParseInteger(n ? String->Buffer : u"", n, Base, Value);
}

EXTERN_C NTSTATUS NTAPI RtlCharToInteger(PCSTR String, ULONG Base, PULONG Value) {
  const char* s = String ? String : "";
  return ParseInteger(s, std::strlen(s), Base, Value);
}

EXTERN_C WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
  return emu::UpcaseUnicodeChar(SourceCharacter);
}

EXTERN_C LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive) {
  size_t n1 = String1->Length / sizeof(WCHAR);
  size_t n2 = String2->Length / sizeof(WCHAR);
  size_t n = n1 < n2 ? n1 : n2;
  for (size_t i = 0; i < n; ++i) {
    WCHAR a = String1->Buffer[i];
    WCHAR b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = emu::UpcaseUnicodeChar(a);
      b = emu::UpcaseUnicodeChar(b);
    }
    // The first differing character decides, after upcasing if asked. Both are widened to LONG so
    // the difference keeps its sign.
    if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
  }
  // With a common prefix the shorter string sorts first. The result is in bytes: "ab" against
  // "abcd" gives 4 - 8 = -4.
  return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

EXTERN_C BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive) {
  if (String1->Length != String2->Length) return FALSE;
  return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

EXTERN_C BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive) {
  // This must come before head is built, since head takes over String1's length and would
  // otherwise reach past the end of String2. An empty String1 is a prefix of every string.
  if (String1->Length > String2->Length) return FALSE;
  UNICODE_STRING head = *String2;
  head.Length = String1->Length;
  return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0 ? TRUE : FALSE;
}

EXTERN_C NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                     PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString) {
  size_t chars = SourceString->Length;
  size_t bytes = chars * sizeof(WCHAR);
  // Tests the size with its terminator, which must fit MaximumLength: 32766 characters need 65534
  // bytes and pass, 32767 need 65536 and fail.
  if (bytes + sizeof(WCHAR) > kMaxCountedBytes + 1u) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    // The caller owns this buffer and releases it with RtlFreeUnicodeString. If allocation fails,
    // the destination is untouched.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (bytes > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < chars; ++i) {
    DestinationString->Buffer[i] = AnsiToWide(static_cast<unsigned char>(SourceString->Buffer[i]));
  }
  DestinationString->Length = static_cast<USHORT>(bytes);
  // A caller's buffer that holds exactly the text is accepted but left unterminated: three
  // characters fit in 6 bytes, and only 8 bytes or more get the terminator.
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[chars] = 0;
  return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                     PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString) {
  size_t chars = SourceString->Length / sizeof(WCHAR);
  if (AllocateDestinationString) {
    auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, chars + 1, kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    // Cannot wrap: a USHORT byte length holds at most 32767 characters, so this is at most 32768.
    DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
  } else if (chars > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < chars; ++i) DestinationString->Buffer[i] = WideToAnsi(SourceString->Buffer[i]);
  DestinationString->Length = static_cast<USHORT>(chars);
  if (chars < DestinationString->MaximumLength) DestinationString->Buffer[chars] = 0;
  return STATUS_SUCCESS;
}

// For strings whose buffer came from the pool, such as those allocated by
// RtlAnsiStringToUnicodeString, not for ones set by RtlInitUnicodeString over other memory.
// Clearing the fields makes a second call on the same structure harmless.
EXTERN_C VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// The counterpart for buffers allocated by RtlUnicodeStringToAnsiString. Other copies of the
// structure still hold the old pointer and must not be used afterwards.
EXTERN_C VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}
