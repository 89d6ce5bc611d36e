// A freshly booted machine with an empty device tree, and the registry views the
// co-installer tests look at: the port database bitmap and a sensor's keys.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/kernel/device_tree.h"
#include "emu/kernel/registry_store.h"
#include "emu/win32/registry_api.h"
#include "emu/win32/setupapi.h"
#include "support/kernel_test.h"

namespace orv_test {

// The path is in the kernel's form for the registry store functions; the Reg* calls name the same
// root HKEY_LOCAL_MACHINE.
inline constexpr char16_t kArbiterPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";

class MachineTest : public emu_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    emu::ResetDeviceTree();
  }
  // The reverse of SetUp: the device tree is emptied while the base fixture is still up.
  void TearDown() override {
    emu::ResetDeviceTree();
    KernelTest::TearDown();
  }

  static std::u16string Wide(std::string_view text) { return emu::registry::Utf16(text); }

  static void SetPortDatabase(std::vector<uint8_t> bitmap) {
    // A failed ASSERT here leaves only this helper; the test itself runs on.
    ASSERT_EQ(emu::registry::WriteValue(kArbiterPath, u"ComDB", emu::reg_type::kBinary, bitmap),
              emu::RegStatus::Ok);
  }
  // A missing value reads as an empty bitmap, so a deleted database compares equal to {}.
  static std::vector<uint8_t> PortDatabase() {
    auto value = emu::registry::ReadValue(kArbiterPath, u"ComDB");
    return value ? value->data : std::vector<uint8_t>{};
  }
  // Numbers start at 1 and bits at 0: COM12 has index 11, which is byte 1, bit 3, mask 0x08. A
  // number beyond the end of the bitmap counts as free.
  static bool PortTaken(unsigned number) {
    auto bitmap = PortDatabase();
    unsigned index = number - 1;
    return index / 8 < bitmap.size() && (bitmap[index / 8] & (1u << (index % 8))) != 0;
  }

  // A Tivane Orv sensor as the bus reports it, not yet installed.
  static emu::DevInst AddSensor(const std::string& description, const std::string& serial = "ORV0001") {
    // The vendor and product ids are the ones the setup information file is matched against. A
    // test that adds several sensors passes a different serial for each.
    emu::DeviceNodeSpec plan;
    plan.instanceId = emu::UsbDeviceInstanceId(0x7E1A, 0x0C01, serial);
    plan.classGuid = GUID_DEVCLASS_PORTS;
    plan.className = "Ports";
    plan.deviceDesc = description;
    emu::DevInst node = emu::CreateDeviceNode(plan);
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(node, emu::kNoDevInst);
    return node;
  }

  // The node must still exist, so a test that removes the sensor takes the id beforehand.
  static std::string InstanceId(emu::DevInst node) { return emu::GetDeviceNode(node)->instanceId; }

  // A value of the sensor's hardware key as user mode reads it (ANSI), with its
  // type; nothing when it does not exist.
  struct AnsiValue {
    DWORD type = 0;
    std::string bytes;
  };
  // A value of more than 256 bytes does not fit the buffer and gives nothing, just like a missing
  // one. The size set by the query counts the terminator, so "COM3" comes back as five bytes.
  static std::optional<AnsiValue> HardwareValue(const std::string& instanceId, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, emu::HardwareSubKey(instanceId).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    char data[256];
    AnsiValue value;
    DWORD size = sizeof data;
    LONG status = RegQueryValueExA(key, name, nullptr, &value.type, reinterpret_cast<LPBYTE>(data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    value.bytes.assign(data, size);
    return value;
  }
  // The bytes are passed with their exact size, so a test can store a string without a terminator.
  static void SetHardwareValue(const std::string& instanceId, const char* name, DWORD type,
                               const std::string& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, emu::HardwareSubKey(instanceId).c_str(), 0, KEY_WRITE,
                            &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Read from the device's enumeration key, not from the hardware key that holds "PortName". A
  // name never written gives nullopt, which differs from an empty one.
  static std::optional<std::string> FriendlyName(const std::string& instanceId) {
    auto value = emu::registry::ReadValue(Wide(emu::EnumKeyPath(instanceId)), u"FriendlyName");
    if (!value) return std::nullopt;
    return emu::registry::Utf8(emu::registry::TextOf(value->data));
  }
};

}  // namespace orv_test
