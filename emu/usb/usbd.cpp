// The USBD descriptor routines a function driver links against: finding
// descriptors inside a configuration and building the select-configuration URB.
// Descriptors come from devices, so every walk is bounded by the length the
// caller gives and stops at a descriptor whose bLength cannot be right.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/platform/nt_pool.h"
#include "driver/platform/usb_platform.h"

namespace {

constexpr ULONG kUsbdTag = 0x44425355;  // "USBD" in memory order

const UCHAR* Bytes(const void* p) { return static_cast<const UCHAR*>(p); }

// The descriptor at `p` lies wholly inside [begin, end) and can be stepped over.
bool WellFormedAt(const UCHAR* p, const UCHAR* end) {
  if (end - p < static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) return false;
  UCHAR length = p[0];
  if (length < sizeof(USB_COMMON_DESCRIPTOR)) return false;  // 0 or 1 would never advance
  return end - p >= length;
}

const UCHAR* ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
  return Bytes(configuration) + configuration->wTotalLength;
}

}  // namespace

EXTERN_C PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer,
                                                            ULONG TotalLength,
                                                            PVOID StartPosition,
                                                            LONG DescriptorType) {
  if (DescriptorBuffer == nullptr || StartPosition == nullptr) return nullptr;
  const UCHAR* begin = Bytes(DescriptorBuffer);
  const UCHAR* end = begin + TotalLength;
  const UCHAR* p = Bytes(StartPosition);
  if (p < begin || p >= end) return nullptr;
  while (WellFormedAt(p, end)) {
    if (p[1] == static_cast<UCHAR>(DescriptorType)) {
      return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(p));
    }
    p += p[0];
  }
  return nullptr;
}

EXTERN_C PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
  if (ConfigurationDescriptor == nullptr) return nullptr;
  const UCHAR* begin = Bytes(ConfigurationDescriptor);
  const UCHAR* end = ConfigurationEnd(ConfigurationDescriptor);
  const UCHAR* p = StartPosition != nullptr ? Bytes(StartPosition) : begin;
  if (p < begin || p >= end) return nullptr;
  auto matches = [](LONG wanted, UCHAR actual) { return wanted == -1 || wanted == actual; };
  while (WellFormedAt(p, end)) {
    if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(p));
      if (matches(InterfaceNumber, iface->bInterfaceNumber) &&
          matches(AlternateSetting, iface->bAlternateSetting) &&
          matches(InterfaceClass, iface->bInterfaceClass) &&
          matches(InterfaceSubClass, iface->bInterfaceSubClass) &&
          matches(InterfaceProtocol, iface->bInterfaceProtocol)) {
        return iface;
      }
    }
    p += p[0];
  }
  return nullptr;
}

EXTERN_C PURB NTAPI USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;

  // The URB holds one interface record per list entry, each with room for the
  // pipes its descriptor announces. The URB form itself already has one record
  // with one pipe, so the size never drops below the form.
  size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  size_t interfaces = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
    UCHAR endpoints = entry->InterfaceDescriptor->bNumEndpoints;
    size += GET_USBD_INTERFACE_SIZE(endpoints == 0 ? 1 : endpoints);
    ++interfaces;
  }
  if (size < sizeof(struct _URB_SELECT_CONFIGURATION)) size = sizeof(struct _URB_SELECT_CONFIGURATION);
  if (size > MAXUSHORT) return nullptr;  // the URB header cannot describe it

  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, size);
  UsbBuildSelectConfigurationRequest(urb, size, ConfigurationDescriptor);

  auto* record = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (size_t i = 0; i < interfaces; ++i) {
    PUSBD_INTERFACE_LIST_ENTRY entry = &InterfaceList[i];
    PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
    UCHAR endpoints = descriptor->bNumEndpoints;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints == 0 ? 1 : endpoints));
    info->InterfaceNumber = descriptor->bInterfaceNumber;
    info->AlternateSetting = descriptor->bAlternateSetting;
    info->NumberOfPipes = endpoints;
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (ULONG pipe = 0; pipe < endpoints; ++pipe) {
      pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      pipes[pipe].PipeFlags = 0;
    }
    entry->Interface = info;
    record += info->Length;
  }
  return urb;
}
