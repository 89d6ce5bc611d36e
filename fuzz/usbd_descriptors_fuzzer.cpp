// The USBD descriptor routines on any configuration bytes, the way a function
// driver uses them: walk the descriptors of each type, find each interface,
// and build the select-configuration request for the ones found. The data sits
// in a buffer of exactly its size, with wTotalLength as the device gave it but
// never beyond the bytes that arrived (the driver's own rule before it calls
// these routines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/platform/nt_pool.h"
#include "driver/platform/usb_platform.h"
#include "emu/kernel/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static emu::KernelSession kernel;
  if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  uint16_t total = uint16_t(bytes[2] | bytes[3] << 8);
  if (total > bytes.size()) {
    total = uint16_t(bytes.size() > 0xFFFF ? 0xFFFF : bytes.size());
    bytes[2] = uint8_t(total);
    bytes[3] = uint8_t(total >> 8);
  }
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());

  for (LONG type : {LONG{USB_INTERFACE_DESCRIPTOR_TYPE}, LONG{USB_ENDPOINT_DESCRIPTOR_TYPE}, LONG{0x24}}) {
    PVOID at = bytes.data();
    while (PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(bytes.data(), total, at, type)) {
      auto* p = reinterpret_cast<uint8_t*>(found);
      if (p < bytes.data() || p + found->bLength > bytes.data() + total) std::abort();
      at = p + found->bLength;
      if (static_cast<uint8_t*>(at) >= bytes.data() + total) break;
    }
  }

  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  for (LONG number = 0; number < 4; ++number) {
    PUSB_INTERFACE_DESCRIPTOR iface = USBD_ParseConfigurationDescriptorEx(
        configuration, configuration, number, -1, -1, -1, -1);
    if (iface == nullptr) continue;
    auto* p = reinterpret_cast<uint8_t*>(iface);
    if (p + sizeof(USB_INTERFACE_DESCRIPTOR) > bytes.data() + total) std::abort();
    list.push_back({iface, nullptr});
  }
  list.push_back({nullptr, nullptr});
  if (PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data())) {
    // Every interface record lies inside the request and holds its pipes.
    auto* begin = reinterpret_cast<uint8_t*>(urb);
    auto* end = begin + urb->UrbHeader.Length;
    for (const auto& entry : list) {
      if (entry.InterfaceDescriptor == nullptr) break;
      auto* info = reinterpret_cast<uint8_t*>(entry.Interface);
      if (info < begin || info + entry.Interface->Length > end) std::abort();
      if (entry.Interface->NumberOfPipes != entry.InterfaceDescriptor->bNumEndpoints) std::abort();
    }
    ExFreePool(urb);
  }
  return 0;
}
