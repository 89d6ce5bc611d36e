// The transmit side of the port: write requests, flushes, immediate characters
// and XOFF counters on their way to the transmit ring; the service's transmit
// pass; wait-on-mask requests and the serial events; flow control and purge;
// and the transmit pump that sends the ring on the bulk-OUT pipe.
#pragma once
#include "core/requests.h"
#include "port_record.h"

// Largest chunk of write data the transmit pass hands to the ring at once.
#define TX_CHUNK_SIZE 256u
// Largest bulk-OUT transfer the transmit thread sends.
#define TX_TRANSFER_SIZE 1024u
// The transmit thread's poll, relative, in 100-ns units (3 ms).
#define TX_POLL_PERIOD (-30000LL)
// A writer waits for room in periods of at most this long (10 s).
#define TX_SPACE_WAIT (-100000000LL)
// Above this many bytes in the ring the transmit thread is woken at once.
#define TX_KICK_LEVEL 128u

// Why the current write is shut (TxShut): a transmit-abort purge or the
// port's stop ends it cancelled; output lost on the way to the device ends it
// with a device error.
#define TX_SHUT_ABORT 1u
#define TX_SHUT_LOST 2u

// ---- write requests ---------------------------------------------------------
NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS StartWrite(PPORT_RECORD Port);
NTSTATUS StartFlush(PPORT_RECORD Port);
VOID TakeNextWrite(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                   BOOLEAN CompleteCurrent, PPORT_RECORD Port);
VOID GiveWriteToService(PPORT_RECORD Port);    // cancel lock held; takes PortLock
VOID GrabWriteFromService(PPORT_RECORD Port);  // cancel lock held; takes PortLock
VOID NTAPI WriteCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                      PVOID SystemArgument2);
VOID NTAPI WriteTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2);
VOID NTAPI CancelCurrentWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- immediate character ------------------------------------------------------
VOID GiveImmediateToService(PPORT_RECORD Port);  // cancel lock held
VOID GrabImmediateFromService(PPORT_RECORD Port);
VOID TakeNextImmediate(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                       BOOLEAN CompleteCurrent, PPORT_RECORD Port);
VOID NTAPI ImmediateCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2);
VOID NTAPI ImmediateTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                         PVOID SystemArgument2);
VOID NTAPI CancelCurrentImmediate(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- XOFF counter ---------------------------------------------------------------
VOID GiveXoffCounterToService(PPORT_RECORD Port);  // cancel lock held
VOID GrabXoffCounterFromService(PPORT_RECORD Port);
VOID NTAPI XoffCounterCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                            PVOID SystemArgument2);
VOID NTAPI XoffCounterTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2);
VOID NTAPI CancelCurrentXoffCounter(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- the service's transmit pass ------------------------------------------------
VOID TransmitPass(PPORT_RECORD Port);  // no lock held
// Hands Length bytes to the transmit ring, waiting for room; no lock held.
// Returns whether they were stored: not once the port's USB side stopped.
BOOLEAN UartWriteThr(PPORT_RECORD Port, PUCHAR Data, ULONG Length);
// The same, giving up once the interrupt time reaches Deadline.
BOOLEAN UartWriteThrUntil(PPORT_RECORD Port, PUCHAR Data, ULONG Length, ULONGLONG Deadline);
// Output is waiting that nothing holds: the service owes it a transmit pass.
// PortLock held.
BOOLEAN TransmitReady(PPORT_RECORD Port);
// Empties the transmit ring of unsent output (so that no chunk taken before
// is sent) and brings the CTS image up again (with its delta and a
// modem-status source) if a full ring had dropped it. PortLock held; returns
// whether InterruptEvent must be signalled once the lock is released.
BOOLEAN EmptyTxRing(PUSB_LINK Link);

// ---- wait-on-mask and serial events ---------------------------------------------
NTSTATUS StartMaskRequest(PPORT_RECORD Port);
VOID ApplyWaitMask(PPORT_RECORD Port);         // takes PortLock
VOID ArmWait(PPORT_RECORD Port);               // cancel lock held; takes PortLock
VOID GrabWaitFromService(PPORT_RECORD Port);   // takes PortLock
VOID NTAPI WaitCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                     PVOID SystemArgument2);
VOID NTAPI CancelCurrentWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID CheckTransmitEmpty(PPORT_RECORD Port);    // cancel lock held; takes PortLock

// ---- flow control and purge ------------------------------------------------------
VOID ApplyHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow);  // no lock held
VOID ReleaseReceiveHold(PPORT_RECORD Port);                         // PortLock held
VOID TryLowerRts(PPORT_RECORD Port);                                // no lock held
// The same, entered with the cancel spin lock held (from CheckTransmitEmpty).
VOID TryLowerRtsCancelLockHeld(PPORT_RECORD Port);
VOID NTAPI StartLowerRtsTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2);
VOID NTAPI LowerRtsTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                      PVOID SystemArgument2);
NTSTATUS StartPurge(PPORT_RECORD Port);
VOID DiscardRxBuffer(PPORT_RECORD Port);  // PortLock held

// ---- transmit pump ---------------------------------------------------------------
VOID NTAPI TransmitThread(PVOID Context);
// After TxRing was emptied of purged output: a chunk taken before that is not
// left travelling; its transfer is aborted until it has ended. PASSIVE_LEVEL.
VOID AbortDiscardedTransfer(PPORT_RECORD Port);
// Close's last output (the XON taken back from the other side): handed to
// TxRing and waited for until it has left, within Limit (relative, 100 ns)
// whatever the device does. Returns whether it left. PASSIVE_LEVEL.
BOOLEAN SendBeforeStop(PPORT_RECORD Port, PUCHAR Data, ULONG Length, LONGLONG Limit);
// A writer waiting for room in TxRing is to be let go: PortLock held, clears
// WriterWaiting and returns whether one waited. ReleaseWriter signals it once
// the lock is released.
BOOLEAN ClaimWaitingWriter(PUSB_LINK Link);
VOID ReleaseWriter(PUSB_LINK Link, BOOLEAN Claimed);
