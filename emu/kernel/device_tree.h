// The machine's device tree: one node per device the Plug and Play manager knows,
// present or not, each with its device instance handle, instance ID, parent and
// setup class. A node's registry home is
// \Registry\Machine\System\CurrentControlSet\Enum\<instance ID>, holding
// "DeviceDesc", "Class" and "ClassGUID" (and whatever setup adds); its subkey
// "Device Parameters" is the device's hardware key. The tree is safe to use from
// any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/nt_base.h"

struct _DEVICE_OBJECT;

namespace emu {

using DevInst = uint32_t;
inline constexpr DevInst kNoDevInst = 0;

struct DeviceNodeSpec {
  std::string instanceId;         // e.g. USB\VID_1A2B&PID_0001\ORV123
  DevInst parent = kNoDevInst;    // kNoDevInst: directly below the root
  GUID classGuid{};
  std::string className;          // setup class name, e.g. "Ports"
  std::string deviceDesc;         // "DeviceDesc", empty for none
  std::vector<std::string> hardwareIds;
  std::string service;            // "Service", empty for none
  bool present = true;
};

struct DeviceNode {
  DevInst devInst = kNoDevInst;
  std::string instanceId;
  DevInst parent = kNoDevInst;
  GUID classGuid{};
  std::string className;
  std::string enumerator;  // the instance ID's first component, e.g. "USB"
  bool present = false;
  _DEVICE_OBJECT* physicalDeviceObject = nullptr;
};

// Instance ID of the root of the tree.
inline constexpr std::string_view kRootInstanceId = "HTREE\\ROOT\\0";

// Forgets every node but the root (at boot, before the registry is used).
void ResetDeviceTree();

DevInst RootDeviceNode();
// Creates a node and its registry key. Fails (kNoDevInst) for an instance ID
// that is malformed or already in the tree, or an unknown parent.
DevInst CreateDeviceNode(const DeviceNodeSpec& plan);
// Removes the node, its children and their registry keys (hardware and
// software). False for an unknown
// node or the root.
bool RemoveDeviceNode(DevInst devInst);
bool SetPresent(DevInst devInst, bool present);
// Ties a node to the physical device object the bus driver reported for it, so
// that the device's registry keys open from that object; null unties it.
// IoOpenDeviceRegistryKey on that object then opens the node's hardware key
// (PLUGPLAY_REGKEY_DEVICE) and its software key (PLUGPLAY_REGKEY_DRIVER).
bool SetPhysicalDeviceObject(DevInst devInst, _DEVICE_OBJECT* physicalDeviceObject);
// Called by setup after it gave the device its software key, so the kernel
// finds that key from the physical device object too.
void RefreshDeviceKeys(DevInst devInst);

std::optional<DeviceNode> GetDeviceNode(DevInst devInst);
// Instance IDs compare without regard to case, as on the platform.
std::optional<DeviceNode> FindByInstanceId(std::string_view instanceId);
std::optional<DeviceNode> FindByPhysicalDeviceObject(const _DEVICE_OBJECT* physicalDeviceObject);
// The parent's handle; nothing for the root or an unknown node.
std::optional<DevInst> Parent(DevInst devInst);
std::vector<DevInst> Children(DevInst devInst);
// Every node but the root, in creation order.
std::vector<DeviceNode> DeviceNodes();

// Registry paths of a device, kernel form (\Registry\Machine\...).
std::string EnumKeyPath(std::string_view instanceId);
std::string HardwareKeyPath(std::string_view instanceId);
// The same keys below HKEY_LOCAL_MACHINE, as user mode names them.
std::string EnumSubKey(std::string_view instanceId);
std::string HardwareSubKey(std::string_view instanceId);

// Instance IDs shaped the way the USB bus names its devices:
//   USB\VID_1A2B&PID_0001\<serial>                a device (or a composite parent)
//   USB\VID_1A2B&PID_0001&MI_00\<prefix>&0000     function 0 of a composite device
std::string UsbDeviceInstanceId(uint16_t vendorId, uint16_t productId, std::string_view serial);
std::string UsbInterfaceInstanceId(uint16_t vendorId, uint16_t productId, uint8_t interfaceNumber,
                                   std::string_view parentInstanceId);
// The parent ID prefix the bus gives the functions of one composite device:
// stable for a parent, different between parents (e.g. "6&1b2c3d4e&0").
std::string ParentIdPrefix(std::string_view parentInstanceId);

}  // namespace emu
