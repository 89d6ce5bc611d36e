// PORT_RECORD, the per-port device extension, and USB_LINK, the port's USB-side
// record with its byte rings: the one header every part of the driver shares.
#pragma once
#include "platform/platform.h"

// ---- USB_LINK and RING_BUFFER -------------------------------------------
// The USB side of a port: its pipes, the emulated UART register images, the
// line coding, the read buffers, the two byte rings and the events, timers and
// flags of the interrupt emulation and transmit threads.

// A byte ring with a count. While the ring holds data ReadPointer is the
// oldest byte and WritePointer the newest; when it is empty both point at the
// slot the next byte goes to. Guarded by PortLock.
typedef struct _RING_BUFFER {
  PUCHAR Base;          // non-paged storage, owned by the USB_LINK
  ULONG Size;           // capacity: the ring holds exactly Size bytes when full
  PUCHAR ReadPointer;
  PUCHAR WritePointer;
  ULONG Count;          // bytes held, 0 to Size
} RING_BUFFER, *PRING_BUFFER;

#define RX_RING_SIZE 16384u
#define TX_RING_SIZE 4096u
#define BULK_IN_BUFFER_SIZE 4096u
#define NOTIFICATION_SIZE 10u

#pragma pack(push, 1)
// Communications-class line coding, in its wire layout.
typedef struct _CDC_LINE_CODING {
  ULONG dwDTERate;    // bits per second
  UCHAR bCharFormat;  // 0 one stop bit, 1 one and a half, 2 two
  UCHAR bParityType;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  UCHAR bDataBits;    // 5 to 8
} CDC_LINE_CODING, *PCDC_LINE_CODING;
#pragma pack(pop)
static_assert(sizeof(CDC_LINE_CODING) == 7, "line coding is 7 bytes on the wire");

#define USB_LINK_DECLARED 1
typedef struct _USB_LINK {
  USBD_PIPE_INFORMATION InterruptPipe;  // its PipeHandle also says whether the device is configured
  USBD_PIPE_INFORMATION BulkInPipe;
  USBD_PIPE_INFORMATION BulkOutPipe;
  USHORT InterfaceNumber;               // interface of the interrupt pipe; wIndex of class requests
  UCHAR Lsr;
  // Lcr and LineCoding: the device's line coding as last set or read, changed
  // by the passive-level control requests and the start, read by
  // GET_LINE_CONTROL; under PortLock, never held across the class request.
  UCHAR Lcr;
  UCHAR Msr;
  UCHAR Mcr;
  UCHAR Iir;
  UCHAR PendingInterrupts;              // emulated interrupt sources for the service
  CDC_LINE_CODING LineCoding;
  USHORT ControlLineState;              // bit 0 DTR, bit 1 RTS
  UCHAR Notification[NOTIFICATION_SIZE];
  USHORT SerialState;                   // last serial-state bitmap received
  UCHAR BulkInBuffer[BULK_IN_BUFFER_SIZE];
  RING_BUFFER RxRing;
  UCHAR ReadRetry;
  KDPC ReadRestartDpc;
  KTIMER ReadRestartTimer;
  UCHAR ReadHeld;
  ULONG PortNumber;
  UCHAR DeviceIndex;
  KEVENT InterruptEvent;
  KEVENT InterruptStopEvent;
  KEVENT InterruptExitedEvent;
  KEVENT InterruptStartedEvent;
  KEVENT TxStartedEvent;
  KEVENT TxKickEvent;
  KEVENT TxStopEvent;
  KEVENT TxExitedEvent;
  RING_BUFFER TxRing;
  KDPC TxTimerDpc;
  KTIMER TxTimer;
  // A chunk taken from TxRing is on its way to the device: set by the transmit
  // thread in the same PortLock hold as the take, cleared under PortLock once
  // its transfer has ended or the chunk was dropped.
  UCHAR TxBusy;
  // Times TxRing was emptied of unsent output (a purge, a close), under
  // PortLock; TxBusyDiscards is its value when the chunk on its way was taken.
  // A chunk taken before an emptying is never sent.
  ULONG TxDiscards;
  ULONG TxBusyDiscards;
  // Bytes put into TxRing and taken out of it since open (an emptying counts
  // as taken), and how far the output stream is covered by a loss already
  // reported to the application; all under PortLock.
  ULONG TxPutCount;
  ULONG TxTakenCount;
  ULONG TxLossReportedTo;
  KEVENT TxSpaceEvent;
  UCHAR WriterWaiting;
  // TX_SHUT_ABORT or TX_SHUT_LOST while the current write is to end without
  // handing over another byte; set under the cancel lock and PortLock (or
  // PortLock alone by the service for the write it is handing over), lifted
  // when that write leaves CurrentWrite.
  UCHAR TxShut;
  KEVENT TxShutClearedEvent;
  UCHAR ReadActive;
  UCHAR Stopped;
  PIO_WORKITEM ReadRestartWorkItem;
  // One bulk read per port. Set by StartBulkRead when it claims the chain,
  // cleared when the chain ends (error, stop, pause, no URB); under PortLock.
  // While it is set BulkInBuffer belongs to the read at the bus.
  UCHAR BulkReadPosted;
  // Signalled each time the bulk read's chain ends, for a stop or a pipe
  // reset waiting until no bulk read is left at the bus.
  KEVENT BulkReadEndedEvent;
  // A bulk pipe ended a transfer with an error (a stall): it stays halted
  // until it is reset. Set by the pump that saw the error, cleared by the
  // reset; under PortLock.
  UCHAR BulkInHalted;
  UCHAR BulkOutHalted;
  // Resets of the bulk-IN pipe since its last good transfer; a device that
  // stalls every read is given up on until the next open. Under PortLock.
  UCHAR BulkInResets;
  // One notification read per port: set by StartNotificationRead when it
  // starts the chain, cleared when the chain ends; under PortLock. A chain
  // that outlived the abort of a power-down is not joined by a second one at
  // power-up.
  UCHAR NotificationPosted;
} USB_LINK, *PUSB_LINK;


// ---- PORT_RECORD ----------------------------------------------------------
// The per-port device extension. Field order, types and meaning are shared by
// every part of the driver; the comments name who changes a field and which
// lock guards it.

// Reference bits of a current request (its RequestReferences word).
#define REF_SERVICE 0x01u         // held by the interrupt service or the transmitter
#define REF_CANCEL 0x02u          // held by the request's installed cancel routine
#define REF_TOTAL_TIMER 0x04u     // held by the total-timeout timer
#define REF_INTERVAL_TIMER 0x08u  // held by the read interval timer
#define REF_XOFF_COUNTER 0x10u    // held while a new write ends an XOFF counter

// Why transmission is held (TxHoldReasons).
#define TX_HOLD_CTS 0x01u
#define TX_HOLD_DSR 0x02u
#define TX_HOLD_DCD 0x04u
#define TX_HOLD_XOFF 0x08u
#define TX_HOLD_BREAK 0x10u

// Why reception is held (RxHoldReasons).
#define RX_HOLD_DTR 0x01u
#define RX_HOLD_XOFF 0x02u
#define RX_HOLD_RTS 0x04u
#define RX_HOLD_DSR 0x08u

// Why requests are refused or parked (IoBlockReasons, under FlagsLock).
#define IO_BLOCK_REMOVE 0x1u
#define IO_BLOCK_STALL 0x2u
#define IO_BLOCK_STOPPED 0x4u
#define IO_BLOCK_SURPRISE_REMOVED 0x8u

// Plug and Play state of the port (PnpState).
#define PNP_STATE_NEVER_STARTED 0u
#define PNP_STATE_STARTED 1u
#define PNP_STATE_STOP_PENDING 2u
#define PNP_STATE_STOPPED 3u
#define PNP_STATE_REMOVE_PENDING 4u
#define PNP_STATE_RESTARTING 6u

// PnpFlags, under FlagsLock.
#define PNP_FLAG_STARTED 0x1u
#define PNP_FLAG_STOPPED 0x2u

typedef struct _PORT_RECORD {
  // Read timing.
  ULONGLONG IntervalTime;        // interval timeout of the current read, 100 ns
  LONGLONG ShortIntervalPeriod;  // interval poll below IntervalCutOver
  LONGLONG LongIntervalPeriod;   // interval poll otherwise
  LONGLONG IntervalCutOver;
  LONGLONG LastReadTime;         // system time of the last character the poll saw

  // Names.
  UNICODE_STRING DeviceName;     // \Device\TIV_USB<n>
  UNICODE_STRING IndexLinkName;  // \DosDevices\TIV_USB<n>
  UNICODE_STRING DosName;        // \DosDevices\COM<n>
  UNICODE_STRING PortName;       // COM<n>

  PLONGLONG IntervalPeriod;      // &ShortIntervalPeriod or &LongIntervalPeriod
  PDEVICE_OBJECT DeviceObject;   // the port's own device object

  // Queues (requests linked through Tail.Overlay.ListEntry) and current
  // requests; all under the cancel spin lock.
  LIST_ENTRY ReadQueue;
  LIST_ENTRY WriteQueue;
  LIST_ENTRY MaskQueue;
  LIST_ENTRY PurgeQueue;
  PIRP CurrentRead;
  PIRP CurrentWrite;
  PIRP CurrentMask;
  PIRP CurrentPurge;
  PIRP CurrentWait;
  PIRP CurrentImmediate;
  PIRP CurrentXoffCounter;

  // Transmit and receive state.
  ULONG WriteRemaining;          // bytes of the current write not yet in the transmit ring
  PUCHAR WriteNext;
  LONG WriteGrabbed;             // interlocked: the current write was taken back
  PUCHAR RxBuffer;
  PUCHAR FillBuffer;
  ULONG RxBufferCount;
  PUCHAR FillPointer;
  PUCHAR FillLast;
  PUCHAR RxFirst;
  ULONG RxBufferSize;
  ULONG Rx80Mark;
  ULONG ReadRemaining;
  ULONG WaitMask;                // SERIAL_EV_* the application waits for
  ULONG EventHistory;            // SERIAL_EV_* seen and not yet reported
  PULONG WaitResultSlot;
  ULONG TxHoldReasons;           // TX_HOLD_*
  ULONG RxHoldReasons;           // RX_HOLD_*
  ULONG LineErrors;              // SERIAL_ERROR_* since the last GET_COMMSTATUS, under PortLock
  ULONG QueuedOutputChars;       // under the cancel spin lock
  LONG LastReadCount;
  ULONG ServiceReadCount;
  // Set by SET_BAUD_RATE and every start, read by GET_BAUD_RATE and by
  // CharacterTime at DISPATCH_LEVEL; under PortLock.
  ULONG CurrentBaud;
  LONG XoffCountdown;
  ULONG SettableBaudMask;
  ULONG TxFifoAmount;

  // Serial settings and flags.
  SERIAL_TIMEOUTS Timeouts;
  SERIAL_CHARS SpecialChars;
  SERIAL_HANDFLOW Handflow;
  SERIALPERF_STATS PerfStats;
  UCHAR LineControl;             // 16550 LCR layout
  UCHAR PortOpen;
  UCHAR TransmitterEmpty;
  UCHAR ImmediatePending;
  UCHAR SentSinceWait;
  UCHAR ImmediateChar;
  UCHAR ValidDataMask;
  UCHAR EscapeChar;
  UCHAR SendXonPending;
  UCHAR SendXoffPending;
  UCHAR FifoPresent;
  UCHAR RxFifoTrigger;
  UCHAR DosNameCreated;
  UCHAR SerialCommWritten;

  // Locks and kernel objects.
  KSPIN_LOCK PortLock;
  KSPIN_LOCK FlagsLock;          // never held together with another lock
  // Makes the steps of SetPortTimer one step for every timer of the port, so
  // that two processors setting the same timer at once (the RTS-lowering
  // timer from its starting DPC on each) count it once. Innermost: held only
  // around the timer and DPC calls in SetPortTimer.
  KSPIN_LOCK TimerLock;
  KDPC WriteCompleteDpc;
  KDPC ReadCompleteDpc;
  KDPC ReadTotalTimeoutDpc;
  KDPC ReadIntervalTimeoutDpc;
  KDPC WriteTotalTimeoutDpc;
  KDPC ErrorAbortDpc;
  KDPC WaitCompleteDpc;
  KDPC ImmediateCompleteDpc;
  KDPC ImmediateTimeoutDpc;
  KDPC XoffCounterTimeoutDpc;
  KDPC XoffCounterCompleteDpc;
  KDPC StartLowerRtsTimerDpc;
  KDPC LowerRtsTimerDpc;
  KDPC SignalDpcsDrainedDpc;
  KTIMER ReadTotalTimer;
  KTIMER ReadIntervalTimer;
  KTIMER WriteTotalTimer;
  KTIMER ImmediateTotalTimer;
  KTIMER XoffCounterTimer;
  KTIMER LowerRtsTimer;
  PDEVICE_OBJECT LowerDeviceObject;
  DEVICE_POWER_STATE ServicePowerState;
  UNICODE_STRING InterfaceName;
  LONG PendingRequests;          // interlocked: requests inside the driver, plus one for the device
  ULONG IoBlockReasons;          // IO_BLOCK_*, under FlagsLock
  KEVENT PendingDrained;
  ULONG PnpState;                // PNP_STATE_*
  ULONG PnpFlags;                // PNP_FLAG_*, under FlagsLock
  LONG OpenCount;                // interlocked
  KEVENT StartEvent;
  DEVICE_POWER_STATE DeviceStateMap[PowerSystemMaximum];
  LIST_ENTRY ParkedQueue;        // requests parked while a stop is pending
  FAST_MUTEX OpenMutex;
  FAST_MUTEX CloseMutex;
  UCHAR OwnsPowerPolicy;
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  PDEVICE_OBJECT PhysicalDeviceObject;
  UCHAR WakeRequested;
  UCHAR RemoteWakeSupported;
  PIRP WaitWakeIrp;              // interlocked
  LONG WaitWakePending;          // interlocked
  LONG WaitWakeCancelSync;       // interlocked
  DEVICE_POWER_STATE DevicePowerState;
  ULONG WakeOnRing;
  LONG OutstandingDpcs;          // interlocked: queued DPCs and set timers, plus one
  KEVENT DpcsDrained;
  UCHAR RbrValid;
  PUSB_LINK UsbLink;
  // Flush requests being dispatched, interlocked: each flush dispatch adds
  // one on entry and takes it away on leaving; admission reads it with an
  // interlocked operation. A count, so that of two flushes dispatched at once
  // the first to leave does not let other requests in beside the second.
  LONG FlushInProgress;
  // Transmit toggling lowered the RTS image at DISPATCH_LEVEL, where the device
  // cannot be told; the interrupt service sends the line state from
  // PASSIVE_LEVEL. Set and cleared under PortLock.
  UCHAR RtsLowerUnsent;
  // Output was lost on its way to the device after its write had been reported
  // written; the next write ends with STATUS_IO_DEVICE_ERROR instead of being
  // sent. Set by the transmit thread, cleared by that write, a transmit purge
  // or open; under PortLock.
  UCHAR OutputLost;
} PORT_RECORD, *PPORT_RECORD;
