// The USB link record of a port: created with the port device, stopped at
// close and at Plug and Play stop, freed with the device.
#include "core/requests.h"
#include "datapath/receive_path.h"
#include "usb/usb_transport.h"

namespace {

NTSTATUS AllocateRing(PRING_BUFFER Ring, ULONG Size) {
  Ring->Base = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Size, USB_POOL_TAG);
  if (Ring->Base == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  Ring->Size = Size;
  RingReset(Ring);
  return STATUS_SUCCESS;
}

VOID FreeRing(PRING_BUFFER Ring) {
  if (Ring->Base != NULL) ExFreePoolWithTag(Ring->Base, USB_POOL_TAG);
  Ring->Base = NULL;
  Ring->Size = 0;
}

VOID InitializeLinkObjects(PUSB_LINK Link, PDEVICE_OBJECT DeviceObject, PPORT_RECORD Port) {
  PKEVENT events[] = {&Link->InterruptEvent, &Link->InterruptStopEvent,
                      &Link->InterruptExitedEvent, &Link->InterruptStartedEvent,
                      &Link->TxStartedEvent, &Link->TxKickEvent,
                      &Link->TxStopEvent, &Link->TxExitedEvent,
                      &Link->TxSpaceEvent, &Link->TxShutClearedEvent,
                      &Link->BulkReadEndedEvent};
  for (PKEVENT event : events) KeInitializeEvent(event, SynchronizationEvent, FALSE);
  KeInitializeDpc(&Link->ReadRestartDpc, ReadRestartDpcRoutine, DeviceObject);
  KeInitializeDpc(&Link->TxTimerDpc, TxTimerDpcRoutine, Port);
  KeInitializeTimer(&Link->ReadRestartTimer);
  KeInitializeTimer(&Link->TxTimer);
}

// A bulk-OUT transfer started just after the stop looked at TxBusy would
// otherwise keep the transmit thread, and so the stop, waiting for a device
// that never takes it: while the thread has not ended, abort it again.
// TxBusy is changed by the transmit thread under PortLock.
BOOLEAN TransferOutstanding(PPORT_RECORD Port, PUSB_LINK Link) {
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  BOOLEAN busy = (BOOLEAN)(Link->TxBusy != 0);
  KeReleaseSpinLock(&Port->PortLock, irql);
  return busy;
}

VOID WaitForTransmitThread(PPORT_RECORD Port, PUSB_LINK Link) {
  LARGE_INTEGER interval;
  interval.QuadPart = USB_REQUEST_LIMIT;
  for (;;) {
    NTSTATUS status =
        KeWaitForSingleObject(&Link->TxExitedEvent, Executive, KernelMode, FALSE, &interval);
    if (status != STATUS_TIMEOUT) return;
    if (TransferOutstanding(Port, Link) && Link->BulkOutPipe.PipeHandle != NULL) {
      AbortPipe(Port, &Link->BulkOutPipe);
    }
  }
}

}  // namespace

NTSTATUS UsbLinkCreate(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  PUSB_LINK link = (PUSB_LINK)ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_LINK), USB_POOL_TAG);
  port->UsbLink = link;
  if (link == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(link, sizeof(USB_LINK));

  InitializeLinkObjects(link, DeviceObject, port);
  link->Lsr = 0x60;  // transmit holding register and transmitter empty
  link->Lcr = 0x03;  // 8 data bits, 1 stop bit, no parity
  // The line coding says the same as Lcr until the device answers a
  // GET_LINE_CODING: a SET sent before that (the device refused the GET, or
  // answered too late) carries a coding the device can take.
  link->LineCoding.dwDTERate = 9600;
  link->LineCoding.bCharFormat = 0;
  link->LineCoding.bParityType = 0;
  link->LineCoding.bDataBits = 8;
  link->Iir = 0xE1;  // no interrupt pending

  if (AllocateRing(&link->RxRing, RX_RING_SIZE) != STATUS_SUCCESS) {
    ExFreePoolWithTag(link, USB_POOL_TAG);
    port->UsbLink = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (AllocateRing(&link->TxRing, TX_RING_SIZE) != STATUS_SUCCESS) {
    FreeRing(&link->RxRing);
    ExFreePoolWithTag(link, USB_POOL_TAG);
    port->UsbLink = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  link->Stopped = 1;
  return STATUS_SUCCESS;
}

VOID UsbLinkFree(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  PUSB_LINK link = port->UsbLink;
  if (link == NULL) return;
  FreeRing(&link->RxRing);
  FreeRing(&link->TxRing);
  ExFreePoolWithTag(link, USB_POOL_TAG);
  port->UsbLink = NULL;
}

VOID UsbLinkStop(PPORT_RECORD Port) {
  PUSB_LINK link = Port->UsbLink;
  if (link == NULL) return;
  // The transmit pass and the receive pump look at Stopped under PortLock.
  KIRQL irql;
  KeAcquireSpinLock(&Port->PortLock, &irql);
  BOOLEAN already = (BOOLEAN)(link->Stopped != 0);
  link->Stopped = 1;
  KeReleaseSpinLock(&Port->PortLock, irql);
  if (already) return;  // once per open

  CancelPortTimer(&link->ReadRestartTimer, Port);
  CancelPortTimer(&link->TxTimer, Port);

  // The bulk read ends for certain: a read re-posted just as the abort went
  // out would otherwise stay at the bus and meet the next open's.
  StopBulkRead(Port);
  if (TransferOutstanding(Port, link) && link->BulkOutPipe.PipeHandle != NULL) {
    AbortPipe(Port, &link->BulkOutPipe);
  }

  KeSetEvent(&link->TxStopEvent, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&link->InterruptStopEvent, IO_NO_INCREMENT, FALSE);

  WaitForTransmitThread(Port, link);
  KeWaitForSingleObject(&link->InterruptExitedEvent, Executive, KernelMode, FALSE, NULL);
}
