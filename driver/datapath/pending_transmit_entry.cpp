// WAITING FOR THE TRANSMIT SIDE: stand-ins for the operations the receive
// side, open and close call and that the write path, the wait-on-mask
// requests and the flow control define.
// Each is a weak definition, so the real one replaces it as soon as it is
// linked in; each is removed here once its real definition has landed.
//   - TransmitThread only waits for its stop event.
//   - TransmitPass sends nothing; UartWriteThr only puts the bytes in TxRing.
//   - The three deferred routines only give their count back.
//   - ReleaseReceiveHold does what the flow control asks of it, so the
//     receive side can be exercised whole.
#include "core/control_requests.h"
#include "core/datapath_entry.h"
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "usb/usb_transport.h"

#define PENDING_STAND_IN __attribute__((weak))

PENDING_STAND_IN VOID NTAPI TransmitThread(PVOID Context) {
  PPORT_RECORD port = (PPORT_RECORD)Context;
  PUSB_LINK link = port->UsbLink;
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  KeSetEvent(&link->TxStartedEvent, 1, FALSE);
  KeWaitForSingleObject(&link->TxStopEvent, Executive, KernelMode, FALSE, NULL);
  KeSetEvent(&link->TxExitedEvent, 1, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

PENDING_STAND_IN VOID TransmitPass(PPORT_RECORD Port) {}

PENDING_STAND_IN VOID UartWriteThr(PPORT_RECORD Port, PUCHAR Data, ULONG Length) {
  KIRQL irql;
  AcquirePortLock(Port, &irql);
  RingPut(&Port->UsbLink->TxRing, Data, Length);
  ReleasePortLock(Port, irql);
}

PENDING_STAND_IN VOID NTAPI WaitCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                      PVOID SystemArgument2) {
  PortDpcFinished((PPORT_RECORD)DeferredContext);
}

PENDING_STAND_IN VOID NTAPI XoffCounterCompleteDpc(PKDPC Dpc, PVOID DeferredContext,
                                             PVOID SystemArgument1, PVOID SystemArgument2) {
  PortDpcFinished((PPORT_RECORD)DeferredContext);
}

PENDING_STAND_IN VOID NTAPI StartLowerRtsTimerDpc(PKDPC Dpc, PVOID DeferredContext,
                                            PVOID SystemArgument1, PVOID SystemArgument2) {
  PortDpcFinished((PPORT_RECORD)DeferredContext);
}

PENDING_STAND_IN VOID ReleaseReceiveHold(PPORT_RECORD Port) {
  if (Port->RxHoldReasons == 0) {
    return;
  }
  if (Port->RxBufferCount > (ULONG)Port->Handflow.XonLimit) {
    return;
  }
  if (Port->RxHoldReasons & RX_HOLD_DTR) {
    Port->RxHoldReasons &= ~RX_HOLD_DTR;
    SetDtr(Port);
  }
  if (Port->RxHoldReasons & RX_HOLD_RTS) {
    Port->RxHoldReasons &= ~RX_HOLD_RTS;
    SetRts(Port);
  }
  if (Port->RxHoldReasons & RX_HOLD_XOFF) {
    RequestFlowChar(Port, TRUE);
  }
  if (Port->UsbLink->ReadHeld) {
    ScheduleReadRestart(Port->UsbLink);
  }
}
