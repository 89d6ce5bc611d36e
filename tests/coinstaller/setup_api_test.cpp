// The setup API and configuration manager as the co-installer and the property
// page see them.
#include <cstring>
#include <string>
#include <vector>

#include "emu/win32/cfgmgr32.h"
#include "machine_fixture.h"

namespace {

using SetupApiTest = orv_test::MachineTest;

// The device functions take an information set together with an element of it, so the two travel
// as a pair and the element is meaningful only while its set exists.
struct OpenedDevice {
  HDEVINFO set = nullptr;
  SP_DEVINFO_DATA element{};
};

// Opens a device by instance ID in a new, empty set. A failure is recorded but does not stop the
// test, and the caller must destroy the returned set.
OpenedDevice Open(const std::string& instanceId) {
  OpenedDevice device;
  device.set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  // The size must be filled in before the call, since the setup functions check cbSize to
  // recognise the structure's layout.
  device.element.cbSize = sizeof device.element;
  EXPECT_TRUE(SetupDiOpenDeviceInfoA(device.set, instanceId.c_str(), nullptr, 0, &device.element));
  return device;
}

std::u16string StoredText(const std::string& kernelPath, const char16_t* name) {
  auto value = emu::registry::ReadValue(emu::registry::Utf16(kernelPath), name);
  return value ? std::u16string(reinterpret_cast<const char16_t*>(value->data.data()),
                                value->data.size() / 2)
               : u"<none>";
}

TEST_F(SetupApiTest, DeviceKeysAreTheKeysTheKernelOpens) {
  std::string id = InstanceId(AddSensor("Tivane Orv biometric sensor"));
  OpenedDevice device = Open(id);

  HKEY hardware = SetupDiCreateDevRegKeyA(device.set, &device.element, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                          nullptr, nullptr);
  ASSERT_NE(hardware, (HKEY)INVALID_HANDLE_VALUE);
  // The 5 bytes include the terminator. The check below reads the same value through the kernel's
  // path for the hardware key, which shows that both sides share one key.
  ASSERT_EQ(RegSetValueExA(hardware, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>("COM7"), 5),
            ERROR_SUCCESS);
  RegCloseKey(hardware);
  EXPECT_EQ(StoredText(emu::HardwareKeyPath(id), u"PortName"), std::u16string(u"COM7", 5));

  HKEY readOnly = SetupDiOpenDevRegKey(device.set, &device.element, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  ASSERT_NE(readOnly, (HKEY)INVALID_HANDLE_VALUE);
  // The attempted value differs from the stored one only in its digit; the handle was opened with
  // KEY_READ, so the write has to fail.
  EXPECT_EQ(RegSetValueExA(readOnly, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>("COM8"), 5),
            ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);

  // The software key exists only once created, and is then named by "Driver".
  EXPECT_EQ(SetupDiOpenDevRegKey(device.set, &device.element, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ),
            (HKEY)INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_KEY_DOES_NOT_EXIST);
  // Creating the key also assigns the device its "Driver" property, which the query below could
  // not find otherwise.
  HKEY software = SetupDiCreateDevRegKeyA(device.set, &device.element, DICS_FLAG_GLOBAL, 0, DIREG_DRV,
                                          nullptr, nullptr);
  ASSERT_NE(software, (HKEY)INVALID_HANDLE_VALUE);
  RegCloseKey(software);
  char driver[64] = {};
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(device.set, &device.element, SPDRP_DRIVER, nullptr,
                                                reinterpret_cast<PBYTE>(driver), sizeof driver, nullptr));
  // The name is the device class GUID followed by a four-digit index; this is the first software
  // key of the class in this test, so it gets 0000.
  EXPECT_STREQ(driver, "{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000");

  // Only the scope flag differs from the first call of this test, so the error is about the flag
  // and not about the device or key type.
  EXPECT_EQ(SetupDiCreateDevRegKeyA(device.set, &device.element, DICS_FLAG_CONFIGSPECIFIC, 0, DIREG_DEV,
                                    nullptr, nullptr),
            (HKEY)INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  SetupDiDestroyDeviceInfoList(device.set);
}

TEST_F(SetupApiTest, PropertiesAndInstanceIdsReportSizesAndAbsenceAsThePlatformDoes) {
  const std::string description = "Tivane Orv biometric sensor";
  std::string id = InstanceId(AddSensor(description));
  OpenedDevice device = Open(id);

  DWORD type = 0;
  DWORD required = 0;
  // A null buffer of length 0 asks for the size. The call fails, yet it still fills in the type
  // and the required length: 27 characters and a terminator make 28.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(device.set, &device.element, SPDRP_DEVICEDESC, &type,
                                                 nullptr, 0, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, description.size() + 1);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  std::vector<char> text(required);
  EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(device.set, &device.element, SPDRP_DEVICEDESC, nullptr,
                                                reinterpret_cast<PBYTE>(text.data()), required, nullptr));
  // The earlier failure left ERROR_INSUFFICIENT_BUFFER behind, so this holds only if a successful
  // call resets the last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  EXPECT_STREQ(text.data(), description.c_str());

  // A known property that has never been set reports invalid data, while the unknown property code
  // 0x30 further down reports an invalid property. Callers can tell the two cases apart.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(device.set, &device.element, SPDRP_FRIENDLYNAME, nullptr,
                                                 nullptr, 0, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  // "Orv (COM3)" has 10 characters, and the length of 11 counts the terminator, which must be
  // stored as well.
  EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyA(device.set, &device.element, SPDRP_FRIENDLYNAME,
                                                reinterpret_cast<const BYTE*>("Orv (COM3)"), 11));
  EXPECT_EQ(StoredText(emu::EnumKeyPath(id), u"FriendlyName"), std::u16string(u"Orv (COM3)", 11));
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(device.set, &device.element, 0x30, nullptr, nullptr, 0,
                                                 nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY));

  char small[8];
  // Eight bytes cannot hold the ID. As with properties, the required length includes the
  // terminator, so it can be used directly to size the next buffer.
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(device.set, &device.element, small, sizeof small, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, id.size() + 1);
  std::vector<char> idText(required);
  EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(device.set, &device.element, idText.data(), required, nullptr));
  EXPECT_EQ(std::string(idText.data()), id);

  SP_DEVINFO_DATA wrongSize = device.element;
  // 36 matches neither the 28 bytes of the 32-bit structure nor the 32 bytes of the 64-bit one, so
  // the element is rejected by its size alone.
  wrongSize.cbSize = 28 + 8;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(device.set, &wrongSize, idText.data(), required, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  SP_DEVINFO_DATA foreign = device.element;
  // The size is valid here, but the changed Reserved field no longer ties the element to this set.
  // That gives a different error from the wrong size. Only the copy is altered.
  foreign.Reserved += 1000;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(device.set, &foreign, idText.data(), required, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetupDiDestroyDeviceInfoList(device.set);
}

TEST_F(SetupApiTest, CompositeDeviceFunctionsFindTheirParentAmongPresentUsbDevices) {
  emu::DeviceNodeSpec parentSpec;
  parentSpec.instanceId = emu::UsbDeviceInstanceId(0x2C7A, 0x0002, "SN4711");
  parentSpec.classGuid = GUID_DEVCLASS_USB;
  parentSpec.className = "USB";
  emu::DevInst parent = emu::CreateDeviceNode(parentSpec);
  ASSERT_NE(parent, emu::kNoDevInst);
  // Copies everything from the parent and changes only the serial number and presence, so later
  // filters can separate the two devices by nothing else.
  emu::DeviceNodeSpec absentSpec = parentSpec;
  absentSpec.instanceId = emu::UsbDeviceInstanceId(0x2C7A, 0x0002, "SN0815");
  absentSpec.present = false;
  ASSERT_NE(emu::CreateDeviceNode(absentSpec), emu::kNoDevInst);

  std::vector<emu::DevInst> functions;
  // The interface number appears twice in each function's ID: interface 1 gives MI_01 in the
  // device part and 0001 at the end of the instance part.
  for (uint8_t interfaceNumber : {0, 1}) {
    emu::DeviceNodeSpec plan;
    plan.instanceId = emu::UsbInterfaceInstanceId(0x2C7A, 0x0002, interfaceNumber, parentSpec.instanceId);
    plan.parent = parent;
    plan.classGuid = GUID_DEVCLASS_PORTS;
    functions.push_back(emu::CreateDeviceNode(plan));
    ASSERT_NE(functions.back(), emu::kNoDevInst);
  }
  std::string prefix = emu::ParentIdPrefix(parentSpec.instanceId);
  // <depth>&<hexadecimal hash>&0, as the bus shapes it.
  ASSERT_GE(prefix.size(), 5u);
  EXPECT_EQ(prefix.substr(0, 2), "6&");
  EXPECT_EQ(prefix.substr(prefix.size() - 2), "&0");
  // Drops two characters at each end, so "6&1a2b3c&0" with its 10 characters leaves the 6 of
  // "1a2b3c". The minimum length of 5 asserted above keeps the subtraction from wrapping and
  // leaves at least one digit.
  std::string hash = prefix.substr(2, prefix.size() - 4);
  EXPECT_LE(hash.size(), 8u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << prefix;
  EXPECT_EQ(InstanceId(functions[0]), "USB\\VID_2C7A&PID_0002&MI_00\\" + prefix + "&0000");
  EXPECT_EQ(InstanceId(functions[1]), "USB\\VID_2C7A&PID_0002&MI_01\\" + prefix + "&0001");
  // The two parents differ only in serial number, so the prefix must depend on it; otherwise
  // functions of two identical devices would collide.
  EXPECT_NE(emu::ParentIdPrefix(absentSpec.instanceId), prefix);

  DEVINST found = 0;
  ASSERT_EQ(CM_Get_Parent(&found, functions[0], 0), static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_EQ(found, parent);
  char parentId[MAX_DEVICE_ID_LEN + 1];
  ASSERT_EQ(CM_Get_Device_IDA(found, parentId, sizeof parentId, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_EQ(std::string(parentId), parentSpec.instanceId);
  EXPECT_EQ(CM_Get_Device_IDA(found, parentId, 5, 0), static_cast<CONFIGRET>(CR_BUFFER_SMALL));
  // The root exists but has no parent, whereas 0xDEAD names no node at all; each case has its own
  // code.
  EXPECT_EQ(CM_Get_Parent(&found, emu::RootDeviceNode(), 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
  EXPECT_EQ(CM_Get_Parent(&found, 0xDEAD, 0), static_cast<CONFIGRET>(CR_INVALID_DEVNODE));

  // The enumerator names the parent's identity: only the present parent matches,
  // not its functions and not the absent device of the same identity.
  HDEVINFO present = SetupDiGetClassDevsA(&GUID_DEVCLASS_USB, "USB\\VID_2C7A&PID_0002", nullptr,
                                          DIGCF_PRESENT | DIGCF_PROFILE);
  ASSERT_NE(present, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA element{};
  element.cbSize = sizeof element;
  std::vector<DWORD> listed;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(present, index, &element); ++index) {
    listed.push_back(element.DevInst);
  }
  // The loop ends on any failure, so the last error must confirm that the list ran out rather than
  // that a call went wrong.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(listed, std::vector<DWORD>{parent});
  SetupDiDestroyDeviceInfoList(present);

  HDEVINFO all = SetupDiGetClassDevsA(&GUID_DEVCLASS_USB, "USB", nullptr, DIGCF_PROFILE);
  // Without DIGCF_PRESENT the absent device is listed too, which makes two. The interface
  // functions also sit under "USB" but were created with the ports class, so the class filter
  // leaves them out.
  DWORD count = 0;
  while (SetupDiEnumDeviceInfo(all, count, &element)) ++count;
  EXPECT_EQ(count, 2u);
  SetupDiDestroyDeviceInfoList(all);

  // Removing the parent takes its functions and their keys with it.
  std::string functionId = InstanceId(functions[0]);
  // The function's ID was read beforehand because its node is gone after this call. One function
  // is then checked by its node and the other by its registry key.
  ASSERT_TRUE(emu::RemoveDeviceNode(parent));
  EXPECT_FALSE(emu::GetDeviceNode(functions[1]).has_value());
  EXPECT_FALSE(emu::registry::KeyExists(emu::registry::Utf16(emu::EnumKeyPath(functionId))));
}

TEST_F(SetupApiTest, TreeRefusesDuplicateAndMalformedInstanceIds) {
  emu::DevInst sensor = AddSensor("sensor");
  emu::DeviceNodeSpec plan;
  plan.classGuid = GUID_DEVCLASS_PORTS;
  // The first ID is the sensor's own in lower case and counts as a duplicate. The others are
  // malformed: no instance part, an empty device part, a space, four parts instead of three, and
  // an empty string.
  for (const char* id : {"usb\\vid_7e1a&pid_0c01\\orv0001", "USB\\VID_7E1A", "USB\\\\X", "USB\\A B\\1",
                         "USB\\A\\B\\C", ""}) {
    plan.instanceId = id;
    EXPECT_EQ(emu::CreateDeviceNode(plan), emu::kNoDevInst) << id;
  }
  // This ID is well formed and unused, so only the unknown parent can cause the refusal.
  plan.instanceId = "USB\\VID_7E1A&PID_0C01\\ORV0002";
  plan.parent = 0xDEAD;
  EXPECT_EQ(emu::CreateDeviceNode(plan), emu::kNoDevInst);
  // Lookup ignores case, and the refused attempts have left the existing sensor in place.
  EXPECT_EQ(emu::FindByInstanceId("usb\\VID_7E1A&PID_0C01\\orv0001")->devInst, sensor);
}

}  // namespace

namespace {

// The tree lives in the machine's registry: a fresh registry (a new boot) holds
// none of the old devices, and their instance IDs are free again.
TEST_F(SetupApiTest, FreshRegistryStartsAFreshTree) {
  emu::DevInst sensor = AddSensor("sensor");
  std::string id = InstanceId(sensor);
  // From here the old DevInst refers to nothing; only the ID string is carried over, to show that
  // it can be used again.
  emu::registry::ResetToInitialTree();
  EXPECT_FALSE(emu::FindByInstanceId(id).has_value());
  EXPECT_TRUE(emu::DeviceNodes().empty());
  EXPECT_NE(AddSensor("sensor"), emu::kNoDevInst);
  // The key is back at the old path, so the second sensor received the same instance ID as the
  // first.
  EXPECT_TRUE(emu::registry::KeyExists(emu::registry::Utf16(emu::EnumKeyPath(id))));
}

}  // namespace
