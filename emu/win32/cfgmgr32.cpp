// The configuration manager over the machine's device tree.
#include "emu/win32/cfgmgr32.h"

#include <cstring>

#include "emu/kernel/device_tree.h"

// Once the pointer is good the result is zeroed, so each later failure leaves 0 there. The handle
// is looked up before its parent to tell an unknown handle (CR_INVALID_DEVNODE) from a node
// without a parent.
EXTERN_C CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  if (pdnDevInst == nullptr) return CR_INVALID_POINTER;
  *pdnDevInst = 0;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  if (!emu::GetDeviceNode(dnDevInst)) return CR_INVALID_DEVNODE;
  auto parent = emu::Parent(dnDevInst);
  if (!parent) return CR_NO_SUCH_DEVNODE;  // the root has no parent
  *pdnDevInst = *parent;
  return CR_SUCCESS;
}

EXTERN_C CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  if (pdnDevInst == nullptr) return CR_INVALID_POINTER;
  *pdnDevInst = 0;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  if (!emu::GetDeviceNode(dnDevInst)) return CR_INVALID_DEVNODE;
  auto children = emu::Children(dnDevInst);
  // A leaf is a valid node, so it gets a different code from a bad handle. Otherwise the first
  // child alone is returned.
  if (children.empty()) return CR_NO_SUCH_DEVNODE;
  *pdnDevInst = children.front();
  return CR_SUCCESS;
}

// A caller adds one for the terminator: an ID of 20 characters reports 20, and CM_Get_Device_IDA
// then needs a buffer of 21.
EXTERN_C CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags) {
  if (pulLen == nullptr) return CR_INVALID_POINTER;
  *pulLen = 0;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  auto node = emu::GetDeviceNode(dnDevInst);
  if (!node) return CR_INVALID_DEVNODE;
  *pulLen = static_cast<ULONG>(node->instanceId.size());  // without the terminator
  return CR_SUCCESS;
}

EXTERN_C CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen,
                                            ULONG ulFlags) {
  if (Buffer == nullptr || BufferLen == 0) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  auto node = emu::GetDeviceNode(dnDevInst);
  if (!node) return CR_INVALID_DEVNODE;
  const std::string& id = node->instanceId;
  if (id.size() + 1 > BufferLen) return CR_BUFFER_SMALL;
  // The extra byte is the terminator c_str() guarantees.
  std::memcpy(Buffer, id.c_str(), id.size() + 1);
  return CR_SUCCESS;
}
