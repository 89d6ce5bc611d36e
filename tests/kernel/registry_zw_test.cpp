// The kernel's key and value routines as a driver sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/platform/nt_object.h"
#include "driver/platform/nt_registry.h"
#include "driver/platform/nt_rtl.h"
#include "driver/platform/nt_sync.h"
#include "emu/kernel/handle_table.h"
#include "emu/kernel/registry_store.h"
#include "kernel_test.h"

namespace {

using emu::registry::DwordData;
using emu::registry::SzData;

// Exercises the Zw registry routines through kernel handles against the emulated store. Each test
// starts with one seeded value, PortName = "COM7", under this service key. Most then get a handle
// from the fixture's Open or Create, call the routine under test, compare status, sizes and bytes,
// and close the handle. Several results are checked a second time by reading the store by path, so
// a handle that led to the wrong key would show. The misuse test also expects a verifier report
// for each refused call.
constexpr const WCHAR* kServiceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbTivOrv";

class RegistryZwTest : public emu_test::KernelTest {
 protected:
  // Seeds the store directly rather than through ZwSetValueKey, so the query tests do not depend
  // on the write path. Other tests count on this being the key's only value: one expects Values to
  // be 1, another expects exactly two names after adding one. A failed ASSERT here makes gtest
  // skip the test body.
  void SetUp() override {
    emu_test::KernelTest::SetUp();
    ASSERT_EQ(emu::registry::WriteValue(kServiceKey, u"PortName", emu::reg_type::kSz, SzData(u"COM7")),
              emu::RegStatus::Ok);
  }

  // Returns the raw status instead of asserting, so the tests can also check opens that must fail.
  // With a root the path is relative to that handle; without one it must be a full path from the
  // backslash. After a success the caller owes a ZwClose.
  static NTSTATUS Open(const WCHAR* path, HANDLE* handle, HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    // The attributes only point at name, and name only points at path, so all three have to stay
    // alive until the call returns. Case-insensitive lookup is what lets the all-capitals path in
    // the first test find the services key.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               NULL);
    return ZwOpenKey(handle, KEY_READ, &attributes);
  }

  // Like Open, but asks for KEY_ALL_ACCESS and reports through disposition whether the key was
  // made or was already there. Tests that go on to add subkeys get their parent handle this way,
  // even when the key exists.
  static NTSTATUS Create(const WCHAR* path, ULONG options, HANDLE* handle, ULONG* disposition,
                         HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               NULL);
    return ZwCreateKey(handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, disposition);
  }
};

TEST_F(RegistryZwTest, CreateTellsNewFromExistingAndOpensRelativeToARoot) {
  HANDLE services = nullptr;
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES", &services), STATUS_SUCCESS);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(Create(u"Fresh", REG_OPTION_NON_VOLATILE, &key, &disposition, services), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  ZwClose(key);
  // The same name in another case must find the key made above. The volatile option applies only
  // when a key is created, so here it must change nothing.
  ASSERT_EQ(Create(u"fresh", REG_OPTION_VOLATILE, &key, &disposition, services), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
  ZwClose(key);
  // Opened existing, so it kept being a lasting key.
  auto saved = emu::registry::Snapshot(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Fresh", false);
  // Fresh was given no values and no subkeys, so the one entry can only stand for the key itself.
  EXPECT_EQ(saved.size(), 1u);

  // The rows pair the form of a path with its root: a relative name needs a root, and a full path
  // needs none. A leading backslash together with a root is a syntax error, and so is a missing
  // backslash without one. A well-formed path with a missing link, such as Nowhere, is answered as
  // not found instead.
  struct Case {
    const WCHAR* path;
    HANDLE root;
    NTSTATUS status;
  } cases[] = {
      {u"UsbTivOrv", services, STATUS_SUCCESS},
      {u"Missing", services, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\UsbTivOrv", services, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"Registry\\Machine", nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\Registry\\Machine\\Nowhere\\Deeper", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    HANDLE h = nullptr;
    EXPECT_EQ(Open(c.path, &h, c.root), c.status) << emu::registry::Utf8(c.path);
    // Only rows that expect success have a handle to give back.
    if (NT_SUCCESS(c.status)) ZwClose(h);
  }
  // The kernel's create makes only the last key of a path.
  EXPECT_EQ(Create(u"A\\B", 0, &key, &disposition, services), STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(services);
}

// What ZwQueryValueKey writes and answers for each buffer size: nothing below the
// fixed part, the fixed part and as much of the name as fits, and the data only
// when all of it fits.
TEST_F(RegistryZwTest, QueryValueFollowsThePlatformsBufferSizeRules) {
  HANDLE key = nullptr;
  ASSERT_EQ(Open(kServiceKey, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"portname");  // any case
  // PortName: 8 characters (16 bytes); "COM7" with terminator: 10 bytes.
  struct Case {
    // Sizes are fixed part plus name plus data. Full is 20 + 16 + 10 = 46, basic is 12 + 16 = 28,
    // partial is 12 + 10 = 22, and the Align64 form is 8 + 10 = 18.
    KEY_VALUE_INFORMATION_CLASS infoClass;
    // The lengths sit on both sides of each limit. Full at 30 bytes takes the fixed 20 and 10
    // bytes of the name; at 45 the name is whole but the data is one byte short, so writing stops
    // at 36. Partial at 21 carries no name, so it stops at its fixed 12.
    ULONG length;
    NTSTATUS status;
    // The size for the complete answer is reported on every row, even when nothing was written, so
    // a caller can allocate and ask again.
    ULONG required;
    ULONG bytesWritten;  // from the start; the rest keeps its fill
  } cases[] = {
      {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL, 46, 0},
      {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 46, 0},
      {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 46, 20},
      {KeyValueFullInformation, 30, STATUS_BUFFER_OVERFLOW, 46, 30},
      {KeyValueFullInformation, 45, STATUS_BUFFER_OVERFLOW, 46, 36},
      {KeyValueFullInformation, 46, STATUS_SUCCESS, 46, 46},
      {KeyValueFullInformation, 64, STATUS_SUCCESS, 46, 46},
      {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 22, 0},
      {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 22, 12},
      {KeyValuePartialInformation, 21, STATUS_BUFFER_OVERFLOW, 22, 12},
      {KeyValuePartialInformation, 22, STATUS_SUCCESS, 22, 22},
      {KeyValuePartialInformationAlign64, 7, STATUS_BUFFER_TOO_SMALL, 18, 0},
      {KeyValuePartialInformationAlign64, 18, STATUS_SUCCESS, 18, 18},
      {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 28, 0},
      {KeyValueBasicInformation, 20, STATUS_BUFFER_OVERFLOW, 28, 20},
      {KeyValueBasicInformation, 28, STATUS_SUCCESS, 28, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.infoClass << " length " << c.length);
    // The buffer is larger than the greatest length passed, 64, so a write past the stated length
    // lands in the fill and is counted below.
    std::vector<UCHAR> buffer(80, 0xCC);
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, c.infoClass, buffer.data(), c.length, &result), c.status);
    EXPECT_EQ(result, c.required);
    size_t touched = 0;
    // Finds the end of the last changed byte. This works because no row's output ends in 0xCC: the
    // last byte is part of a small integer, the high byte of an ASCII character, or a terminator.
    for (size_t i = 0; i < buffer.size(); ++i) {
      if (buffer[i] != 0xCC) touched = i + 1;
    }
    EXPECT_EQ(touched, c.bytesWritten);
    // Twelve is the smallest non-zero count in the table, so this skips just the rows that wrote
    // nothing and have no type to read.
    if (c.bytesWritten >= 12) {
      ULONG type;
      // The Align64 partial form has no title index in front of the type.
      std::memcpy(&type, buffer.data() + (c.infoClass == KeyValuePartialInformationAlign64 ? 0 : 4), 4);
      EXPECT_EQ(type, static_cast<ULONG>(REG_SZ));
    }
  }
  std::vector<UCHAR> buffer(64);
  ULONG result = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), 64, &result), STATUS_SUCCESS);
  auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
  // The offset counts from the start of the structure: 20 fixed bytes plus 16 of name. That is why
  // the data is read below at buffer.data() + DataOffset.
  EXPECT_EQ(full->DataOffset, 36u);
  EXPECT_EQ(full->DataLength, 10u);
  // The length is in bytes and the name has no terminator, so the string below is built from an
  // explicit count of 8 characters. The data needs no count, because its stored 10 bytes include
  // the terminator.
  EXPECT_EQ(full->NameLength, 16u);
  EXPECT_EQ(std::u16string(full->Name, 8), u"PortName");  // the stored spelling
  EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(buffer.data() + full->DataOffset)), u"COM7");

  RtlInitUnicodeString(&name, u"Absent");
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), 64, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The name is still "Absent" here, so this also fixes the order of the checks: an unknown
  // information class is answered before the value is looked up.
  EXPECT_EQ(ZwQueryValueKey(key, &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), buffer.data(), 64,
                            &result),
            STATUS_INVALID_PARAMETER);
  ZwClose(key);
}

TEST_F(RegistryZwTest, SetEnumerateAndDeleteValues) {
  HANDLE key = nullptr;
  ASSERT_EQ(Open(kServiceKey, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"RxFIFO");
  ULONG eight = 8;
  // A key opened for reading still takes writes from kernel mode.
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &eight, sizeof eight), STATUS_SUCCESS);
  std::vector<std::u16string> names;
  UCHAR buffer[64];
  ULONG result = 0;
  ULONG index = 0;
  // Stops at the first answer other than success and leaves index one past the last value, 2 here,
  // which the check after the loop uses again. The buffer has to hold each whole entry, since an
  // overflow status would end the loop early; the longest needs 12 + 16 = 28 of the 64 bytes.
  for (; ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer, sizeof buffer, &result) ==
         STATUS_SUCCESS;
       ++index) {
    auto* basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    // NameLength counts bytes and no terminator follows the name, hence the division by two.
    names.emplace_back(basic->Name, basic->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"PortName", u"RxFIFO"}));
  EXPECT_EQ(ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer, sizeof buffer, &result),
            STATUS_NO_MORE_ENTRIES);

  ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
  // Looks in the store by path instead of through the handle, which shows that the delete reached
  // the store itself.
  EXPECT_FALSE(emu::registry::ReadValue(kServiceKey, u"RxFIFO"));
  ZwClose(key);
}

TEST_F(RegistryZwTest, QueryAndEnumerateKeys) {
  HANDLE key = nullptr, child = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(Create(kServiceKey, 0, &key, &disposition), STATUS_SUCCESS);
  // Made in reverse alphabetical order on purpose for the check below: index 0 must give Enum, so
  // enumeration follows the names and not the order of creation.
  for (const WCHAR* sub : {u"Parameters", u"Enum"}) {
    ASSERT_EQ(Create(sub, 0, &child, &disposition, key), STATUS_SUCCESS);
    ZwClose(child);
  }
  KEY_FULL_INFORMATION full;
  ULONG result = 0;
  ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, &full, sizeof full, &result), STATUS_SUCCESS);
  EXPECT_EQ(full.SubKeys, 2u);
  EXPECT_EQ(full.Values, 1u);
  // Counted in bytes: 10 characters of 2 bytes each. MaxValueDataLen is likewise the 10 bytes of
  // "COM7" with its terminator.
  EXPECT_EQ(full.MaxNameLen, 20u);  // "Parameters"
  EXPECT_EQ(full.MaxValueDataLen, 10u);

  UCHAR buffer[64];
  ASSERT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
  auto* basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
  EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"Enum");
  // With two subkeys the valid indexes are 0 and 1, so 2 is the first past the end.
  EXPECT_EQ(ZwEnumerateKey(key, 2, KeyBasicInformation, buffer, sizeof buffer, &result),
            STATUS_NO_MORE_ENTRIES);
  // Ten bytes cannot hold even the fixed part, so the status is too small rather than overflow.
  // The result still gives the full need: the offset of Name plus 20 bytes for "Parameters", which
  // is at index 1.
  EXPECT_EQ(ZwEnumerateKey(key, 1, KeyNodeInformation, buffer, 10, &result), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, static_cast<ULONG>(FIELD_OFFSET(KEY_NODE_INFORMATION, Name) + 20));

  std::vector<UCHAR> nameBuffer(256);
  ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, nameBuffer.data(), 256, &result), STATUS_SUCCESS);
  auto* nameInfo = reinterpret_cast<PKEY_NAME_INFORMATION>(nameBuffer.data());
  // The key was opened with "System" in its path but the name comes back with "SYSTEM", so the
  // answer uses the store's spelling and not the caller's.
  EXPECT_EQ(std::u16string(nameInfo->Name, nameInfo->NameLength / 2),
            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\UsbTivOrv");
  ZwClose(key);
}

TEST_F(RegistryZwTest, DeletedKeyHandleAnswersKeyDeleted) {
  HANDLE key = nullptr, child = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(Create(kServiceKey, 0, &key, &disposition), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"Parameters", 0, &child, &disposition, key), STATUS_SUCCESS);
  // A key that still has a subkey refuses deletion. The refusal must leave the key usable, which
  // the flush at the end confirms.
  EXPECT_EQ(ZwDeleteKey(key), STATUS_CANNOT_DELETE);
  ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"x");
  ULONG one = 1;
  // The handle is still valid but its key is gone, so the answer is a status of its own and not an
  // invalid handle.
  EXPECT_EQ(ZwSetValueKey(child, &name, 0, REG_DWORD, &one, 4), STATUS_KEY_DELETED);
  // Deleted but still open: closing it is still owed.
  EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
  EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
  ZwClose(key);
}

TEST_F(RegistryZwTest, MisuseIsReported) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"PortName");
  ULONG result = 0;
  UCHAR buffer[32];
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7777));
  EXPECT_EQ(ZwQueryValueKey(bogus, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
            STATUS_INVALID_HANDLE);
  ExpectVerifierReport("invalid-kernel-handle");

  HANDLE key = nullptr;
  ASSERT_EQ(Open(kServiceKey, &key), STATUS_SUCCESS);
  KIRQL old;
  // Registry routines may be called only at PASSIVE_LEVEL. The handle and the name are both good,
  // so the IRQL is the one thing left to refuse.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
            STATUS_INVALID_DEVICE_STATE);
  ULONG one = 1;
  // With RTL_REGISTRY_HANDLE the path parameter carries an open key handle instead of a string,
  // hence the cast.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"Late", REG_DWORD, &one, 4),
            STATUS_INVALID_DEVICE_STATE);
  // Has to come before ZwClose, which needs PASSIVE_LEVEL as well.
  KeLowerIrql(old);
  ExpectVerifierReport("registry-irql");
  ExpectVerifierReport("registry-irql");  // one report per call
  // A refused write must leave nothing behind, not merely return an error.
  EXPECT_FALSE(emu::registry::ReadValue(kServiceKey, u"Late"));
  ZwClose(key);
}

TEST_F(RegistryZwTest, DeviceKeysOpenWhatThePnpManagerRegistered) {
  int pdo = 0;  // any address stands for the physical device object
  // Serves only as an identity to look up: there is no device object behind the address, so
  // nothing may read through it.
  auto* device = reinterpret_cast<struct _DEVICE_OBJECT*>(&pdo);
  HANDLE key = nullptr;
  // Nothing is registered for this address yet. The last check, after ForgetDeviceHardwareKey,
  // expects the same status again.
  EXPECT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key),
            STATUS_INVALID_DEVICE_REQUEST);

  const std::u16string hardware =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1A2B&PID_0001\\ORV1\\Device "
      u"Parameters";
  emu::SetDeviceHardwareKey(&pdo, hardware, u"");
  ASSERT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key),
            STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"PortName");
  auto com9 = SzData(u"COM9");
  // The size is in bytes and includes the terminator, 10 for "COM9". The handle was opened with
  // read rights only, yet the write must succeed.
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, com9.data(), static_cast<ULONG>(com9.size())),
            STATUS_SUCCESS);
  ZwClose(key);
  // Reading by the full hardware path shows that the handle led to the registered key and not to
  // some other one.
  auto stored = emu::registry::ReadValue(hardware, u"PortName");
  ASSERT_TRUE(stored);
  EXPECT_EQ(emu::registry::TextOf(stored->data), u"COM9");

  // The device is registered at this point, so a driver key that cannot be found gets a different
  // status from an unknown device.
  EXPECT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
            STATUS_OBJECT_NAME_NOT_FOUND);
  emu::ForgetDeviceHardwareKey(&pdo);
  EXPECT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
            STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
