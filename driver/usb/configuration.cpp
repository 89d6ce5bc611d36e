// Reading the device's configuration, selecting it with every interface in its
// first alternate setting, and recording the interrupt and bulk pipes.
#include "usb/usb_transport.h"

namespace {

// One GET_DESCRIPTOR of the configuration into Buffer. Returns the number of
// bytes the device gave, never more than the buffer holds.
NTSTATUS ReadConfiguration(PPORT_RECORD Port, PURB Urb, PUCHAR Buffer, ULONG Size,
                           PULONG Received) {
  const ULONG urbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  RtlZeroMemory(Urb, urbSize);
  // Bytes the device does not send must not be taken for descriptor data.
  RtlZeroMemory(Buffer, Size);
  UsbBuildGetDescriptorRequest(Urb, urbSize, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, Buffer,
                               NULL, Size, NULL);
  NTSTATUS status = SubmitUrbSync(Port, Urb);
  ULONG received = Urb->UrbControlDescriptorRequest.TransferBufferLength;
  *Received = received < Size ? received : Size;
  return status;
}

USHORT TotalLength(const UCHAR* Buffer) { return (USHORT)(Buffer[2] | (Buffer[3] << 8)); }

// Transfer type (bmAttributes bits 0-1) of the Index-th endpoint descriptor
// that follows Interface in the set, before the next interface descriptor;
// 0xFF when there is none.
UCHAR EndpointType(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                   PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Index) {
  const UCHAR* end = (const UCHAR*)Configuration + Configuration->wTotalLength;
  const UCHAR* at = (const UCHAR*)Interface + Interface->bLength;
  ULONG seen = 0;
  while (at + 2 <= end && at[0] >= 2 && at + at[0] <= end) {
    if (at[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    if (at[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && at[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
      if (seen == Index) return (UCHAR)(at[3] & USB_ENDPOINT_TYPE_MASK);
      ++seen;
    }
    at += at[0];
  }
  return 0xFF;
}

}  // namespace

VOID SetBulkTransferSizes(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSBD_INTERFACE_LIST_ENTRY List) {
  // The pipe types are only filled in by the selection itself: before it,
  // a pipe is told by the endpoint descriptor it will be made from.
  for (PUSBD_INTERFACE_LIST_ENTRY entry = List; entry->InterfaceDescriptor != NULL; ++entry) {
    PUSBD_INTERFACE_INFORMATION info = entry->Interface;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      if (EndpointType(Configuration, entry->InterfaceDescriptor, p) == USB_ENDPOINT_TYPE_BULK) {
        info->Pipes[p].MaximumTransferSize = BULK_MAXIMUM_TRANSFER_SIZE;
      }
    }
  }
}

NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  PURB urb = (PURB)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_POOL_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;

  ULONG size = CONFIGURATION_FIRST_READ;
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, USB_POOL_TAG);
  if (buffer == NULL) {
    ExFreePoolWithTag(urb, USB_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG received;
  for (ULONG round = 1;; ++round) {
    NTSTATUS status = ReadConfiguration(port, urb, buffer, size, &received);
    if (status != STATUS_SUCCESS) {
      ExFreePoolWithTag(buffer, USB_POOL_TAG);
      ExFreePoolWithTag(urb, USB_POOL_TAG);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (received == 0 || TotalLength(buffer) <= size) break;
    // A set longer than the buffer is read again whole, once: a device
    // whose set is longer still at its own length would otherwise hold the
    // start for as many rounds as it likes.
    if (round == CONFIGURATION_READS) {
      ExFreePoolWithTag(buffer, USB_POOL_TAG);
      ExFreePoolWithTag(urb, USB_POOL_TAG);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    size = TotalLength(buffer);
    ExFreePoolWithTag(buffer, USB_POOL_TAG);
    buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, USB_POOL_TAG);
    if (buffer == NULL) {
      ExFreePoolWithTag(urb, USB_POOL_TAG);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ExFreePoolWithTag(urb, USB_POOL_TAG);

  // An answer too short for the configuration header holds no configuration.
  if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    ExFreePoolWithTag(buffer, USB_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The descriptor routines walk wTotalLength bytes: never past what arrived.
  if (TotalLength(buffer) > received) {
    buffer[2] = (UCHAR)(received & 0xFF);
    buffer[3] = (UCHAR)(received >> 8);
  }

  PUSB_CONFIGURATION_DESCRIPTOR configuration = (PUSB_CONFIGURATION_DESCRIPTOR)buffer;
  port->RemoteWakeSupported = (configuration->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) ? 1 : 0;
  NTSTATUS status = SelectConfiguration(DeviceObject, configuration);
  ExFreePoolWithTag(buffer, USB_POOL_TAG);
  return status;
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject,
                             PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
  PPORT_RECORD port = (PPORT_RECORD)DeviceObject->DeviceExtension;
  PUSB_LINK link = port->UsbLink;
  ULONG interfaces = Configuration->bNumInterfaces;
  if (interfaces == 0) return STATUS_INSUFFICIENT_RESOURCES;

  const SIZE_T listSize = (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  PUSBD_INTERFACE_LIST_ENTRY list =
      (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPool, listSize, USB_POOL_TAG);
  if (list == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(list, listSize);

  for (ULONG i = 0; i < interfaces; ++i) {
    // A device with one interface may number it anything.
    LONG number = interfaces == 1 ? -1 : (LONG)i;
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, number, -1, -1, -1, -1);
    if (descriptor == NULL) {
      ExFreePoolWithTag(list, USB_POOL_TAG);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    list[i].InterfaceDescriptor = descriptor;
    list[i].Interface = NULL;
  }

  PURB urb = USBD_CreateConfigurationRequestEx(Configuration, list);
  if (urb == NULL) {
    ExFreePoolWithTag(list, USB_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  SetBulkTransferSizes(Configuration, list);

  NTSTATUS status = SubmitUrbSync(port, urb);
  if (NT_SUCCESS(status)) {
    link->InterfaceNumber = 0;
    // Pipes are told apart by type and direction alone; the last one of a
    // kind wins.
    for (ULONG i = 0; i < interfaces; ++i) {
      PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
      PUSBD_PIPE_INFORMATION pipes = info->Pipes;
      for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
        // Only an IN endpoint can carry the serial-state notifications.
        if (pipes[p].PipeType == UsbdPipeTypeInterrupt &&
            (pipes[p].EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)) {
          link->InterruptPipe = pipes[p];
          link->InterfaceNumber = info->InterfaceNumber;
        }
      }
      for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
        if (pipes[p].PipeType != UsbdPipeTypeBulk) continue;
        if (pipes[p].EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
          link->BulkInPipe = pipes[p];
        } else {
          link->BulkOutPipe = pipes[p];
        }
      }
    }
  }
  ExFreePoolWithTag(list, USB_POOL_TAG);
  ExFreePool(urb);
  return status;
}
