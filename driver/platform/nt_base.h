// Basic kernel types, status codes, doubly linked lists, counted strings and the
// interlocked operations: the ground every other platform declaration stands on.
// Sizes are exact on every target: ULONG is 32 bits, WCHAR 16 bits.
#pragma once

#define NTAPI
#define FASTCALL
#define NTSYSAPI
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(P) ((void)(P))

#ifdef __cplusplus
#define EXTERN_C extern "C"
#define NT_NOEXCEPT noexcept
#else
#define EXTERN_C extern
#define NT_NOEXCEPT
#endif

typedef void VOID, *PVOID;
typedef const void* PCVOID;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef char* PSTR;
// BOOLEAN is one unsigned byte, so casting a wider value keeps only its low eight bits: 0x100
// would become 0, which reads as FALSE. Compare first and cast the result, as PortHasOpens does
// with its "!= 0".
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE, BOOLEAN, *PBOOLEAN;
typedef short SHORT, CSHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT, WORD;
// Built on int rather than long, because long is 64 bits wide on some targets and these types must
// stay at 32.
typedef int LONG, *PLONG, INT;
typedef unsigned int ULONG, *PULONG, UINT, DWORD, *PDWORD;
typedef long long LONGLONG, *PLONGLONG, LONG64;
typedef unsigned long long ULONGLONG, *PULONGLONG, ULONG64, DWORD64;
typedef __INTPTR_TYPE__ LONG_PTR, INT_PTR;
typedef __UINTPTR_TYPE__ ULONG_PTR, *PULONG_PTR, UINT_PTR, SIZE_T, *PSIZE_T, KAFFINITY;
// In C++ char16_t is a type of its own, so an L"" literal does not convert to PCWSTR; literals go
// through WIDE.
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t* PCWSTR;
// Signed on purpose: NT_SUCCESS tells failure from success by the sign alone.
typedef LONG NTSTATUS, *PNTSTATUS;
typedef PVOID HANDLE, *PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL, *PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;

static_assert(sizeof(ULONG) == 4, "ULONG is 32 bits");
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");
static_assert(sizeof(ULONG_PTR) == sizeof(void*), "ULONG_PTR is pointer-wide");

// Wide string literal of the platform's character type.
#define WIDE(s) u##s

#ifndef NULL
#define NULL nullptr
#endif
#define TRUE 1
#define FALSE 0

// Both views share the same eight bytes, and the halves match QuadPart only where the low word is
// stored first. A QuadPart of -10000000 reads as LowPart 0xFF676980 and HighPart -1, so the sign
// lives in HighPart alone.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

#define FIELD_OFFSET(type, field) ((LONG)__builtin_offsetof(type, field))
// Steps back from a field to the structure holding it: a field at offset 16 found at 0x1010 gives
// a record at 0x1000. Nothing is checked, so an address that is not that field of that type, a
// bare list head for instance, yields a meaningless pointer.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - (ULONG_PTR)__builtin_offsetof(type, field)))
#define ARGUMENT_PRESENT(p) ((p) != NULL)
#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define MAXUSHORT 0xFFFF
#define MAXUCHAR 0xFF

// ---- status codes -------------------------------------------------------
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The cast turns codes with the top bit set into negative numbers: 0xC0000001 becomes -1073741823.
#define NT_STATUS(v) ((NTSTATUS)(v))

#define STATUS_SUCCESS NT_STATUS(0x00000000L)
#define STATUS_WAIT_0 NT_STATUS(0x00000000L)
#define STATUS_WAIT_1 NT_STATUS(0x00000001L)
#define STATUS_ALERTED NT_STATUS(0x00000101L)
// Not negative, so NT_SUCCESS accepts it; a caller that cares about a timeout has to compare for
// this code itself.
#define STATUS_TIMEOUT NT_STATUS(0x00000102L)
// Also passes NT_SUCCESS. DispatchPower therefore tests for it by name, before it treats other
// codes that are not STATUS_SUCCESS as a refusal.
#define STATUS_PENDING NT_STATUS(0x00000103L)
#define STATUS_REPARSE NT_STATUS(0x00000104L)
#define STATUS_MORE_ENTRIES NT_STATUS(0x00000105L)
#define STATUS_OBJECT_NAME_EXISTS NT_STATUS(0x40000000L)
// A warning code, but its top bit is set, so NT_SUCCESS rejects it. ChoosePortNumber has to look
// for it before its general failure branch, which would claim a number.
#define STATUS_BUFFER_OVERFLOW NT_STATUS(0x80000005L)
#define STATUS_NO_MORE_ENTRIES NT_STATUS(0x8000001AL)
#define STATUS_UNSUCCESSFUL NT_STATUS(0xC0000001L)
#define STATUS_NOT_IMPLEMENTED NT_STATUS(0xC0000002L)
#define STATUS_INVALID_INFO_CLASS NT_STATUS(0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH NT_STATUS(0xC0000004L)
#define STATUS_ACCESS_VIOLATION NT_STATUS(0xC0000005L)
#define STATUS_INVALID_HANDLE NT_STATUS(0xC0000008L)
#define STATUS_INVALID_PARAMETER NT_STATUS(0xC000000DL)
#define STATUS_NO_SUCH_DEVICE NT_STATUS(0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST NT_STATUS(0xC0000010L)
#define STATUS_END_OF_FILE NT_STATUS(0xC0000011L)
#define STATUS_NO_MEMORY NT_STATUS(0xC0000017L)
#define STATUS_ACCESS_DENIED NT_STATUS(0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL NT_STATUS(0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH NT_STATUS(0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID NT_STATUS(0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND NT_STATUS(0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION NT_STATUS(0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND NT_STATUS(0xC000003AL)
#define STATUS_SHARING_VIOLATION NT_STATUS(0xC0000043L)
#define STATUS_QUOTA_EXCEEDED NT_STATUS(0xC0000044L)
#define STATUS_DELETE_PENDING NT_STATUS(0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES NT_STATUS(0xC000009AL)
#define STATUS_DEVICE_NOT_READY NT_STATUS(0xC00000A3L)
#define STATUS_IO_TIMEOUT NT_STATUS(0xC00000B5L)
#define STATUS_NOT_SUPPORTED NT_STATUS(0xC00000BBL)
#define STATUS_INTERNAL_ERROR NT_STATUS(0xC00000E5L)
#define STATUS_NOT_A_DIRECTORY NT_STATUS(0xC0000103L)
#define STATUS_CANCELLED NT_STATUS(0xC0000120L)
#define STATUS_CANCELED STATUS_CANCELLED
#define STATUS_DEVICE_BUSY NT_STATUS(0x80000011L)
#define STATUS_DEVICE_NOT_CONNECTED NT_STATUS(0xC000009DL)
#define STATUS_DEVICE_DOES_NOT_EXIST NT_STATUS(0xC00000C0L)
#define STATUS_INVALID_DEVICE_STATE NT_STATUS(0xC0000184L)
#define STATUS_IO_DEVICE_ERROR NT_STATUS(0xC0000185L)
#define STATUS_DEVICE_REMOVED NT_STATUS(0xC00002B6L)
#define STATUS_POWER_STATE_INVALID NT_STATUS(0xC00002D3L)
#define STATUS_SERIAL_NO_DEVICE_INITED NT_STATUS(0xC0000150L)
#define STATUS_SERIAL_MORE_WRITES NT_STATUS(0x40000008L)
#define STATUS_SERIAL_COUNTER_TIMEOUT NT_STATUS(0x4000000CL)
// Returned by a completion routine to halt completion of a request; whoever then holds the request
// must complete it again, as CancelWaitWake does after WaitWakePassedDone returns this.
#define STATUS_MORE_PROCESSING_REQUIRED NT_STATUS(0xC0000016L)
#define STATUS_DATA_ERROR NT_STATUS(0xC000003EL)
#define STATUS_INVALID_BUFFER_SIZE NT_STATUS(0xC0000206L)
#define STATUS_NOT_FOUND NT_STATUS(0xC0000225L)
#define STATUS_REGISTRY_CORRUPT NT_STATUS(0xC000014CL)
#define STATUS_KEY_DELETED NT_STATUS(0xC000017CL)
#define STATUS_CHILD_MUST_BE_VOLATILE NT_STATUS(0xC0000181L)
// Further codes of one area live in that area's header.

// ---- doubly linked lists ------------------------------------------------
typedef struct _LIST_ENTRY {
  // Lists are circular and the head is itself a LIST_ENTRY, so links of an initialised list are
  // not NULL and the last entry points back to the head.
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

inline VOID InitializeListHead(PLIST_ENTRY ListHead) NT_NOEXCEPT {
  // An empty list is a head pointing to itself. A head that is merely zeroed does not count as
  // empty and would make the insert functions follow NULL, so this has to run first.
  ListHead->Flink = ListHead->Blink = ListHead;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) NT_NOEXCEPT {
  return (BOOLEAN)(ListHead->Flink == ListHead);
}

// TRUE when the list became empty.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) NT_NOEXCEPT {
  // Needs no head, only the two neighbours. The entry's own links stay as they were, so removing
  // it a second time would write through stale neighbours.
  PLIST_ENTRY Flink = Entry->Flink;
  PLIST_ENTRY Blink = Entry->Blink;
  Blink->Flink = Flink;
  Flink->Blink = Blink;
  // Both neighbours are the same only when the head alone remains. With head, A, B: removing A
  // sees head and B and returns FALSE; removing B then sees the head twice and returns TRUE.
  return (BOOLEAN)(Flink == Blink);
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) NT_NOEXCEPT {
  // On an empty list this returns the head itself, not NULL, so callers check IsListEmpty first,
  // under the same lock if the list is shared.
  PLIST_ENTRY Entry = ListHead->Flink;
  PLIST_ENTRY Flink = Entry->Flink;
  ListHead->Flink = Flink;
  Flink->Blink = ListHead;
  return Entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) NT_NOEXCEPT {
  PLIST_ENTRY Entry = ListHead->Blink;
  PLIST_ENTRY Blink = Entry->Blink;
  ListHead->Blink = Blink;
  Blink->Flink = ListHead;
  return Entry;
}

inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) NT_NOEXCEPT {
  // On an empty list Blink is the head, so the same four writes also set the head's Flink. Paired
  // with RemoveHeadList this gives first in, first out.
  PLIST_ENTRY Blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = Blink;
  Blink->Flink = Entry;
  ListHead->Blink = Entry;
}

inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) NT_NOEXCEPT {
  PLIST_ENTRY Flink = ListHead->Flink;
  Entry->Flink = Flink;
  Entry->Blink = ListHead;
  Flink->Blink = Entry;
  ListHead->Flink = Entry;
}

// ---- counted strings ----------------------------------------------------
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes of Buffer
  // A terminating zero is not guaranteed. Code that passes Buffer as a plain string needs room for
  // one beyond Length: "COM12" has Length 10 and takes 12 bytes.
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// ---- interlocked operations ---------------------------------------------
// Full barriers, as on the platform. Increment, decrement and the add forms
// return the new value; exchange and compare-exchange return the old one.
inline LONG InterlockedIncrement(LONG volatile* Addend) NT_NOEXCEPT {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) NT_NOEXCEPT {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) NT_NOEXCEPT {
  // The old value shows who came first: in ArmWaitWake only the caller that gets 0 back has
  // claimed the flag.
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) NT_NOEXCEPT {
  // Returns the value before the addition: 5 plus 3 leaves 8 in the target and returns 5.
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                       LONG Comparand) NT_NOEXCEPT {
  // On a mismatch the builtin stores the current value in the local Comparand; on a match it
  // already equals the old value. Either way it is the old value, and the swap happened exactly
  // when the result equals the comparand passed in. Passing 0 and 0 is an atomic read, as in
  // PortHasOpens.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) NT_NOEXCEPT {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) NT_NOEXCEPT {
  // Value is the mask of bits to keep, so clearing a flag takes its complement. The result holds
  // the bits from before.
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) NT_NOEXCEPT {
  // Swapping in NULL hands the pointer to exactly one of several racing callers;
  // WaitWakePassedDone and CancelWaitWake settle ownership of the request this way.
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comparand) NT_NOEXCEPT {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}

// ---- memory -------------------------------------------------------------
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
// Length comes before Fill, the reverse of memset.
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
// The two regions must not overlap; RtlMoveMemory is the one that allows it.
#define RtlCopyMemory(Destination, Source, Length) __builtin_memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) __builtin_memmove((Destination), (Source), (Length))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
// Returns how many leading bytes match, so equality is a result equal to Length, not zero as with
// memcmp.
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
