// The port's life: driver entry with the driver-wide settings, creation and
// naming of port devices with their COM numbers and registrations, Plug and
// Play, power management and the port's start-up state.
#pragma once
#include "port_record.h"

// ---- driver-wide state ------------------------------------------------------
// Settings read from the service key at load; written only by driver entry.
typedef struct _DRIVER_SETTINGS {
  PDRIVER_OBJECT DriverObject;
  ULONG ForceFifoEnable;
  ULONG DebugLevel;
  ULONG BreakOnEntry;
  ULONG RxFIFO;
  ULONG TxFIFO;
  ULONG PermitShare;
  ULONG LogFifo;
} DRIVER_SETTINGS, *PDRIVER_SETTINGS;

// Marks a setting the service key did not give: no real setting holds it.
#define SETTING_NOT_GIVEN 1234567u

extern DRIVER_SETTINGS DriverSettings;
extern UNICODE_STRING ServiceKeyPath;
// OsVersion lives with the USB side, which decides on it (usb_transport.h).
extern UCHAR DeviceCount;
extern UCHAR NextDeviceIndex;

// At most this many port devices exist at a time.
#define MAX_PORT_DEVICES 9u
// Device indexes and port numbers the name scans go through: 0 to 99.
#define MAX_PORT_INDEX 99u

// ---- driver entry and settings ----------------------------------------------
EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI PortUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS ReadDriverSettings(PDRIVER_SETTINGS Settings, PUNICODE_STRING ServicePath);
ULONG QueryOsVersion(VOID);
NTSTATUS QueryKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, PVOID Data, ULONG DataSize);
// A REG_DWORD value of exactly four bytes; any other type or size is
// STATUS_OBJECT_TYPE_MISMATCH (or the query's own failure) and *Value stays.
NTSTATUS QueryDwordValue(HANDLE Key, PCWSTR ValueName, PULONG Value);
NTSTATUS WriteKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, ULONG Type, PVOID Data,
                       ULONG DataSize);

// ---- devices, names and the port database ----------------------------------------
NTSTATUS NTAPI PortAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                          PDEVICE_OBJECT* DeviceObject);
NTSTATUS PublishPort(PPORT_RECORD Port);
VOID UnpublishPort(PPORT_RECORD Port);
LONG ClaimPortNumber(VOID);
VOID ReleasePortNumber(LONG Number);
VOID SnapshotPortDatabase(VOID);
VOID SweepStalePortEntries(VOID);
BOOLEAN IsPortNameInUse(PUNICODE_STRING PortName);
// Appends Value in decimal to a counted string with room left.
NTSTATUS AppendDecimal(PUNICODE_STRING Text, ULONG Value);

// ---- Plug and Play ------------------------------------------------------------------
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS HandleStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ChangePnpBits(PPORT_RECORD Port, PULONG Word, ULONG Mask, BOOLEAN Set);
NTSTATUS CallLowerAndRelease(PPORT_RECORD Port, PDEVICE_OBJECT Lower, PIRP Irp);
NTSTATUS CancelPortTimers(PPORT_RECORD Port);
NTSTATUS ReleasePortResources(PDEVICE_OBJECT DeviceObject);
NTSTATUS DeletePortDevice(PDEVICE_OBJECT DeviceObject);

// ---- power ---------------------------------------------------------------------------
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PoCallLowerAndRelease(PPORT_RECORD Port, PDEVICE_OBJECT Lower, PIRP Irp);
NTSTATUS ArmWaitWake(PPORT_RECORD Port, POWER_STATE State);
VOID CancelWaitWake(PPORT_RECORD Port);
NTSTATUS NTAPI WaitWakePassedDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID NTAPI WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                  PVOID Context, PIO_STATUS_BLOCK IoStatus);
VOID NTAPI WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                     PVOID Context, PIO_STATUS_BLOCK IoStatus);
NTSTATUS NTAPI DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---- start-up ------------------------------------------------------------------------
// The settings of one start.
typedef struct _PORT_CONFIG {
  ULONG RxFIFO;  // receive trigger level: 1, 4, 8 or 14
  ULONG TxFIFO;  // transmit FIFO amount, 1 to 16
} PORT_CONFIG, *PPORT_CONFIG;

NTSTATUS StartPort(PDEVICE_OBJECT DeviceObject);
// Restart is the record whose settings a restart keeps; NULL for a first start.
VOID BuildPortConfig(PPORT_CONFIG Config, PPORT_RECORD Restart);
NTSTATUS InitPortRecord(PDEVICE_OBJECT DeviceObject, PPORT_CONFIG Config);
VOID InitUartState(PPORT_RECORD Port);
