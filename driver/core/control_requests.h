// Serial control requests (IRP_MJ_DEVICE_CONTROL), the line-control operations
// the rest of the driver calls to drive DTR, RTS, break and XON/XOFF, and the
// minor request types: file information, flush, internal device control and
// system management.
#pragma once
#include "port_record.h"

// ---- dispatch routines ------------------------------------------------------
NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- line-control operations ------------------------------------------------
// The four control-line operations read the emulated MCR, change one bit and
// write it back; at PASSIVE_LEVEL the change reaches the device, at
// DISPATCH_LEVEL only the image changes. They take no lock of their own.
VOID SetDtr(PPORT_RECORD Port);
VOID ClearDtr(PPORT_RECORD Port);
VOID SetRts(PPORT_RECORD Port);
VOID ClearRts(PPORT_RECORD Port);

// Break and the pretended XON/XOFF states. Called with no spin lock held: they
// take PortLock themselves around the hold reasons and call the register
// operations outside it.
VOID BreakOn(PPORT_RECORD Port);
VOID BreakOff(PPORT_RECORD Port);
VOID PretendXoff(PPORT_RECORD Port);
VOID PretendXon(PPORT_RECORD Port);

// Asks the transmitter to send an XON (SendXon TRUE) or an XOFF next; a later
// request replaces one that has not gone out. It takes no lock: the receive
// side calls it with PortLock held.
VOID RequestFlowChar(PPORT_RECORD Port, BOOLEAN SendXon);

// Puts a new handflow into effect on the control lines and the hold reasons.
// No spin lock held on entry.
VOID SetHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow);

// Starts the request in CurrentImmediate: hands its character to the
// transmitter with its cancel routine and, when write timeouts are set, its
// timer. No lock held on entry.
VOID StartImmediateChar(PPORT_RECORD Port);

// Duration of one character on the line in 100-ns units, from LineControl and
// CurrentBaud; 0 while no baud rate is set.
ULONGLONG CharacterTime(PPORT_RECORD Port);

// ---- PortLock at any IRQL ----------------------------------------------------
// The control path normally runs at PASSIVE_LEVEL, but some callers already
// hold the cancel spin lock; those take PortLock with the at-DPC-level form.
inline VOID AcquirePortLock(PPORT_RECORD Port, PKIRQL OldIrql) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    *OldIrql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
  } else {
    KeAcquireSpinLock(&Port->PortLock, OldIrql);
  }
}
inline VOID ReleasePortLock(PPORT_RECORD Port, KIRQL OldIrql) {
  if (OldIrql >= DISPATCH_LEVEL) {
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
  } else {
    KeReleaseSpinLock(&Port->PortLock, OldIrql);
  }
}
