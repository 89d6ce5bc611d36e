// Counted-string and conversion routines, and debug output (DbgPrint, DbgBreakPoint).
//
// Counted strings carry their length in bytes and need not be terminated; the
// routines that build one add a terminator when the capacity leaves room for it.
// Strings these routines allocate come from paged pool and are freed with
// RtlFreeUnicodeString / RtlFreeAnsiString.
#pragma once
#include "nt_base.h"

typedef const ANSI_STRING* PCANSI_STRING;
typedef const STRING* PCSTRING;

#ifndef STATUS_INVALID_PARAMETER_2
#define STATUS_INVALID_PARAMETER_2 NT_STATUS(0xC00000F0L)
#endif

// ---- building and copying -------------------------------------------------
// Points the string at a terminated text (no copy): Length without, MaximumLength
// with the terminator; a NULL source gives an empty string with no buffer.
EXTERN_C VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
EXTERN_C VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
EXTERN_C VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString);

inline VOID RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWCHAR Buffer,
                                      USHORT BufferSize) NT_NOEXCEPT {
  UnicodeString->Length = 0;
  UnicodeString->MaximumLength = BufferSize;
  UnicodeString->Buffer = Buffer;
}

// Copies as much as the destination holds (truncating silently); a NULL source
// empties the destination.
EXTERN_C VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, with the destination unchanged, when the result does
// not fit.
EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source);

// ---- numbers ------------------------------------------------------------------
// Base 2, 8, 10 or 16 (0 means 10). STATUS_BUFFER_OVERFLOW when the digits and
// a terminator do not fit in MaximumLength.
EXTERN_C NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Skips leading blanks, takes an optional sign, then digits up to the first
// character that is not one. Base 0: "0x" hexadecimal, "0o" octal, "0b" binary,
// otherwise decimal. No digits give 0.
EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
EXTERN_C NTSTATUS NTAPI RtlCharToInteger(PCSTR String, ULONG Base, PULONG Value);

// ---- comparing ------------------------------------------------------------------
EXTERN_C BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
// < 0, 0, > 0 as String1 sorts before, equal to, or after String2.
EXTERN_C LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
EXTERN_C BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive);
EXTERN_C WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// ---- conversion and freeing -----------------------------------------------------------
// ANSI is the system code page (Windows-1252); characters it lacks become '?'.
// With AllocateDestinationString the buffer comes from paged pool, with room for
// a terminator; otherwise the result must fit the given buffer, or
// STATUS_BUFFER_OVERFLOW.
EXTERN_C NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                     PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                     PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
// Frees a buffer that a routine here allocated (ExFreePool) and empties the string.
EXTERN_C VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
EXTERN_C VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);

// ---- debug output ------------------------------------------------------------------------
// printf formatting, plus %ws / %S / %ls (wide text), %wc / %C (wide character),
// %Z (PANSI_STRING) and %wZ (PUNICODE_STRING), and the I64 / I size prefixes.
// One call writes at most 512 characters. Callable at any IRQL.
EXTERN_C ULONG DbgPrint(PCSTR Format, ...);
EXTERN_C ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
EXTERN_C VOID NTAPI DbgBreakPoint(VOID);

#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVDRIVER_ID 77

// Checked-build forms: they compile to nothing unless DBG is set.
#if defined(DBG) && DBG
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#define KdBreakPoint() DbgBreakPoint()
#else
#define KdPrint(_x_)
#define KdPrintEx(_x_)
#define KdBreakPoint()
#endif
