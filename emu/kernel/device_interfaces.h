// Device interfaces: what IoRegisterDeviceInterface registered and whether
// IoSetDeviceInterfaceState has it enabled. An interface is named
//   \??\<instance ID with '\' as '#'>#{class GUID}[\<reference string>]
// and, while enabled, that name (without the reference string) is a symbolic
// link to the physical device object, so opening it reaches the top of the
// device's stack with the reference string as the file name.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/nt_io.h"

namespace emu {

struct DeviceInterfaceInfo {
  std::u16string symbolicLinkName;
  GUID classGuid{};
  std::u16string referenceString;
  std::string instanceId;
  PDEVICE_OBJECT physicalDeviceObject = nullptr;  // null once that device is gone
  bool enabled = false;
};

// Registered interfaces, in registration order; of one class when given.
std::vector<DeviceInterfaceInfo> ListDeviceInterfaces();
std::vector<DeviceInterfaceInfo> ListDeviceInterfaces(const GUID& classGuid);
std::optional<DeviceInterfaceInfo> FindDeviceInterface(std::u16string_view symbolicLinkName);

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx} in lower case, as interface names spell it.
std::u16string GuidText(const GUID& guid);

}  // namespace emu
