// What setup writes for a sensor is what the kernel reads from the sensor's
// physical device object.
#include <cstring>

#include "driver/platform/nt_registry.h"
#include "driver/platform/nt_object.h"
#include "emu/win32/device_install.h"
#include "machine_fixture.h"

namespace {

using KernelViewTest = orv_test::MachineTest;

TEST_F(KernelViewTest, PortNameFromSetupIsInTheKeyTheDriverOpens) {
  SetPortDatabase({0x03});
  emu::DevInst sensor = AddSensor("Tivane Orv biometric sensor");
  alignas(16) unsigned char pdoStorage[64] = {};
  auto* pdo = reinterpret_cast<_DEVICE_OBJECT*>(pdoStorage);
  ASSERT_TRUE(emu::SetPhysicalDeviceObject(sensor, pdo));
  ASSERT_EQ(emu::InstallDevice(sensor).error, static_cast<DWORD>(NO_ERROR));

  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
  char16_t valueName[] = u"PortName";
  UNICODE_STRING name{16, 18, valueName};
  alignas(8) UCHAR buffer[64];
  ULONG resultLength = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &resultLength),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
  ASSERT_EQ(info->DataLength, 10u);
  EXPECT_EQ(std::memcmp(info->Data, u"COM3", 10), 0);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

  // The software key setup made during installation opens from the object too.
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

  // Once the device is removed its object has no keys any more.
  ASSERT_EQ(emu::RemoveDevice(sensor).error, static_cast<DWORD>(NO_ERROR));
  EXPECT_NE(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
}

}  // namespace
