// The receive side of the port: the emulated interrupt service and what it does
// with received characters, line status and modem status; read requests with
// their timeouts and the receive-buffer resize; the receive pump on the USB
// side with the interrupt emulation thread; open, cleanup and close.
#pragma once
#include "datapath/transmit_path.h"
#include "port_record.h"

// Codes LastReadCount holds while the routine that ends the current read is
// under way, so that a racing interval poll ends it the same way.
#define LAST_READ_CANCEL (-1)
#define LAST_READ_TOTAL (-2)
#define LAST_READ_COMPLETE (-3)

// Size of the receive buffer an open allocates, and the smaller one it falls
// back to when that much non-paged memory cannot be had.
#define RX_BUFFER_DEFAULT_SIZE 65536u
#define RX_BUFFER_FALLBACK_SIZE 4096u

// ---- emulated status registers ------------------------------------------------
// Each read changes the image the way reading the 16550 register does.
UCHAR UartReadIir(PPORT_RECORD Port);
UCHAR UartReadLsr(PPORT_RECORD Port);  // PortLock held
UCHAR UartReadMsr(PPORT_RECORD Port);
UCHAR UartReadRbr(PPORT_RECORD Port);  // PortLock held (it guards RxRing)

// ---- interrupt service ----------------------------------------------------------
// Called only by the interrupt emulation thread, at PASSIVE_LEVEL, no lock held.
BOOLEAN ServiceInterrupt(PVOID Interrupt, PPORT_RECORD Port);
// The service is waiting inside a transmit pass for room in the transmit
// ring, and bytes have arrived: they are taken in now. Nothing else would take
// them until the pass ends, and a device that sends back what it is sent (or
// has more to send than the receive ring holds) makes no room in the transmit
// ring until the host has read what it sent. Interrupt emulation thread only,
// no lock held.
VOID ServeReceptionWhileWaiting(PPORT_RECORD Port);
// All four with PortLock held.
BOOLEAN PutReceivedChar(PPORT_RECORD Port, UCHAR Character);
UCHAR ProcessLineStatus(PPORT_RECORD Port);
// ProcessModemStatus is declared with the other data-path entry points.
VOID CompleteWaitFromHistory(PPORT_RECORD Port);
// The receive buffer has room again (a read, a purge, a larger buffer): bytes
// left in RxRing when the service stopped at the XOFF threshold, with no hold
// that would raise the source on its release, go to the service now, and a
// bulk read paused behind them resumes. PortLock held.
VOID ResumeReceiveFromRing(PPORT_RECORD Port);

VOID NTAPI ErrorAbortDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
VOID NTAPI SignalDpcsDrainedDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2);

// ---- read requests --------------------------------------------------------------
NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// StartRead, the start routine of ReadQueue, is declared with the other
// data-path entry points.
ULONG CopyFromRxBuffer(PPORT_RECORD Port);             // PortLock held
VOID ConsumeRxBuffer(PPORT_RECORD Port, ULONG Count);  // PortLock held
BOOLEAN GiveReadToService(PPORT_RECORD Port);          // cancel lock and PortLock held
VOID GrabReadFromService(PPORT_RECORD Port);           // cancel lock held; takes PortLock
VOID SnapshotReadCount(PPORT_RECORD Port);             // cancel lock held; takes PortLock
VOID NTAPI ReadCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                     PVOID SystemArgument2);
VOID NTAPI ReadTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                         PVOID SystemArgument2);
VOID NTAPI ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                            PVOID SystemArgument2);
VOID NTAPI CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ResizeRxBuffer(PPORT_RECORD Port);
ULONG DrainRxBuffer(PPORT_RECORD Port, PUCHAR Destination);  // PortLock held
VOID SwitchRxBuffer(PPORT_RECORD Port, PUCHAR OldBuffer, PUCHAR NewBuffer, ULONG NewSize,
                    ULONG Moved);  // PortLock held

// ---- receive pump ----------------------------------------------------------------
// Completion context of the notification chain and of the bulk-read chain.
typedef struct _TRANSFER_CONTEXT {
  PPORT_RECORD Port;
  PURB Urb;  // the URB currently posted
} TRANSFER_CONTEXT, *PTRANSFER_CONTEXT;

NTSTATUS StartNotificationRead(PPORT_RECORD Port);
NTSTATUS NTAPI NotificationComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS StartBulkRead(PPORT_RECORD Port);
NTSTATUS NTAPI BulkReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Length of the next bulk read for a receive ring holding Count bytes: 0 means
// the ring has no room for a read and the bulk read pauses.
ULONG BulkReadLength(ULONG Count);
VOID ScheduleReadRestart(PPORT_RECORD Port);
// The stop's part for the bulk read: returns once no bulk read of the port is
// left at the bus (PASSIVE_LEVEL, Stopped already set).
VOID StopBulkRead(PPORT_RECORD Port);
// ReadRestartDpcRoutine is declared with the link record's other routines.
VOID NTAPI ReadRestartWorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context);
VOID NTAPI InterruptEmulationThread(PVOID Context);

// ---- open, cleanup and close -------------------------------------------------------
NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID MarkPortOpen(PPORT_RECORD Port);
VOID MarkPortClosed(PPORT_RECORD Port);
