// DispatchDeviceControl: the serial control requests. Each request is decoded
// from its control code, its buffers are checked against the minimum sizes of
// the table below before anything else, and a handler either finishes it here
// or hands it to a queue, which then owns its completion.
#include "core/control_handlers.h"
#include "core/requests.h"

namespace {

// Smallest input and output buffer each serial function accepts.
struct CONTROL_BUFFER_RULE {
  ULONG IoControlCode;
  // Least input length in bytes; 0 means the request carries no input that needs checking.
  ULONG MinimumInput;
  // Least output length in bytes, compared with what the caller offers and not with what the
  // handler later reports in Information.
  ULONG MinimumOutput;
};

// The order of the rows does not matter, since the lookup compares codes one by one. A control
// code whose handler reads or writes the system buffer needs a row here, because a code without
// one passes the size check with whatever lengths the caller gave.
const CONTROL_BUFFER_RULE BufferRules[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE), 0},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZE), 0},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, sizeof(UCHAR), 0},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS)},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(SERIAL_BAUD_RATE)},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL)},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS)},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW)},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS)},
    {IOCTL_SERIAL_XOFF_COUNTER, sizeof(SERIAL_XOFF_COUNTER), 0},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP)},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_LSRMST_INSERT, sizeof(UCHAR), 0},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS)},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, sizeof(ULONG), 0},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, sizeof(ULONG), 0},
};

// The serial functions run from SET_BAUD_RATE (0x1B0004) to SET_FIFO_CONTROL
// (0x1B009C); only codes with METHOD_BUFFERED and FILE_ANY_ACCESS, that is
// multiples of 4, name one of them.
const ULONG FirstSerialCode = IOCTL_SERIAL_SET_BAUD_RATE;
// Distance from the first code to the last: 0x1B009C - 0x1B0004 = 0x98.
const ULONG SerialCodeSpan = IOCTL_SERIAL_SET_FIFO_CONTROL - IOCTL_SERIAL_SET_BAUD_RATE;

BOOLEAN IsSerialFunction(ULONG IoControlCode) {
  // The subtraction is unsigned, so a code below the first one wraps to a huge offset and fails
  // the same upper-bound test: 0x1B0000 gives 0xFFFFFFFC. Within the span, 0x1B0008 gives 4 and
  // passes, while 0x1B0006 gives 2 and fails the multiple-of-4 test.
  ULONG offset = IoControlCode - FirstSerialCode;
  return (BOOLEAN)(offset <= SerialCodeSpan && (offset & 3) == 0);
}

// Finds the code's row and tests both lengths against it. Larger buffers are accepted, and
// handlers then use just the structure at the front.
BOOLEAN BuffersLargeEnough(ULONG IoControlCode, PIO_STACK_LOCATION Stack) {
  for (const CONTROL_BUFFER_RULE& rule : BufferRules) {
    if (rule.IoControlCode == IoControlCode) {
      return (BOOLEAN)(Stack->Parameters.DeviceIoControl.InputBufferLength >= rule.MinimumInput &&
                       Stack->Parameters.DeviceIoControl.OutputBufferLength >= rule.MinimumOutput);
    }
  }
  // No row: either a request without data, such as SET_DTR, or an unknown code in the serial
  // range, which the handler switch then refuses as an invalid parameter and not as a short
  // buffer.
  return TRUE;
}

// Runs the handler of a decoded serial function. Sets *HandedOff when the
// request now belongs to a queue or a start routine.
NTSTATUS RunControlHandler(PPORT_RECORD Port, PIRP Irp, ULONG IoControlCode, BOOLEAN* HandedOff) {
  PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
  switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      return ControlSetBaudRate(Port, (PSERIAL_BAUD_RATE)buffer);
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
      return ControlSetQueueSize(Port, Irp, HandedOff);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
      return ControlSetLineControl(Port, (PSERIAL_LINE_CONTROL)buffer);
    case IOCTL_SERIAL_SET_BREAK_ON:
      BreakOn(Port);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_BREAK_OFF:
      BreakOff(Port);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
      return ControlImmediateChar(Port, Irp, HandedOff);
    case IOCTL_SERIAL_SET_TIMEOUTS:
      return ControlSetTimeouts(Port, (PSERIAL_TIMEOUTS)buffer);
    case IOCTL_SERIAL_GET_TIMEOUTS: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      *(PSERIAL_TIMEOUTS)buffer = Port->Timeouts;
      ReleasePortLock(Port, irql);
      Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
      return ControlChangeDtr(Port, (BOOLEAN)(IoControlCode == IOCTL_SERIAL_SET_DTR));
    case IOCTL_SERIAL_RESET_DEVICE:
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
      return ControlChangeRts(Port, (BOOLEAN)(IoControlCode == IOCTL_SERIAL_SET_RTS));
    case IOCTL_SERIAL_SET_XOFF:
      PretendXoff(Port);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_XON:
      PretendXon(Port);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_WAIT_MASK: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      *(PULONG)buffer = Port->WaitMask;
      ReleasePortLock(Port, irql);
      Irp->IoStatus.Information = sizeof(ULONG);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_WAIT_MASK:
      return ControlSetWaitMask(Port, Irp, HandedOff);
    case IOCTL_SERIAL_WAIT_ON_MASK:
      *HandedOff = TRUE;
      return EnqueueOrStart(Port, Irp, &Port->MaskQueue, &Port->CurrentMask, StartMaskRequest);
    case IOCTL_SERIAL_PURGE:
      return ControlPurge(Port, Irp, HandedOff);
    case IOCTL_SERIAL_GET_BAUD_RATE: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      ULONG baud = Port->CurrentBaud;
      ReleasePortLock(Port, irql);
      ((PSERIAL_BAUD_RATE)buffer)->BaudRate = baud;
      Irp->IoStatus.Information = sizeof(SERIAL_BAUD_RATE);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_LINE_CONTROL:
      ControlGetLineControl(Port, (PSERIAL_LINE_CONTROL)buffer);
      Irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_CHARS: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      *(PSERIAL_CHARS)buffer = Port->SpecialChars;
      ReleasePortLock(Port, irql);
      Irp->IoStatus.Information = sizeof(SERIAL_CHARS);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_CHARS:
      return ControlSetChars(Port, (PSERIAL_CHARS)buffer);
    case IOCTL_SERIAL_GET_HANDFLOW: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      *(PSERIAL_HANDFLOW)buffer = Port->Handflow;
      ReleasePortLock(Port, irql);
      Irp->IoStatus.Information = sizeof(SERIAL_HANDFLOW);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_HANDFLOW:
      return ControlSetHandflow(Port, (PSERIAL_HANDFLOW)buffer);
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      UCHAR msr = ProcessModemStatus(Port, FALSE);
      ReleasePortLock(Port, irql);
      *(PULONG)buffer = msr;
      Irp->IoStatus.Information = sizeof(ULONG);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS:
      ControlGetCommStatus(Port, (PSERIAL_STATUS)buffer);
      Irp->IoStatus.Information = sizeof(SERIAL_STATUS);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_XOFF_COUNTER:
      if (((PSERIAL_XOFF_COUNTER)buffer)->Counter <= 0) {
        return STATUS_INVALID_PARAMETER;
      }
      *HandedOff = TRUE;
      return EnqueueOrStart(Port, Irp, &Port->WriteQueue, &Port->CurrentWrite, StartWrite);
    case IOCTL_SERIAL_GET_PROPERTIES:
      ControlGetProperties(Port, (PSERIAL_COMMPROP)buffer);
      Irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_DTRRTS:
      *(PULONG)buffer = (ULONG)(UartReadMcr(Port) & (SERIAL_DTR_STATE | SERIAL_RTS_STATE));
      Irp->IoStatus.Information = sizeof(ULONG);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_LSRMST_INSERT:
      return ControlSetEscapeChar(Port, *(PUCHAR)buffer);
    case IOCTL_SERIAL_CONFIG_SIZE:
      *(PULONG)buffer = 0;
      Irp->IoStatus.Information = sizeof(ULONG);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_STATS: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      *(PSERIALPERF_STATS)buffer = Port->PerfStats;
      ReleasePortLock(Port, irql);
      Irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_CLEAR_STATS: {
      KIRQL irql;
      AcquirePortLock(Port, &irql);
      RtlZeroMemory(&Port->PerfStats, sizeof(Port->PerfStats));
      ReleasePortLock(Port, irql);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
      *(PULONG)buffer = (ULONG)UartReadMcr(Port);
      Irp->IoStatus.Information = sizeof(ULONG);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
      UartWriteMcr(Port, (UCHAR)(*(PULONG)buffer & 0xFF));
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
      // The sensor has no FIFO to program.
      return STATUS_SUCCESS;
    default:
      // GET_COMMCONFIG, SET_COMMCONFIG and anything unknown.
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;

  // Control requests are served only while the port is open and set up; the
  // refusal comes before admission, so it is never counted.
  if (port->PortOpen != 1) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  NTSTATUS status = AdmitRequest(Irp, port);
  if (status == STATUS_PENDING) {
    return STATUS_PENDING;
  }
  if (status != STATUS_SUCCESS) {
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return status;
  }
  if (FailOnLineError(DeviceObject, Irp) != STATUS_SUCCESS) {
    return STATUS_CANCELLED;
  }

  Irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;

  BOOLEAN handedOff = FALSE;
  if (!IsSerialFunction(code)) {
    status = STATUS_INVALID_PARAMETER;
  } else if (!BuffersLargeEnough(code, stack)) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    status = RunControlHandler(port, Irp, code, &handedOff);
  }
  if (handedOff) {
    return status;
  }

  Irp->IoStatus.Status = status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}
