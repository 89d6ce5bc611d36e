// Registry: keys and values (Zw routines), the Rtl query/write/delete routines, device registry keys.
//
// Every routine here runs at PASSIVE_LEVEL. Key handles are kernel handles closed
// with ZwClose. Key and value names compare without regard to case.
#pragma once
#include "nt_base.h"

// Declares the structures, constants and kernel routines for opening registry keys and reading,
// writing, enumerating and deleting what they hold. A caller fills an OBJECT_ATTRIBUTES, opens or
// creates a key to get a handle, passes that handle to the query and set routines, and closes it
// at the end. The query routines fill a caller's buffer whose layout is chosen by an information
// class. The Rtl routines take a base and a path instead, and a table can drive several reads in
// one call. The assertions at the end pin the structure layouts to those the kernel uses.
struct _DEVICE_OBJECT;  // defined with the I/O manager's structures

#ifndef STATUS_OBJECT_PATH_SYNTAX_BAD
#define STATUS_OBJECT_PATH_SYNTAX_BAD NT_STATUS(0xC000003BL)
#endif
#ifndef STATUS_CANNOT_DELETE
#define STATUS_CANNOT_DELETE NT_STATUS(0xC0000121L)
#endif

// ---- object attributes --------------------------------------------------
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
// Keeps the handle out of the current process's handle table, so that user code cannot use it;
// needed when the calling thread may be running in a user process.
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
// The OR of the eight flags above: 0x400 + 0x200 + 0x100 + 0x80 + 0x40 + 0x20 + 0x10 + 0x2 =
// 0x7F2.
#define OBJ_VALID_ATTRIBUTES 0x000007F2L

// Names the key to open. With a RootDirectory handle, ObjectName is relative to that key; with
// NULL it must be a full path. The structure holds only pointers, so the name and its buffer must
// stay valid until the open or create call returns.
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

// The do/while wrapper makes the macro a single statement, usable in an unbraced if/else. The
// argument p is expanded six times, so it must not have side effects. The name comes first in the
// arguments, followed by attributes and then root.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

// ---- access rights --------------------------------------------------------
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000u
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together: 0x10000 + 0x20000 + 0x40000 + 0x80000
// = 0xF0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_EXECUTE
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
// STANDARD_RIGHTS_REQUIRED plus the SYNCHRONIZE bit, 0x100000.
#define STANDARD_RIGHTS_ALL 0x001F0000u
#endif

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
// This and the next flag select the 64-bit or the 32-bit registry view; they are not rights on the
// key, and KEY_ALL_ACCESS leaves them out.
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u     // STANDARD_RIGHTS_READ | QUERY_VALUE | ENUMERATE_SUB_KEYS | NOTIFY
#define KEY_WRITE 0x00020006u    // STANDARD_RIGHTS_WRITE | SET_VALUE | CREATE_SUB_KEY
#define KEY_EXECUTE KEY_READ
// STANDARD_RIGHTS_REQUIRED (0xF0000) plus the six key rights 0x01 to 0x20, which add up to 0x3F.
#define KEY_ALL_ACCESS 0x000F003Fu

// ---- key creation -----------------------------------------------------------
#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
// A volatile key lives in memory only and is gone after a restart.
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L
// Mask of the four option bits above: 1 + 2 + 4 + 8 = 0xF.
#define REG_LEGAL_OPTION 0x0000000FL

// ZwCreateKey reports one of these two through Disposition, which tells a caller whether it still
// has to write initial values.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// ---- value types ------------------------------------------------------------
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// The same number as REG_DWORD, so the two cannot both be case labels in one switch.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
// A run of terminated strings closed by an additional terminator.
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// ---- information classes ------------------------------------------------------
typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
  KeyValueFullInformationAlign64 = 3,
  KeyValuePartialInformationAlign64 = 4,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not terminated
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// Name starts at offset 20, after five ULONGs. A three-character name has NameLength 6 and ends at
// byte 26, but the data may start later because of alignment, so find it through DataOffset and
// not by adding lengths.
typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;  // from the start of this structure
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not terminated; the data follows at DataOffset
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

// Data starts at offset 12, so reading a REG_DWORD takes a buffer of 12 + 4 = 16 bytes. Size
// buffers from the offset of Data plus the data length; sizeof already includes the one-byte array
// and padding.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// The Align64 partial form: no title index, so the data starts on 8 bytes.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION_ALIGN64 {
  ULONG Type;
  ULONG DataLength;
  // At offset 8 here, against 12 in the plain partial form. The data is 8-byte aligned only if the
  // caller's buffer is too.
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, *PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64;

typedef enum _KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
  KeyNameInformation = 3,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;  // 0xFFFFFFFF: no class
  ULONG ClassLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

// The counts and maximum lengths let a caller size one buffer before enumerating subkeys or
// values. They are a snapshot: a key added later can exceed them.
typedef struct _KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;  // 0xFFFFFFFF: no class
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;    // bytes
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;  // bytes
  ULONG MaxValueDataLen;
  WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

typedef struct _KEY_NAME_INFORMATION {
  ULONG NameLength;
  WCHAR Name[1];  // the key's full path
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;

// ---- keys and values ------------------------------------------------------------
EXTERN_C NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions,
                                    PULONG Disposition);
EXTERN_C NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
// Fails with STATUS_CANNOT_DELETE while the key has subkeys, so a tree is removed from the leaves
// upwards. The handle must still be closed afterwards.
EXTERN_C NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
EXTERN_C NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);
// When the buffer is too short the call fails and ResultLength gives the size needed, so callers
// can ask once for the size, allocate, and ask again.
EXTERN_C NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength);
// Index starts at 0 and is raised until STATUS_NO_MORE_ENTRIES. Deleting subkeys during the walk
// shifts the indices, so delete from index 0 repeatedly or walk downwards.
EXTERN_C NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                       KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
EXTERN_C NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength);
EXTERN_C NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length,
                                            PULONG ResultLength);
// DataSize counts bytes, and for string types it includes the terminator: "ab" as REG_SZ takes 6.
EXTERN_C NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                      ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize);
EXTERN_C NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);

// ---- Rtl registry routines ----------------------------------------------------------
typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType,
                                                  PVOID ValueData, ULONG ValueLength,
                                                  PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// One entry of an array that ends with an entry whose QueryRoutine and Name are both NULL.
// Allocate one entry more than is used and zero the array, or the walk runs past its end.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
// Without this flag a missing value that has no default is skipped; with it the query fails.
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// Stores the value straight into the memory at EntryContext instead of calling QueryRoutine, so
// that memory must suit the type and size of the stored value.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

#define RTL_REGISTRY_ABSOLUTE 0    // Path is a full key path
#define RTL_REGISTRY_SERVICES 1    // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL 2     // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT 3  // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
#define RTL_REGISTRY_DEVICEMAP 4   // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER 5        // \Registry\User\CurrentUser
#define RTL_REGISTRY_MAXIMUM 6
// A flag rather than a base number: the handle is cast to the type of Path.
#define RTL_REGISTRY_HANDLE 0x40000000   // Path is an open key handle
#define RTL_REGISTRY_OPTIONAL 0x80000000

// Context is handed to each QueryRoutine called, next to the entry's own EntryContext. A failure
// status from a routine ends the walk and is returned.
EXTERN_C NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                               PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment);
EXTERN_C NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                              ULONG ValueType, PVOID ValueData,
                                              ULONG ValueLength);
EXTERN_C NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
EXTERN_C NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
EXTERN_C NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);

// ---- device registry keys -------------------------------------------------------------
#define PLUGPLAY_REGKEY_DEVICE 1             // the hardware key
#define PLUGPLAY_REGKEY_DRIVER 2             // the software (driver) key
// A modifier to be OR'ed with one of the two key types above, for example 4 | 2 = 6 for the driver
// key of the current hardware profile.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// DeviceObject must be the physical device object of the device. The caller owns the returned
// handle and closes it with ZwClose.
EXTERN_C NTSTATUS NTAPI IoOpenDeviceRegistryKey(struct _DEVICE_OBJECT* DeviceObject,
                                                ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                                PHANDLE DevInstRegKey);

// Layouts as on the target, 32-bit and 64-bit.
static_assert(sizeof(OBJECT_ATTRIBUTES) == (sizeof(void*) == 4 ? 24 : 48), "OBJECT_ATTRIBUTES layout");
// Seven 4-byte fields make 28. On 64-bit each ULONG is padded to 8 bytes, as a pointer follows or
// the structure ends, giving 7 * 8 = 56.
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == (sizeof(void*) == 4 ? 28 : 56),
              "RTL_QUERY_REGISTRY_TABLE layout");
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) == 16, "KEY_BASIC_INFORMATION layout");
// The 8-byte time plus nine ULONGs: 8 + 36 = 44.
static_assert(FIELD_OFFSET(KEY_FULL_INFORMATION, Class) == 44, "KEY_FULL_INFORMATION layout");
