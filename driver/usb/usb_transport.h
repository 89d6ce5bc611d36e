// The USB side of a port: the link record's lifecycle and byte rings, URB
// submission to the lower device, the emulated UART registers mapped onto
// communications-class requests, and configuration with pipe discovery.
#pragma once
#include "port_record.h"

// Operating-system version found at driver entry: 50 (5.0), 51 (5.1 and
// later) or 0 (unknown). Decides whether a pipe abort is followed by a reset.
extern ULONG OsVersion;

// ---- link record and rings ----------------------------------------------
NTSTATUS UsbLinkCreate(PDEVICE_OBJECT DeviceObject);
VOID UsbLinkFree(PDEVICE_OBJECT DeviceObject);
VOID UsbLinkStop(PPORT_RECORD Port);
// All three take no lock: the caller holds PortLock, which guards every
// field of a ring, its count included, for readers as for writers.
ULONG RingPut(PRING_BUFFER Ring, const UCHAR* Data, ULONG Length);
ULONG RingGet(PRING_BUFFER Ring, PUCHAR Buffer, ULONG Maximum);
VOID RingReset(PRING_BUFFER Ring);

// Deferred routines the link record's DPCs are initialised with.
VOID NTAPI ReadRestartDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2);
VOID NTAPI TxTimerDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                       PVOID SystemArgument2);

// ---- URB submission -----------------------------------------------------
#define PIPE_KIND_INTERRUPT 0u
#define PIPE_KIND_BULK_IN 1u
#define PIPE_KIND_BULK_OUT 2u

// One second, in 100-ns units, relative.
#define USB_REQUEST_LIMIT (-10000000LL)

NTSTATUS SubmitUrbSync(PPORT_RECORD Port, PURB Urb);
NTSTATUS SubmitUrbWait(PPORT_RECORD Port, PURB Urb);
NTSTATUS NTAPI SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
PURB BuildTransferUrb(PUSB_LINK Link, PVOID Buffer, ULONG Kind, ULONG Length);
// Fills a transfer URB that has ended for a new transfer on the same kind of pipe.
VOID FormatTransferUrb(PURB Urb, PUSB_LINK Link, PVOID Buffer, ULONG Kind, ULONG Length);
NTSTATUS AbortPipe(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe);
NTSTATUS ResetPipe(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe);
// Clears a halted pipe on both sides: the host's halt and data toggle, and the
// endpoint's stall (CLEAR_FEATURE(ENDPOINT_HALT)). PASSIVE_LEVEL, with no
// transfer of the port left on the pipe.
NTSTATUS ClearPipeHalt(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe);

// ---- recovery of a stalled bulk pipe ---------------------------------------
// A transfer that ended this way left its pipe halted until it is reset: any
// error but a cancel and the device's departure.
BOOLEAN TransferHaltsPipe(USBD_STATUS Status);
// Aborts and then clears the pipe (PASSIVE_LEVEL, nothing of the port pending
// on it). Returns the status of the clear.
NTSTATUS ResetStalledPipe(PPORT_RECORD Port, PUSBD_PIPE_INFORMATION Pipe);
// At open: the bulk pipes left halted by an earlier stall are reset before
// anything is sent on them.
VOID RecoverHaltedPipes(PPORT_RECORD Port);
// From the transmit thread, after a bulk-OUT transfer that halted its pipe.
VOID RecoverBulkOut(PPORT_RECORD Port);

// ---- emulated UART registers --------------------------------------------
// Communications-class request codes of the control interface.
#define CDC_SET_LINE_CODING 0x20
#define CDC_GET_LINE_CODING 0x21
#define CDC_SET_CONTROL_LINE_STATE 0x22

// Emulated interrupt sources (PendingInterrupts).
#define UART_SOURCE_MODEM_STATUS 0x01
#define UART_SOURCE_TX_EMPTY 0x02
#define UART_SOURCE_RECEIVED_DATA 0x04
#define UART_SOURCE_LINE_STATUS 0x08

#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_LSR_DATA_READY 0x01

typedef struct _BAUD_SETTING {
  PPORT_RECORD Port;
  ULONG BaudRate;
} BAUD_SETTING, *PBAUD_SETTING;

UCHAR UartReadMcr(PPORT_RECORD Port);
VOID UartWriteMcr(PPORT_RECORD Port, UCHAR Mcr);
// Sets and clears bits of the modem control register in one step, so that two
// callers changing different lines do not undo each other.
VOID UartModifyMcr(PPORT_RECORD Port, UCHAR Set, UCHAR Clear);
UCHAR UartReadLcr(PPORT_RECORD Port);
NTSTATUS UartWriteLcr(PPORT_RECORD Port, UCHAR Lcr);
VOID UartSetBaudRate(PBAUD_SETTING Setting);
NTSTATUS SendSetLineCoding(PPORT_RECORD Port);
NTSTATUS SendGetLineCoding(PPORT_RECORD Port);
NTSTATUS SendControlLineState(PPORT_RECORD Port);

// ---- configuration ------------------------------------------------------
// First read of the configuration descriptor; a longer set is read again whole.
#define CONFIGURATION_FIRST_READ 521u
// Reads of the configuration descriptor at most: the first, and one at the
// length the first announced.
#define CONFIGURATION_READS 2u
#define BULK_MAXIMUM_TRANSFER_SIZE 4096u

NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject);
// Gives every bulk pipe of a configuration request BULK_MAXIMUM_TRANSFER_SIZE;
// List is the request's interface list, ending in an entry without descriptor.
VOID SetBulkTransferSizes(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSBD_INTERFACE_LIST_ENTRY List);
NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject,
                             PUSB_CONFIGURATION_DESCRIPTOR Configuration);

// Pool tag of everything the driver allocates: the bytes C, O, M, X in memory.
#define USB_POOL_TAG ((ULONG)0x584D4F43)
