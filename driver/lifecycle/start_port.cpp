// The port's part of a Plug and Play start: the FIFO settings of this start,
// the record's timers, deferred routines and serial defaults, the emulated
// UART in a known state with DTR and RTS low, and the publication at the
// first start.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "datapath/transmit_path.h"
#include "lifecycle/lifecycle.h"
#include "usb/usb_transport.h"

namespace {

const WCHAR RELINQUISH_VALUE[] = WIDE("USBserRelinquishPowerPolicy");
const UCHAR MCR_OUT2 = 0x08;
const UCHAR LCR_DIVISOR_AND_BREAK = 0xC0;
const UCHAR IIR_NO_INTERRUPT = 0x01;
// Each read of the IIR takes one pending source; four sources and a last
// read that finds none.
const ULONG IIR_READS = 5;

ULONG LevelFromTrigger(UCHAR Trigger) {
  switch (Trigger) {
    case 0x40: return 4;
    case 0x80: return 8;
    case 0xC0: return 14;
    default: return 1;
  }
}

UCHAR TriggerFromLevel(ULONG Level) {
  switch (Level) {
    case 4: return 0x40;
    case 8: return 0x80;
    case 14: return 0xC0;
    default: return 0x00;
  }
}

// The first start takes the power policy from the device's settings; a key
// that cannot be opened leaves it as creation set it.
VOID ReadPowerPolicy(PPORT_RECORD Port) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Port->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE,
                                          STANDARD_RIGHTS_READ, &key))) {
    return;
  }
  ULONG relinquish = 0;
  QueryKeyValue(key, RELINQUISH_VALUE, sizeof(RELINQUISH_VALUE), &relinquish, sizeof(relinquish));
  Port->OwnsPowerPolicy = (UCHAR)(relinquish == 0 ? 1 : 0);
  ZwClose(key);
}

}  // namespace

VOID BuildPortConfig(PPORT_CONFIG Config, PPORT_RECORD Restart) {
  if (Restart != NULL) {
    Config->RxFIFO = LevelFromTrigger(Restart->RxFifoTrigger);
    Config->TxFIFO = Restart->TxFifoAmount;
    return;
  }
  Config->RxFIFO = DriverSettings.RxFIFO;
  Config->TxFIFO = DriverSettings.TxFIFO;
}

NTSTATUS InitPortRecord(PDEVICE_OBJECT DeviceObject, PPORT_CONFIG Config) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;

  // PortLock and FlagsLock were initialised at creation and are not touched
  // here: requests may hold them while a start runs.
  PKTIMER timers[] = {&port->ReadTotalTimer,   &port->ReadIntervalTimer,
                      &port->WriteTotalTimer,  &port->ImmediateTotalTimer,
                      &port->XoffCounterTimer, &port->LowerRtsTimer};
  for (ULONG i = 0; i < sizeof(timers) / sizeof(timers[0]); i++) {
    KeInitializeTimer(timers[i]);
  }
  struct {
    PKDPC Dpc;
    PKDEFERRED_ROUTINE Routine;
  } const dpcs[] = {
      {&port->WriteCompleteDpc, WriteCompleteDpc},
      {&port->ReadCompleteDpc, ReadCompleteDpc},
      {&port->ReadTotalTimeoutDpc, ReadTotalTimeoutDpc},
      {&port->ReadIntervalTimeoutDpc, ReadIntervalTimeoutDpc},
      {&port->WriteTotalTimeoutDpc, WriteTotalTimeoutDpc},
      {&port->ErrorAbortDpc, ErrorAbortDpc},
      {&port->WaitCompleteDpc, WaitCompleteDpc},
      {&port->ImmediateCompleteDpc, ImmediateCompleteDpc},
      {&port->ImmediateTimeoutDpc, ImmediateTimeoutDpc},
      {&port->XoffCounterTimeoutDpc, XoffCounterTimeoutDpc},
      {&port->XoffCounterCompleteDpc, XoffCounterCompleteDpc},
      {&port->StartLowerRtsTimerDpc, StartLowerRtsTimerDpc},
      {&port->LowerRtsTimerDpc, LowerRtsTimerDpc},
      {&port->SignalDpcsDrainedDpc, SignalDpcsDrainedDpc},
  };
  for (ULONG i = 0; i < sizeof(dpcs) / sizeof(dpcs[0]); i++) {
    KeInitializeDpc(dpcs[i].Dpc, dpcs[i].Routine, port);
  }

  KIRQL irql;
  KeAcquireSpinLock(&port->PortLock, &irql);
  ULONG size = port->RxBufferSize;
  port->CurrentBaud = 19200;
  port->SettableBaudMask = 0x46B70;
  port->LineControl = 0x03;
  // The mask matches the word length the line control gives (8 bits): one
  // of seven bits here would take the top bit off every byte an application
  // reads while GET_LINE_CONTROL tells it eight.
  port->ValidDataMask = 0xFF;
  port->SpecialChars.XonChar = 0x11;
  port->SpecialChars.XoffChar = 0x13;
  port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
  port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
  port->Handflow.XonLimit = (LONG)(size / 2);
  port->Handflow.XoffLimit = (LONG)(size / 8);
  port->Rx80Mark = 3 * (size / 4) + size / 16;
  port->ShortIntervalPeriod = -1;
  port->LongIntervalPeriod = -10000000;
  port->IntervalCutOver = 200000000;
  port->FifoPresent = 1;
  port->RxFifoTrigger = TriggerFromLevel(Config->RxFIFO);
  port->TxFifoAmount = (Config->TxFIFO >= 1 && Config->TxFIFO <= 16) ? Config->TxFIFO : 1;
  port->PortOpen = 0;
  KeReleaseSpinLock(&port->PortLock, irql);
  return STATUS_SUCCESS;
}

VOID InitUartState(PPORT_RECORD Port) {
  UartWriteMcr(Port, (UCHAR)(UartReadMcr(Port) & ~MCR_OUT2));

  KIRQL irql;
  if (Port->FifoPresent) {
    AcquirePortLock(Port, &irql);
    UartReadRbr(Port);
    ReleasePortLock(Port, irql);
  }

  UartWriteLcr(Port, (UCHAR)(UartReadLcr(Port) & ~LCR_DIVISOR_AND_BREAK));
  UartWriteLcr(Port, Port->LineControl);

  AcquirePortLock(Port, &irql);
  ProcessModemStatus(Port, FALSE);
  ReleasePortLock(Port, irql);

  BAUD_SETTING setting;
  setting.Port = Port;
  AcquirePortLock(Port, &irql);
  setting.BaudRate = Port->CurrentBaud;
  ReleasePortLock(Port, irql);
  UartSetBaudRate(&setting);

  for (ULONG i = 0; i < IIR_READS; i++) {
    if (UartReadIir(Port) & IIR_NO_INTERRUPT) {
      break;
    }
  }
  // Reading the line status clears the error bits it reports: an error the
  // sensor reported while nobody had the port open is not one of this open's.
  AcquirePortLock(Port, &irql);
  UartReadLsr(Port);
  ReleasePortLock(Port, irql);
  Port->TransmitterEmpty = 1;
}

NTSTATUS StartPort(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  PORT_CONFIG config;
  const ULONG bothFlags = PNP_FLAG_STARTED | PNP_FLAG_STOPPED;
  if ((port->PnpFlags & bothFlags) == bothFlags) {
    // A restart keeps what the port had; the registry is not read again.
    ChangePnpBits(port, &port->PnpFlags, PNP_FLAG_STOPPED, FALSE);
    port->PnpState = PNP_STATE_RESTARTING;
    BuildPortConfig(&config, port);
  } else {
    ReadPowerPolicy(port);
    BuildPortConfig(&config, NULL);
  }

  NTSTATUS status = InitPortRecord(DeviceObject, &config);
  if (NT_SUCCESS(status)) {
    UartWriteMcr(port, 0);
    InitUartState(port);
    MarkPortClosed(port);
    ClearRts(port);
    ClearDtr(port);
    if (port->PnpState == PNP_STATE_NEVER_STARTED) {
      // A port that cannot be published still runs, without its COM name.
      PublishPort(port);
    }
    // The requests parked across the stop are handed back by the start once
    // the notification read is posted: a low-power request among them must
    // find it to stop it.
    ChangePnpBits(port, &port->IoBlockReasons, 0xFFFFFFFFu, FALSE);
    port->PnpState = PNP_STATE_STARTED;
    ChangePnpBits(port, &port->PnpFlags, PNP_FLAG_STARTED, TRUE);
    return STATUS_SUCCESS;
  }

  if (port->PnpState == PNP_STATE_RESTARTING) {
    CancelAllRequests(DeviceObject);
    ChangePnpBits(port, &port->IoBlockReasons, IO_BLOCK_REMOVE, TRUE);
    ChangePnpBits(port, &port->PnpFlags, PNP_FLAG_STARTED, FALSE);
  }
  return status;
}
