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

}  // namespace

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
  for (;;) {
    NTSTATUS status = ReadConfiguration(port, urb, buffer, size, &received);
    if (status != STATUS_SUCCESS) {
      ExFreePoolWithTag(buffer, USB_POOL_TAG);
      ExFreePoolWithTag(urb, USB_POOL_TAG);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A set longer than the buffer is read again whole. wTotalLength only
    // grows from one round to the next, so this ends at 65535 bytes at most.
    if (received == 0 || TotalLength(buffer) <= size) break;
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
  for (ULONG i = 0; i < interfaces; ++i) {
    PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      if (pipes[p].PipeType == UsbdPipeTypeBulk) pipes[p].MaximumTransferSize = BULK_MAXIMUM_TRANSFER_SIZE;
    }
  }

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
