// Operations of the data path (interrupt service, reads, writes, wait-on-mask,
// flow control and purge) that the control and minor requests hand work to;
// the data path defines them.
#pragma once
#include "port_record.h"

// Start routines of the request queues (cancel spin lock released on entry).
NTSTATUS StartRead(PPORT_RECORD Port);         // ReadQueue: reads and receive-buffer resizes
NTSTATUS StartWrite(PPORT_RECORD Port);        // WriteQueue: writes and XOFF counters
NTSTATUS StartFlush(PPORT_RECORD Port);        // WriteQueue: a flush made current
NTSTATUS StartMaskRequest(PPORT_RECORD Port);  // MaskQueue: SET_WAIT_MASK and WAIT_ON_MASK
NTSTATUS StartPurge(PPORT_RECORD Port);        // PurgeQueue

// Flow control: applies a new handflow to DTR, RTS and the hold reasons; no
// lock held on entry.
VOID ApplyHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow);
// Lowers RTS under transmit toggling when nothing keeps it up; no PortLock held.
VOID TryLowerRts(PPORT_RECORD Port);

// Reads the modem status image and brings events and output holds up to date;
// PortLock held. Returns the MSR image.
UCHAR ProcessModemStatus(PPORT_RECORD Port, BOOLEAN FromTransmit);

// Immediate character: hands CurrentImmediate's character to the transmitter
// (cancel spin lock held), and the cancel routine of CurrentImmediate.
VOID GiveImmediateToService(PPORT_RECORD Port);
VOID NTAPI CancelCurrentImmediate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
