// The layouts of the platform structures the driver exchanges with
// applications and the USB bus driver: the figures of 32-bit Windows, and for
// the structures with pointers also those of 64-bit Windows. Included by the checks of the kit's
// declarations and of the emulated build's own, so both are held to the same
// figures.
#pragma once
#include <stddef.h>

#define ORV_LAYOUT(type, member, offset) \
  static_assert(offsetof(type, member) == (offset), #type "." #member)

#if !defined(_WIN64)
// The pipe request: header, then the pipe handle (and a reserved word).
static_assert(sizeof(struct _URB_HEADER) == 16, "URB header");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24, "pipe request");
ORV_LAYOUT(struct _URB_PIPE_REQUEST, PipeHandle, 16);
ORV_LAYOUT(struct _URB_HEADER, Function, 2);
ORV_LAYOUT(struct _URB_HEADER, Status, 4);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "pipe information");
ORV_LAYOUT(USBD_PIPE_INFORMATION, PipeHandle, 8);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72, "bulk or interrupt transfer");
ORV_LAYOUT(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength, 24);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80, "class request");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60, "select configuration");
#else
static_assert(sizeof(struct _URB_HEADER) == 24, "URB header");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request");
ORV_LAYOUT(struct _URB_PIPE_REQUEST, PipeHandle, 24);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information");
ORV_LAYOUT(USBD_PIPE_INFORMATION, PipeHandle, 8);
#endif

static_assert(sizeof(SERIAL_BAUD_RATE) == 4, "SERIAL_BAUD_RATE");
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3, "SERIAL_LINE_CONTROL");
ORV_LAYOUT(SERIAL_LINE_CONTROL, StopBits, 0);
ORV_LAYOUT(SERIAL_LINE_CONTROL, Parity, 1);
ORV_LAYOUT(SERIAL_LINE_CONTROL, WordLength, 2);
static_assert(sizeof(SERIAL_TIMEOUTS) == 20, "SERIAL_TIMEOUTS");
ORV_LAYOUT(SERIAL_TIMEOUTS, ReadIntervalTimeout, 0);
ORV_LAYOUT(SERIAL_TIMEOUTS, ReadTotalTimeoutConstant, 8);
ORV_LAYOUT(SERIAL_TIMEOUTS, WriteTotalTimeoutConstant, 16);
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8, "SERIAL_QUEUE_SIZE");
ORV_LAYOUT(SERIAL_QUEUE_SIZE, OutSize, 4);
static_assert(sizeof(SERIAL_CHARS) == 6, "SERIAL_CHARS");
ORV_LAYOUT(SERIAL_CHARS, EofChar, 0);
ORV_LAYOUT(SERIAL_CHARS, EventChar, 3);
ORV_LAYOUT(SERIAL_CHARS, XoffChar, 5);
static_assert(sizeof(SERIAL_HANDFLOW) == 16, "SERIAL_HANDFLOW");
ORV_LAYOUT(SERIAL_HANDFLOW, FlowReplace, 4);
ORV_LAYOUT(SERIAL_HANDFLOW, XoffLimit, 12);
static_assert(sizeof(SERIAL_STATUS) == 20, "SERIAL_STATUS");
ORV_LAYOUT(SERIAL_STATUS, AmountInOutQueue, 12);
ORV_LAYOUT(SERIAL_STATUS, EofReceived, 16);
ORV_LAYOUT(SERIAL_STATUS, WaitForImmediate, 17);
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12, "SERIAL_XOFF_COUNTER");
ORV_LAYOUT(SERIAL_XOFF_COUNTER, XoffChar, 8);
static_assert(sizeof(SERIAL_COMMPROP) == 64, "SERIAL_COMMPROP");
ORV_LAYOUT(SERIAL_COMMPROP, ServiceMask, 4);
ORV_LAYOUT(SERIAL_COMMPROP, SettableBaud, 36);
ORV_LAYOUT(SERIAL_COMMPROP, SettableData, 40);
ORV_LAYOUT(SERIAL_COMMPROP, SettableStopParity, 42);
ORV_LAYOUT(SERIAL_COMMPROP, CurrentTxQueue, 44);
ORV_LAYOUT(SERIAL_COMMPROP, ProvChar, 60);
static_assert(sizeof(SERIALPERF_STATS) == 24, "SERIALPERF_STATS");
ORV_LAYOUT(SERIALPERF_STATS, ParityErrorCount, 20);
static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44, "SERIAL_BASIC_SETTINGS");
ORV_LAYOUT(SERIAL_BASIC_SETTINGS, HandFlow, 20);
ORV_LAYOUT(SERIAL_BASIC_SETTINGS, RxFifo, 36);
ORV_LAYOUT(SERIAL_BASIC_SETTINGS, TxFifo, 40);
