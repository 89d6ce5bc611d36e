// Request machinery of the port: admission and the request count, the four
// queues with their current requests, the reference word that decides who
// completes a current request, bulk cancellation, parked requests, and the
// count of the port's DPCs and timers.
#pragma once
#include "port_record.h"

// A start routine runs the request just put in a current slot (and, in a loop,
// the ones behind it); it is always called with the cancel spin lock released.
typedef NTSTATUS (*PPORT_START_ROUTINE)(PPORT_RECORD Port);

// A get-next routine makes the head of the queue current and, when asked,
// completes the request it replaces. TakeNextRequest is the plain one.
typedef VOID (*PPORT_GET_NEXT_ROUTINE)(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                                        BOOLEAN CompleteCurrent, PPORT_RECORD Port);

// A take-back routine takes the current request away from the interrupt
// service; it runs with the cancel spin lock held and may take PortLock.
typedef VOID (*PPORT_TAKE_BACK_ROUTINE)(PPORT_RECORD Port);

// ---- the reference word of a current request -----------------------------
// Kept in Parameters.Others.Argument4 of the request's current stack location,
// which the port's requests do not otherwise use. Changed only under the
// cancel spin lock. For a control request that slot is also
// Parameters.DeviceIoControl.Type3InputBuffer; only SET_QUEUE_SIZE keeps
// something there (its new receive buffer), and it never gets references.
inline ULONG RequestReferences(PIRP Irp) {
  return (ULONG)(ULONG_PTR)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument4;
}
inline VOID SetRequestReferences(PIRP Irp, ULONG References) {
  IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument4 = (PVOID)(ULONG_PTR)References;
}
inline VOID AddRequestReference(PIRP Irp, ULONG Bit) {
  SetRequestReferences(Irp, RequestReferences(Irp) | Bit);
}
inline VOID ClearRequestReference(PIRP Irp, ULONG Bit) {
  SetRequestReferences(Irp, RequestReferences(Irp) & ~Bit);
}

// ---- admission ------------------------------------------------------------
NTSTATUS AdmitRequest(PIRP Irp, PPORT_RECORD Port);
VOID ReleaseRequest(PPORT_RECORD Port);
NTSTATUS FailOnLineError(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- queues -----------------------------------------------------------------
// Characters a request stands for in QueuedOutputChars while it waits for
// output: a write's length, one for an immediate character or an XOFF
// counter, none for any other request (a flush, for one).
ULONG OutputCharsOf(PIRP Irp);
NTSTATUS EnqueueOrStart(PPORT_RECORD Port, PIRP Irp, PLIST_ENTRY Queue, PIRP* CurrentSlot,
                        PPORT_START_ROUTINE Start);
VOID NTAPI CancelQueuedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID TakeNextRequest(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                     BOOLEAN CompleteCurrent, PPORT_RECORD Port);
// Entered with the cancel spin lock held; releases it at OldIrql.
VOID TakeNextRequestLocked(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextRequest,
                           BOOLEAN CompleteCurrent, PPORT_RECORD Port, KIRQL OldIrql);

// ---- references of the current request --------------------------------------
// Entered with the cancel spin lock held; releases it at OldIrql. Queue,
// timers, start and get-next routines are optional (NULL).
VOID DropCurrentReference(PPORT_RECORD Port, PPORT_TAKE_BACK_ROUTINE TakeBack, KIRQL OldIrql,
                          NTSTATUS Status, PIRP* CurrentSlot, PLIST_ENTRY Queue,
                          PKTIMER IntervalTimer, PKTIMER TotalTimer, PPORT_START_ROUTINE Start,
                          PPORT_GET_NEXT_ROUTINE GetNext, ULONG ReferenceBit);
// Cancel spin lock held on entry and on return.
VOID RundownCurrentReferences(PIRP* CurrentSlot, PKTIMER IntervalTimer, PKTIMER TotalTimer,
                              PPORT_RECORD Port);

// ---- bulk cancellation ------------------------------------------------------
VOID CancelQueueAndCurrent(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* CurrentSlot,
                           BOOLEAN AbortTransmission);
// Every request of the port, for a device that is going away.
VOID CancelAllRequests(PDEVICE_OBJECT DeviceObject);
// Every request of a handle being cleaned up, except an immediate character or
// XOFF counter that its timer will end.
VOID CancelHandleRequests(PDEVICE_OBJECT DeviceObject);

// ---- parked requests --------------------------------------------------------
VOID NTAPI CancelParkedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID CancelAllParked(PDEVICE_OBJECT DeviceObject);
VOID RedispatchParked(PPORT_RECORD Port);

// ---- DPC and timer count ----------------------------------------------------
BOOLEAN QueuePortDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, PPORT_RECORD Port);
BOOLEAN SetPortTimer(PKTIMER Timer, LONGLONG DueTime, PKDPC Dpc, PPORT_RECORD Port);
BOOLEAN CancelPortTimer(PKTIMER Timer, PPORT_RECORD Port);
VOID PortDpcFinished(PPORT_RECORD Port);
