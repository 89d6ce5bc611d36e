// Handlers of the serial control requests that need more than a copy: each
// takes the decoded request after its buffers have been checked. A handler
// that hands the request to a queue or a start routine sets *HandedOff; the
// request is then no longer the dispatch routine's to complete.
#pragma once
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "usb/usb_transport.h"

NTSTATUS ControlSetBaudRate(PPORT_RECORD Port, PSERIAL_BAUD_RATE BaudRate);
NTSTATUS ControlSetLineControl(PPORT_RECORD Port, PSERIAL_LINE_CONTROL LineControl);
VOID ControlGetLineControl(PPORT_RECORD Port, PSERIAL_LINE_CONTROL LineControl);
NTSTATUS ControlSetTimeouts(PPORT_RECORD Port, PSERIAL_TIMEOUTS Timeouts);
NTSTATUS ControlSetChars(PPORT_RECORD Port, PSERIAL_CHARS Chars);
NTSTATUS ControlSetHandflow(PPORT_RECORD Port, PSERIAL_HANDFLOW Handflow);
NTSTATUS ControlSetEscapeChar(PPORT_RECORD Port, UCHAR EscapeChar);
NTSTATUS ControlChangeDtr(PPORT_RECORD Port, BOOLEAN Raise);
NTSTATUS ControlChangeRts(PPORT_RECORD Port, BOOLEAN Raise);
VOID ControlGetCommStatus(PPORT_RECORD Port, PSERIAL_STATUS Status);
VOID ControlGetProperties(PPORT_RECORD Port, PSERIAL_COMMPROP Properties);

NTSTATUS ControlSetQueueSize(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff);
NTSTATUS ControlImmediateChar(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff);
NTSTATUS ControlSetWaitMask(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff);
NTSTATUS ControlPurge(PPORT_RECORD Port, PIRP Irp, BOOLEAN* HandedOff);
