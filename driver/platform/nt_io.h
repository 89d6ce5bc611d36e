// I/O manager: driver and device objects, IRPs and stack locations, completion
// and cancellation, symbolic links, device interfaces, and the Plug and Play and
// power structures with the Po* routines. Laid out as on the platform: members,
// values and signatures are the documented ones.
#pragma once
#include "nt_base.h"
#include "nt_sync.h"

// These types are used here through pointers alone, so the forward declarations are enough. Code
// that looks inside one of them needs the header that defines it.
struct _KEVENT;  // dispatcher event (nt_kernel.h)
struct _ETHREAD;
struct _EPROCESS;
struct _FAST_IO_DISPATCH;
struct _DEVOBJ_EXTENSION;

typedef char CCHAR;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Members that are pointer-aligned on 64-bit targets only.
#if defined(__LP64__) || defined(_WIN64)
#define POINTER_ALIGNMENT __attribute__((aligned(8)))
#else
#define POINTER_ALIGNMENT
#endif

// ---- status codes of the I/O and power routines ---------------------------
#ifndef STATUS_INVALID_PARAMETER_1
#define STATUS_INVALID_PARAMETER_1 NT_STATUS(0xC00000EFL)
#endif
#ifndef STATUS_INVALID_PARAMETER_2
// The guard lets a definition made earlier, for example by an included header, win over this one.
// If both exist, keep their values the same, because the include order decides which is seen.
#define STATUS_INVALID_PARAMETER_2 NT_STATUS(0xC00000F0L)
#endif
#ifndef STATUS_INVALID_PARAMETER_3
#define STATUS_INVALID_PARAMETER_3 NT_STATUS(0xC00000F1L)
#endif
#ifndef STATUS_FILE_CLOSED
#define STATUS_FILE_CLOSED NT_STATUS(0xC0000128L)
#endif

// ---- object types -------------------------------------------------------
#define IO_TYPE_ADAPTER 0x00000001
#define IO_TYPE_CONTROLLER 0x00000002
#define IO_TYPE_DEVICE 0x00000003
#define IO_TYPE_DRIVER 0x00000004
#define IO_TYPE_FILE 0x00000005
#define IO_TYPE_IRP 0x00000006
#define IO_TYPE_MASTER_ADAPTER 0x00000007
#define IO_TYPE_OPEN_PACKET 0x00000008
#define IO_TYPE_TIMER 0x00000009
#define IO_TYPE_VPB 0x0000000a
#define IO_TYPE_ERROR_LOG 0x0000000b
#define IO_TYPE_ERROR_MESSAGE 0x0000000c
#define IO_TYPE_DEVICE_OBJECT_EXTENSION 0x0000000d

// ---- major functions ----------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// An alias, not a further slot: both names index the same dispatch entry, 0x1b.
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest valid index, not a count. Arrays indexed by major function need one element more,
// which is why MajorFunction in the driver object is declared with IRP_MJ_MAXIMUM_FUNCTION + 1, or
// 28, entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b
// SCSI requests share slot 0x0f with internal device control, so a driver can't register separate
// handlers for the two names.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL

// ---- minor functions ----------------------------------------------------
// Plug and Play (IRP_MJ_PNP)
#define IRP_MN_START_DEVICE 0x00
// Minor codes have meaning only together with their major code, since the groups reuse the same
// numbers. The value 0x02 is IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP, but IRP_MN_SET_POWER under
// IRP_MJ_POWER. Check the major function before switching on the minor one.
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
// The numbering jumps from 0x0D to 0x0F, so a table indexed by these codes needs a hole at 0x0E.
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

// Power (IRP_MJ_POWER)
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Management instrumentation (IRP_MJ_SYSTEM_CONTROL)
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

// Read, write and file-system minor codes
#define IRP_MN_NORMAL 0x00
// Unlike the Plug and Play codes, DPC, MDL, COMPLETE and COMPRESSED are single bits that can be
// combined: MDL with COMPLETE gives 0x06. Test them with a mask, not by equality.
#define IRP_MN_DPC 0x01
#define IRP_MN_MDL 0x02
#define IRP_MN_COMPLETE 0x04
#define IRP_MN_COMPRESSED 0x08
// Has the same value as IRP_MN_DPC; the major function tells them apart.
#define IRP_MN_SCSI_CLASS 0x01

// ---- control codes ------------------------------------------------------
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// CTL_CODE packs the device type into bits 16 and up, the access into bits 14-15, the function
// into bits 2-13 and the method into bits 0-1. For a serial port (0x1b), function 1,
// METHOD_BUFFERED and FILE_READ_ACCESS this gives 0x1B0000 | 0x4000 | 0x4 | 0 = 0x1B4004, from
// which this macro recovers 0x1b. Nothing is masked while packing, so a function above 0xFFF would
// spill into the access bits.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))

// The method decides where a control request's buffers are found. Buffered requests share
// AssociatedIrp.SystemBuffer for input and output; the two direct methods use SystemBuffer for the
// input and MdlAddress for the other buffer; METHOD_NEITHER passes the caller's raw addresses in
// Type3InputBuffer and UserBuffer. A handler must fetch its buffers according to the method
// encoded in the code it receives.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
// Access values are bits: read with write is 3, which CTL_CODE shifts to 0xC000.
#define FILE_READ_ACCESS (0x0001)
#define FILE_WRITE_ACCESS (0x0002)

// ---- device types and characteristics -----------------------------------
#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_KEYBOARD 0x0000000b
#define FILE_DEVICE_MOUSE 0x0000000f
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_PARALLEL_PORT 0x00000016
#define FILE_DEVICE_PRINTER 0x00000018
#define FILE_DEVICE_SCANNER 0x00000019
#define FILE_DEVICE_SERIAL_MOUSE_PORT 0x0000001a
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_SCREEN 0x0000001c
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_MODEM 0x0000002b
#define FILE_DEVICE_SERENUM 0x00000037

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

// Device object flags
#define DO_VERIFY_VOLUME 0x00000002
// This bit and DO_DIRECT_IO choose how read and write buffers reach the driver, through
// SystemBuffer or through MdlAddress. Device control ignores them and goes by the method in its
// control code. A filter has to carry the same setting as the device below it, or the lower driver
// looks for its buffer in the wrong member.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// On the platform IoCreateDevice sets this bit, and nobody can attach to or open the device while
// it stays set. A driver that creates devices in its AddDevice routine clears it itself, as the
// last step of setting the device up.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SYSTEM_BOOT_PARTITION 0x00000100
#define DO_LONG_TERM_REQUESTS 0x00000200
#define DO_NEVER_LAST_DEVICE 0x00000400
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
// DO_POWER_PAGABLE and DO_POWER_INRUSH exclude each other: the first has power requests delivered
// where paging is allowed, which an inrush device can't accept.
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000
#define DO_LOW_PRIORITY_FILESYSTEM 0x00010000

// Alignment requirements
#define FILE_BYTE_ALIGNMENT 0x00000000
// Each requirement is the alignment minus one, so it works directly as a mask. With
// FILE_LONG_ALIGNMENT a buffer is suitable when (address & 3) == 0, and FILE_BYTE_ALIGNMENT
// accepts every address.
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007

// Driver object flags
#define DRVO_UNLOAD_INVOKED 0x00000001
#define DRVO_LEGACY_DRIVER 0x00000002
#define DRVO_BUILTIN_DRIVER 0x00000004

// ---- priority increments for completion ---------------------------------
#define IO_NO_INCREMENT 0
// These values go to IoCompleteRequest as PriorityBoost and raise the priority of the thread that
// waited for the request. IO_NO_INCREMENT suits requests finished at once, such as failed ones,
// where nobody has waited.
#define IO_CD_ROM_INCREMENT 1
#define IO_DISK_INCREMENT 1
#define IO_PARALLEL_INCREMENT 1
#define IO_VIDEO_INCREMENT 1
#define IO_MAILSLOT_INCREMENT 2
#define IO_NAMED_PIPE_INCREMENT 2
#define IO_NETWORK_INCREMENT 2
#define IO_SERIAL_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6
#define IO_MOUSE_INCREMENT 6
#define IO_SOUND_INCREMENT 8

// ---- IRP flags ----------------------------------------------------------
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// Same bit as IRP_PAGING_IO, just as IRP_SYNCHRONOUS_PAGING_IO below shares 0x40 with
// IRP_INPUT_OPERATION. The kind of request decides which meaning applies, so a test of the bare
// bit is ambiguous.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800

// IRP allocation flags
#define IRP_QUOTA_CHARGED 0x01
// Kept in the IRP's AllocationFlags, which is a UCHAR and separate from Flags; the two sets of
// values overlap and must not be mixed.
#define IRP_ALLOCATED_MUST_SUCCEED 0x02
#define IRP_ALLOCATED_FIXED_SIZE 0x04
#define IRP_LOOKASIDE_ALLOCATION 0x08

// Stack location Control bits
#define SL_PENDING_RETURNED 0x01
// These bits live in a stack location's Control byte. IoMarkIrpPending sets the pending bit in the
// current location, while IoSetCompletionRoutine writes the three invoke bits into the next one.
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Stack location Flags bits
#define SL_FORCE_ACCESS_CHECK 0x01
// The meaning of the Flags byte depends on the location's major function. SL_FORCE_ACCESS_CHECK
// and SL_KEY_SPECIFIED are both 0x01, for instance, so read MajorFunction first.
#define SL_OPEN_PAGING_FILE 0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_CASE_SENSITIVE 0x80
#define SL_KEY_SPECIFIED 0x01
#define SL_OVERRIDE_VERIFY_VOLUME 0x02
#define SL_WRITE_THROUGH 0x04
#define SL_FT_SEQUENTIAL_WRITE 0x08

// ---- create dispositions and options ------------------------------------
#define FILE_SUPERSEDE 0x00000000
// Dispositions are consecutive numbers of which a request has exactly one; compare them by
// equality. The options that follow are bits and can be combined.
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

// File object flags
#define FO_FILE_OPEN 0x00000001
#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FO_CLEANUP_COMPLETE 0x00004000

// ---- file information ---------------------------------------------------
typedef enum _FILE_INFORMATION_CLASS {
  // Numbering starts at 1 and the later values follow from their position, such as 5 for
  // FileStandardInformation and 20 for FileEndOfFileInformation. Inserting or removing an entry
  // renumbers everything after it and breaks the match with callers.
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation,
  FileBothDirectoryInformation,
  FileBasicInformation,
  FileStandardInformation,
  FileInternalInformation,
  FileEaInformation,
  FileAccessInformation,
  FileNameInformation,
  FileRenameInformation,
  FileLinkInformation,
  FileNamesInformation,
  FileDispositionInformation,
  FilePositionInformation,
  FileFullEaInformation,
  FileModeInformation,
  FileAlignmentInformation,
  FileAllInformation,
  FileAllocationInformation,
  FileEndOfFileInformation,
  FileAlternateNameInformation,
  FileStreamInformation,
  FilePipeInformation,
  FilePipeLocalInformation,
  FilePipeRemoteInformation,
  FileMailslotQueryInformation,
  FileMailslotSetInformation,
  FileCompressionInformation,
  FileObjectIdInformation,
  FileCompletionInformation,
  FileMoveClusterInformation,
  FileQuotaInformation,
  FileReparsePointInformation,
  FileNetworkOpenInformation,
  FileAttributeTagInformation,
  FileTrackingInformation,
  FileIdBothDirectoryInformation,
  FileIdFullDirectoryInformation,
  FileValidDataLengthInformation,
  FileShortNameInformation,
  // One past the last class, here 41; it serves as an upper bound and is not a class that can be
  // requested.
  FileMaximumInformation
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

typedef struct _FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

// The members take 8 + 8 + 4 + 1 + 1 = 22 bytes and are padded to the 24 asserted below. A handler
// checks the caller's buffer length against the full size before it fills the structure.
typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

// Identical in shape to the allocation structure that follows, so the bytes don't reveal which was
// sent. The information class in the stack location has to decide.
typedef struct _FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _FILE_ALLOCATION_INFORMATION {
  LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFORMATION, *PFILE_ALLOCATION_INFORMATION;

static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "FILE_STANDARD_INFORMATION layout");
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8, "FILE_POSITION_INFORMATION layout");

// ---- power --------------------------------------------------------------
typedef enum _SYSTEM_POWER_STATE {
  // The values are spelled out because they also serve as indexes: DEVICE_CAPABILITIES holds one
  // device state for each of the entries 0 to 6.
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
// Must stay equal to PowerSystemMaximum, since it sizes the array indexed by SYSTEM_POWER_STATE.
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  // The number is one more than the name suggests: D0 is 1 and D3 is 4. A larger value means less
  // power, so "deeper than D0" can be tested as State > PowerDeviceD0, once PowerDeviceUnspecified
  // has been ruled out.
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// The union doesn't record which member is valid. A POWER_STATE_TYPE beside it, or the context of
// the call, must say so: the value 4 reads as PowerSystemSleeping3 or as PowerDeviceD3.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE {
  SystemPowerState = 0,
  DevicePowerState
} POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
} POWER_ACTION, *PPOWER_ACTION;

typedef struct _POWER_SEQUENCE {
  ULONG SequenceD1;
  ULONG SequenceD2;
  ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

// ---- Plug and Play ------------------------------------------------------
typedef enum _DEVICE_RELATION_TYPE {
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
  // The device and instance IDs are single strings, but the hardware and compatible IDs are lists
  // of strings closed by an additional terminator. A filter that edits a list must keep that
  // second terminator.
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
  DeviceTextDescription = 0,
  DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

// A mask of the PNP_DEVICE_ bits, returned for IRP_MN_QUERY_PNP_DEVICE_STATE. A driver adds its
// own bits to what is already there, so that the answers of other drivers in the stack survive.
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

// Filled in jointly by the drivers of a device stack. The 18 flags and 14 reserved bits make up
// one ULONG; with it the structure takes 4 + 4 + 8 + 28 + 8 + 12 = 64 bytes, as asserted below. A
// new flag has to be taken out of Reserved, or the members after it move.
typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved : 14;
  // The platform's convention is that all bits set in Address or UINumber means the value is
  // unknown, so zero is a real value.
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE: DeviceState[PowerSystemSleeping3], element 4, is the
  // highest-powered state the device can keep while the system is in that sleep state. A driver
  // uses it to turn a system power request into a device one.
  DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES layout");

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);

// The common beginning of interfaces handed out through IRP_MN_QUERY_INTERFACE; specific ones add
// their members after it, and Size covers the whole. Context must be passed back to both routines.
// The provider takes a reference before returning the interface, and the receiver drops it through
// InterfaceDereference when finished.
typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef enum _INTERFACE_TYPE {
  // Starting at -1 makes Internal 0 and PCIBus 5. Use a signed comparison when checking a range,
  // because the undefined value lies below the first real one.
  InterfaceTypeUndefined = -1,
  Internal,
  Isa,
  Eisa,
  MicroChannel,
  TurboChannel,
  PCIBus,
  VMEBus,
  NuBus,
  PCMCIABus,
  CBus,
  MPIBus,
  MPSABus,
  ProcessorInternal,
  InternalPowerBus,
  PNPISABus,
  PNPBus,
  MaximumInterfaceType
} INTERFACE_TYPE, *PINTERFACE_TYPE;

// Resource types and share dispositions
#define CmResourceTypeNull 0
// Stored in the UCHAR Type of a resource descriptor, where it selects the valid member of the
// union u.
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6

typedef enum _CM_SHARE_DISPOSITION {
  CmResourceShareUndetermined = 0,
  CmResourceShareDeviceExclusive,
  CmResourceShareDriverExclusive,
  CmResourceShareShared
} CM_SHARE_DISPOSITION;

// An Option of zero means the descriptor is required as it stands. IO_RESOURCE_ALTERNATIVE marks a
// substitute for the descriptor before it, so the order within a list carries meaning.
#define IO_RESOURCE_PREFERRED 0x01
#define IO_RESOURCE_DEFAULT 0x02
#define IO_RESOURCE_ALTERNATIVE 0x08

// Describes a range a device could accept, as opposed to CM_PARTIAL_RESOURCE_DESCRIPTOR, which
// describes what it was given. The header takes 8 bytes and the largest union member 24, so each
// descriptor takes 32 bytes whatever its type.
typedef struct _IO_RESOURCE_DESCRIPTOR {
  UCHAR Option;
  UCHAR Type;
  UCHAR ShareDisposition;
  UCHAR Spare1;
  USHORT Flags;
  USHORT Spare2;
  union {
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Port;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Memory;
    struct {
      ULONG MinimumVector;
      ULONG MaximumVector;
    } Interrupt;
    struct {
      ULONG MinimumChannel;
      ULONG MaximumChannel;
    } Dma;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Generic;
    struct {
      ULONG Data[3];
    } DevicePrivate;
    struct {
      ULONG Length;
      ULONG MinBusNumber;
      ULONG MaxBusNumber;
      ULONG Reserved;
    } BusNumber;
    struct {
      ULONG Priority;
      ULONG Reserved1;
      ULONG Reserved2;
    } ConfigData;
  } u;
} IO_RESOURCE_DESCRIPTOR, *PIO_RESOURCE_DESCRIPTOR;

// Descriptors is declared with one element but is followed in memory by Count of them. The real
// size is 8 + Count * 32 bytes, so sizeof, which is 40, is right for one descriptor only.
typedef struct _IO_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  IO_RESOURCE_DESCRIPTOR Descriptors[1];
} IO_RESOURCE_LIST, *PIO_RESOURCE_LIST;

// Holds AlternativeLists complete lists one after another, of which one has to be satisfied;
// ListSize is the size in bytes of the whole block. Because each list can differ in length,
// List[1] is not the second list unless the first has exactly one descriptor. Step by the real
// size instead: a list of 3 descriptors is 8 + 96 = 104 bytes long.
typedef struct _IO_RESOURCE_REQUIREMENTS_LIST {
  ULONG ListSize;
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  ULONG SlotNumber;
  ULONG Reserved[3];
  ULONG AlternativeLists;
  IO_RESOURCE_LIST List[1];
} IO_RESOURCE_REQUIREMENTS_LIST, *PIO_RESOURCE_REQUIREMENTS_LIST;

#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      ULONG Level;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Channel;
      ULONG Port;
      ULONG Reserved1;
    } Dma;
    struct {
      ULONG Data[3];
    } DevicePrivate;
    struct {
      ULONG Start;
      ULONG Length;
      ULONG Reserved;
    } BusNumber;
    struct {
      // DataSize counts bytes that follow this descriptor in memory and are not part of it. A
      // descriptor of this kind therefore has to be the last in its list, or indexing would land
      // in its data.
      ULONG DataSize;
      ULONG Reserved1;
      ULONG Reserved2;
    } DeviceSpecificData;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)

typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

// Full descriptors vary in length with the number of partial ones inside, so List can be indexed
// past element 0 only if the earlier elements hold exactly one partial descriptor each. Otherwise,
// move to the address just after the last partial descriptor.
typedef struct _CM_RESOURCE_LIST {
  ULONG Count;
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// ---- memory descriptor lists --------------------------------------------
typedef struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  struct _EPROCESS* Process;
  // Meaningful only while MdlFlags has MDL_MAPPED_TO_SYSTEM_VA; MmGetSystemAddressForMdlSafe tests
  // that bit before handing the address out.
  PVOID MappedSystemVa;
  // The page-aligned start of the buffer, with the rest of the address in ByteOffset. With 4 KB
  // pages, a buffer at 0x12345 has StartVa 0x12000 and ByteOffset 0x345, and
  // MmGetMdlVirtualAddress adds them up again. That address belongs to the process that owns the
  // buffer, so it isn't a substitute for the system mapping.
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _MM_PAGE_PRIORITY {
  // MmGetSystemAddressForMdlSafe accepts a priority but doesn't use it here: the result depends on
  // the mapping flag alone. Callers still have to handle the NULL it gives for an unmapped MDL.
  LowPagePriority,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;

#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
// The buffers the I/O manager describes with an MDL are always mapped.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority) \
  (((Mdl)->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) ? (Mdl)->MappedSystemVa : NULL)

// ---- I/O status ---------------------------------------------------------
typedef struct _IO_STATUS_BLOCK {
  union {
    // Shares storage with Pointer. On 64-bit targets Status covers just part of it, so code that
    // reads Pointer after Status was stored sees leftover bytes.
    NTSTATUS Status;
    PVOID Pointer;
  };
  // For transfers, the number of bytes moved; for several Plug and Play queries, a pointer to the
  // result. On a buffered request the I/O manager copies this many bytes back to the caller, so it
  // must not exceed the output length.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID(NTAPI* PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG Reserved);

// ---- objects and routine types ------------------------------------------
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _IO_STACK_LOCATION;
// The typedefs come ahead of the definitions because the structures point to one another and the
// routine types below need the pointer names.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// These are function types, not pointers. A driver can declare its routine with one, as in
// DRIVER_DISPATCH MyRead, and have the compiler check the definition against it; the P forms are
// for storing addresses.
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject,
                                         PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
// A dispatch routine completes the request, passes it down or holds it. If it holds it, it calls
// IoMarkIrpPending first and returns STATUS_PENDING; after completing it, it returns the same
// status it stored in IoStatus, copied beforehand because the IRP may be gone.
typedef NTSTATUS NTAPI DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID NTAPI DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID NTAPI DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// On the platform this runs with the system-wide cancel spin lock held. The routine must release
// the lock with the IRP's CancelIrql before it completes the request.
typedef VOID NTAPI DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion and gives the IRP back to the driver,
// which must finish it later. With any other result, a routine that sees Irp->PendingReturned set
// calls IoMarkIrpPending, so that the pending state travels up the stack.
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

typedef struct _KDEVICE_QUEUE_ENTRY {
  LIST_ENTRY DeviceListEntry;
  ULONG SortKey;
  BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

// Busy is what serializes requests. Inserting into an idle queue does not queue the entry but sets
// Busy and tells the caller to start the request itself; later entries wait on the list until the
// current one is done.
typedef struct _KDEVICE_QUEUE {
  CSHORT Type;
  CSHORT Size;
  LIST_ENTRY DeviceListHead;
  KSPIN_LOCK Lock;
  BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  // Links the devices of one driver, beginning at the driver object's DeviceObject. AttachedDevice
  // below is a different chain: it leads to the device layered directly above this one, often
  // owned by another driver, and is null at the top.
  struct _DEVICE_OBJECT* NextDevice;
  struct _DEVICE_OBJECT* AttachedDevice;
  struct _IRP* CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // The number of stack locations an IRP needs when it is sent to this device. Attaching above a
  // device whose StackSize is 2 gives 3, one for each layer; an IRP allocated with fewer runs out
  // of locations on its way down.
  CCHAR StackSize;
  union {
    LIST_ENTRY ListEntry;
  } Queue;
  ULONG AlignmentRequirement;
  KDEVICE_QUEUE DeviceQueue;
  ULONG ActiveThreadCount;
  PVOID SecurityDescriptor;
  USHORT SectorSize;
  USHORT Spare1;
  struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
  PVOID Reserved;
};

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  struct _FAST_IO_DISPATCH* FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed directly by a stack location's MajorFunction, 0 to 0x1b. The initialization routine
  // fills in the entries the driver supports.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  // Usable only while a create request is processed, when FileName may be relative to it; don't
  // keep or follow it later.
  struct _FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
  ULONG Waiters;
  ULONG Busy;
  PVOID LastLock;
};

typedef struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// ---- the request packet -------------------------------------------------
struct _IRP {
  CSHORT Type;
  // Covers the packet together with the stack locations behind it, as computed by IoSizeOfIrp.
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    // The three members share storage. An associated IRP points to its master here, the master
    // counts its outstanding associated IRPs, and a buffered request keeps its system buffer.
    // Which one applies follows from the flags and the kind of request.
    struct _IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  // Must be filled in before IoCompleteRequest, since completion reports both the status and the
  // byte count from here.
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  // During completion this takes the SL_PENDING_RETURNED bit of the location just finished, before
  // the completion routine of the layer above runs. It therefore tells that routine whether the
  // driver below marked the IRP pending.
  BOOLEAN PendingReturned;
  CHAR StackCount;
  // Counts down from StackCount + 1 in a fresh IRP, so with 3 locations it starts at 4 and the
  // first driver called sees 3. It has to move in step with Tail.Overlay.CurrentStackLocation, the
  // pointer to the same position.
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  struct _KEVENT* UserEvent;
  union {
    struct {
      union {
        PIO_APC_ROUTINE UserApcRoutine;
        PVOID IssuingProcess;
      };
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  // The pointer itself is volatile because cancellation can take it at any moment. Change it
  // through IoSetCancelRoutine; a plain store could lose the race over who completes the request.
  volatile PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      union {
        KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
        struct {
          // Overlaps DeviceQueueEntry, so a driver can keep its own data in these four slots only
          // while it owns the IRP and the IRP isn't in a device queue. The contents don't survive
          // a trip to another driver.
          PVOID DriverContext[4];
        };
      };
      struct _ETHREAD* Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        LIST_ENTRY ListEntry;
        union {
          struct _IO_STACK_LOCATION* CurrentStackLocation;
          ULONG PacketType;
        };
      };
      struct _FILE_OBJECT* OriginalFileObject;
    } Overlay;
    // Overlaps the beginning of the Overlay above, so it can be used only when nothing there is
    // needed any more.
    PVOID CompletionKey;
  } Tail;
};

struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  // Holds the SL_PENDING_RETURNED and SL_INVOKE_ bits. The stack location helpers further down
  // write the whole byte or set bits in it.
  UCHAR Control;
  // Select the member by MajorFunction and MinorFunction. POINTER_ALIGNMENT gives the smaller
  // members a pointer-sized slot on 64-bit targets, so that they line up with the four Argument
  // slots of Others. In Read, for example, Key lies at offset 8 of the union rather than 4.
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      // Two values in one: the top 8 bits are the create disposition and the low 24 bits the
      // create options. FILE_OPEN with FILE_DIRECTORY_FILE arrives as 0x01000001, so mask or shift
      // before comparing.
      ULONG Options;
      USHORT POINTER_ALIGNMENT FileAttributes;
      USHORT ShareAccess;
      ULONG POINTER_ALIGNMENT EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
      PFILE_OBJECT FileObject;
      // The information class tells which of these is meant. ReplaceIfExists belongs to a rename
      // or link, while AdvanceOnly goes with setting the end of file.
      union {
        struct {
          BOOLEAN ReplaceIfExists;
          BOOLEAN AdvanceOnly;
        };
        ULONG ClusterCount;
        HANDLE DeleteHandle;
      };
    } SetFile;
    struct {
      ULONG OutputBufferLength;
      ULONG POINTER_ALIGNMENT InputBufferLength;
      ULONG POINTER_ALIGNMENT IoControlCode;
      // Set for METHOD_NEITHER requests; it is the caller's own address and valid only in that
      // process, so it has to be probed and read under exception handling.
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
    } FilterResourceRequirements;
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      ULONG POINTER_ALIGNMENT Length;
    } ReadWriteConfig;
    struct {
      BOOLEAN Lock;
    } SetLock;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      DEVICE_TEXT_TYPE DeviceTextType;
      LCID POINTER_ALIGNMENT LocaleId;
    } QueryDeviceText;
    struct {
      // TRUE when a file of the given type is being placed on the device and FALSE when it is
      // being taken away. Drivers keep a count per type, because several such files can be
      // present.
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
    } UsageNotification;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      PPOWER_SEQUENCE PowerSequence;
    } PowerSequence;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE POINTER_ALIGNMENT Type;
      // Read State by Type: SystemState for SystemPowerState, DeviceState for DevicePowerState.
      // Taking the wrong member compiles and yields a plausible but false state.
      POWER_STATE POINTER_ALIGNMENT State;
      POWER_ACTION POINTER_ALIGNMENT ShutdownType;
    } Power;
    struct {
      // Both lists describe the same resources in the same order, first as the bus sees them and
      // then as the processor does. Mapping registers and connecting interrupts call for the
      // translated list. Either pointer may be null for a device that uses no resources.
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      // Identifies the device object the request is meant for. A driver that doesn't recognize it
      // as its own passes the request down unchanged instead of failing it.
      ULONG_PTR ProviderId;
      PVOID DataPath;
      ULONG BufferSize;
      PVOID Buffer;
    } WMI;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // Belongs to the driver above, not to the one that owns this location: IoSetCompletionRoutine
  // stores it, with Context, in the next location down. It is called when the driver using this
  // location has completed the IRP.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};

// One pointer-sized slot for the four header bytes, four for Parameters and four for the pointers
// at the end: 72 bytes on 64-bit targets, 36 on 32-bit ones. A Parameters member larger than four
// pointers would fail here.
static_assert(sizeof(IO_STACK_LOCATION) == 4 * sizeof(PVOID) + 4 * sizeof(PVOID) + sizeof(PVOID),
              "IO_STACK_LOCATION layout");

// The stack locations lie directly behind the IRP in the same block. With 3 locations on a 64-bit
// target that adds 3 * 72 = 216 bytes. The result is cut to 16 bits, so StackSize must stay small
// enough to fit.
#define IoSizeOfIrp(StackSize) \
  ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

// ---- stack location helpers ---------------------------------------------
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) NT_NOEXCEPT {
  return Irp->Tail.Overlay.CurrentStackLocation;
}

// The stack grows toward lower addresses, so the next lower driver's location is the array element
// before the current one. There is no bounds check: the caller must know that a location remains,
// which StackSize of the target device is meant to ensure.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) NT_NOEXCEPT {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Moves both the counter and the pointer, without preparing the new location. A driver that wants
// a location of its own in an IRP it allocated calls this first and can then use the current
// location.
inline VOID IoSetNextIrpStackLocation(PIRP Irp) NT_NOEXCEPT {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}

// Steps back up by one so that the step down made in IoCallDriver lands on the same location
// again: with CurrentLocation at 2, it goes to 3 here and back to 2 in the call. The lower driver
// then sees this driver's parameters unchanged. Don't set a completion routine or mark the IRP
// pending after this, since both would act on the wrong location.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp) NT_NOEXCEPT {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

// Copies everything but the completion routine and its context; the copy starts
// with no completion routine to invoke.
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) NT_NOEXCEPT {
  PIO_STACK_LOCATION Current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  // Copying stops in front of CompletionRoutine because the routine stored in the current location
  // belongs to the driver above; copied down, it would be called twice. On 64-bit targets this
  // covers the first 56 of 72 bytes.
  RtlCopyMemory(Next, Current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
  // Has to follow the copy, which brings the current location's Control along. Besides the invoke
  // bits, this drops SL_PENDING_RETURNED, which would otherwise claim that the lower driver had
  // marked the IRP pending.
  Next->Control = 0;
}

// Writes to the next location, so it comes after IoCopyCurrentIrpStackLocationToNext, which clears
// Control and would cancel the registration. InvokeOnSuccess and InvokeOnError without
// InvokeOnCancel give 0x40 | 0x80 = 0xC0. If all three are FALSE, the routine is stored but not
// invoked.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess,
                                   BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) NT_NOEXCEPT {
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->CompletionRoutine = CompletionRoutine;
  Next->Context = Context;
  Next->Control = 0;
  if (InvokeOnSuccess) Next->Control = SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) Next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) Next->Control |= SL_INVOKE_ON_CANCEL;
}

// Call this before the IRP is queued or handed to anything that might complete it, since another
// processor may finish and free it right away. The dispatch routine must then return
// STATUS_PENDING.
inline VOID IoMarkIrpPending(PIRP Irp) NT_NOEXCEPT {
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

// Installs or removes a cancel routine; returns the previous one. An atomic
// exchange, so it races safely with IoCancelIrp.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine) NT_NOEXCEPT {
  // When removing a routine, a non-null result means the caller has won and completes the IRP
  // itself. NULL after one had been installed means cancellation already took it, and the cancel
  // routine will complete the IRP. After installing one, check Irp->Cancel too, because a cancel
  // request made earlier won't call the new routine.
  return __atomic_exchange_n(&Irp->CancelRoutine, NewCancelRoutine, __ATOMIC_SEQ_CST);
}

// ---- device objects -----------------------------------------------------
EXTERN_C NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                       PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                       ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                       PDEVICE_OBJECT* DeviceObject);
// Detach the device from the one below it first, and remove its symbolic links, since neither is
// tied to the lifetime of the object.
EXTERN_C VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches on top of the whole stack, so the returned device can be another one than TargetDevice.
// Keep the result: it is where requests are passed down and what IoDetachDevice expects. NULL
// means the attachment failed.
EXTERN_C PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                          PDEVICE_OBJECT TargetDevice);
// Takes the device below, as returned by IoAttachDeviceToDeviceStack, not the caller's own device.
EXTERN_C VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
EXTERN_C PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);

// ---- IRPs ---------------------------------------------------------------
EXTERN_C PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
// Meant for IRPs in memory the caller allocated itself, with PacketSize equal to
// IoSizeOfIrp(StackSize). IRPs from IoAllocateIrp are already initialized, and repeating it would
// wipe their allocation flags; use IoReuseIrp to send one again.
EXTERN_C VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
EXTERN_C VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
EXTERN_C VOID NTAPI IoFreeIrp(PIRP Irp);
// Moves to the next stack location before calling the target's dispatch routine. Once it has been
// called, the IRP may already be completed, so the caller relies on the returned status and
// doesn't touch the packet, unless its completion routine keeps hold of it.
EXTERN_C NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Walks back up the stack, calling the completion routines whose invoke bits match the result.
// Clear any cancel routine beforehand, and don't use the IRP afterwards.
EXTERN_C VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))
// Sets Irp->Cancel and calls the cancel routine if one is installed, returning TRUE in that case.
// FALSE doesn't mean failure: the flag is still set, and a driver checking it can end the request
// early.
EXTERN_C BOOLEAN NTAPI IoCancelIrp(PIRP Irp);

// The IRP is tied to the calling thread and is freed by the I/O manager on completion, so the
// caller must not pass it to IoFreeIrp. Event and IoStatusBlock must stay valid until then; a
// caller that keeps them on its stack waits on the event whenever the send returns STATUS_PENDING.
EXTERN_C PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                  PVOID InputBuffer, ULONG InputBufferLength,
                                                  PVOID OutputBuffer, ULONG OutputBufferLength,
                                                  BOOLEAN InternalDeviceIoControl,
                                                  struct _KEVENT* Event,
                                                  PIO_STATUS_BLOCK IoStatusBlock);
EXTERN_C PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                 PVOID Buffer, ULONG Length,
                                                 PLARGE_INTEGER StartingOffset,
                                                 struct _KEVENT* Event,
                                                 PIO_STATUS_BLOCK IoStatusBlock);

// ---- names --------------------------------------------------------------
EXTERN_C NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                             PUNICODE_STRING DeviceName);
EXTERN_C NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                        PUNICODE_STRING DeviceName);
EXTERN_C NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// ---- device interfaces --------------------------------------------------
// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The returned SymbolicLinkName buffer comes from pool; the caller frees it with
// RtlFreeUnicodeString.
EXTERN_C NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                  const GUID* InterfaceClassGuid,
                                                  PUNICODE_STRING ReferenceString,
                                                  PUNICODE_STRING SymbolicLinkName);
// Takes the link name produced by IoRegisterDeviceInterface, so that string has to be kept until
// the interface has been disabled again.
EXTERN_C NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName,
                                                  BOOLEAN Enable);

// ---- power manager ------------------------------------------------------
typedef VOID NTAPI REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Power requests go down the stack through this instead of IoCallDriver, which lets the power
// manager keep them in order.
EXTERN_C NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Call it while the current stack location is still this driver's, before
// IoSkipCurrentIrpStackLocation or the copy helper and before completion. Without it, the power
// manager holds back the next power IRP for the device.
EXTERN_C VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
// The power manager allocates, sends and frees this IRP, so the caller must not free it.
// PowerState is read by MinorFunction: as a device state for set and query, as a system state for
// IRP_MN_WAIT_WAKE. The work continues after the return, and CompletionFunction reports the
// outcome.
EXTERN_C NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction,
                                          PVOID Context, PIRP* Irp);
// Reports a new state to the power manager and returns the previous one; it doesn't change the
// hardware. Report D0 after the device has been powered up, but a lower state before powering it
// down.
EXTERN_C POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                           POWER_STATE State);
