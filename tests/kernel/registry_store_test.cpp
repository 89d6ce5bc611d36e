// The machine-wide registry as both the kernel and user mode see it.
#include <gtest/gtest.h>

#include <thread>

#include "emu/kernel/registry_store.h"
#include "kernel_test.h"

namespace {

using namespace emu;
using namespace emu::registry;

// A view cannot be joined to a suffix with +, so the tests wrap it in std::u16string first.
constexpr std::u16string_view kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

// Adds nothing to the common kernel fixture; it gives these tests their suite name.
class RegistryStoreTest : public emu_test::KernelTest {};

TEST_F(RegistryStoreTest, NamesMatchWhateverTheCaseAndKeepTheirOwn) {
  RegKey services;
  // An empty parent key means that the path is absolute; with an open key as parent, as in the
  // next call, the name is relative to it.
  ASSERT_EQ(OpenKey({}, u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services", &services),
            RegStatus::Ok);
  RegKey key;
  bool created = false;
  ASSERT_EQ(CreateKey(services, u"UsbTivOrv", {}, &key, &created), RegStatus::Ok);
  EXPECT_TRUE(created);
  ASSERT_EQ(SetValue(key, u"RxFIFO", reg_type::kDword, DwordData(8)), RegStatus::Ok);
  // A second write under another case replaces the value and keeps the first spelling.
  ASSERT_EQ(SetValue(key, u"RXFIFO", reg_type::kDword, DwordData(14)), RegStatus::Ok);

  RegKey again;
  // The created flag is still true from the first call, so the check below also proves that
  // CreateKey writes it when it merely opens an existing key.
  ASSERT_EQ(CreateKey(services, u"USBTIVORV", {}, &again, &created), RegStatus::Ok);
  EXPECT_FALSE(created);
  // Two handles compare equal when they refer to the same key.
  EXPECT_EQ(again, key);
  RegValue v;
  ASSERT_EQ(QueryValue(again, u"rxfifo", &v), RegStatus::Ok);
  EXPECT_EQ(v.name, u"RxFIFO");
  EXPECT_EQ(DwordOf(v.data), 14u);
  RegKeyInfo info;
  ASSERT_EQ(QueryKeyInfo(again, &info), RegStatus::Ok);
  // The path is put together from the stored names, not from the spelling used to open the key.
  EXPECT_EQ(info.path, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\UsbTivOrv");
  EXPECT_EQ(info.valueCount, 1u);
}

TEST_F(RegistryStoreTest, CreateNeedsTheParentUnlessAskedToMakeIt) {
  RegKey key;
  // B cannot be made because A does not exist yet, and by default only the last component is
  // created.
  EXPECT_EQ(CreateKey({}, std::u16string(kServices) + u"\\A\\B", {}, &key), RegStatus::PathNotFound);
  RegCreateOptions deep;
  deep.createIntermediate = true;
  EXPECT_EQ(CreateKey({}, std::u16string(kServices) + u"\\A\\B", deep, &key), RegStatus::Ok);
  // Only B was asked for by name, so finding A shows that the missing parent was made as well.
  EXPECT_TRUE(KeyExists(std::u16string(kServices) + u"\\a"));
  // The three faults are a missing leading backslash, an empty component and a trailing backslash.
  // They count as malformed names, whereas a well-formed path under an unknown root is simply not
  // found.
  for (std::u16string_view bad : {u"Registry\\Machine", u"\\Registry\\\\Machine", u"\\Registry\\Machine\\"}) {
    EXPECT_EQ(OpenKey({}, bad, &key), RegStatus::InvalidName) << Utf8(bad);
  }
  EXPECT_EQ(OpenKey({}, u"\\Elsewhere\\Machine", &key), RegStatus::NotFound);
}

TEST_F(RegistryStoreTest, DeletedKeyAnswersKeyDeletedEvenWhenRecreated) {
  RegKey services, key;
  ASSERT_EQ(OpenKey({}, kServices, &services), RegStatus::Ok);
  ASSERT_EQ(CreateKey(services, u"Gone", {}, &key), RegStatus::Ok);
  RegKey child;
  ASSERT_EQ(CreateKey(key, u"Child", {}, &child), RegStatus::Ok);
  // A key with children is refused, so a caller must delete from the leaves upwards, as the next
  // two calls do.
  EXPECT_EQ(DeleteKey(key), RegStatus::HasSubkeys);
  ASSERT_EQ(DeleteKey(child), RegStatus::Ok);
  ASSERT_EQ(DeleteKey(key), RegStatus::Ok);
  RegKey fresh;
  ASSERT_EQ(CreateKey(services, u"Gone", {}, &fresh), RegStatus::Ok);
  // The new key shares the path but not the identity. The old handle stays tied to the deleted
  // key, so writing through it fails instead of changing the new one.
  EXPECT_NE(fresh, key);
  RegValue v;
  EXPECT_EQ(SetValue(key, u"x", reg_type::kDword, DwordData(1)), RegStatus::KeyDeleted);
  EXPECT_EQ(QueryValue(key, u"x", &v), RegStatus::KeyDeleted);
  RegKey root;
  ASSERT_EQ(OpenKey({}, u"\\Registry\\Machine", &root), RegStatus::Ok);
  // The roots of the tree belong to the registry itself and cannot be deleted.
  EXPECT_EQ(DeleteKey(root), RegStatus::AccessDenied);
}

TEST_F(RegistryStoreTest, VolatileKeysStayOutOfTheSnapshotAndRefuseLastingChildren) {
  RegKey services, vol, child;
  ASSERT_EQ(OpenKey({}, kServices, &services), RegStatus::Ok);
  RegCreateOptions v;
  v.isVolatile = true;
  ASSERT_EQ(CreateKey(services, u"Scratch", v, &vol), RegStatus::Ok);
  // A lasting child would lose its parent when the volatile key vanished, so the request has to
  // ask for a volatile child too.
  EXPECT_EQ(CreateKey(vol, u"Lasting", {}, &child), RegStatus::ChildMustBeVolatile);
  ASSERT_EQ(CreateKey(vol, u"Passing", v, &child), RegStatus::Ok);
  // Inside the hardware hive every key is volatile without being asked.
  RegKey map;
  ASSERT_EQ(CreateKey({}, u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", {}, &map),
            RegStatus::Ok);
  RegKeyInfo info;
  ASSERT_EQ(QueryKeyInfo(map, &info), RegStatus::Ok);
  EXPECT_TRUE(info.isVolatile);

  auto saved = Snapshot(u"\\Registry\\Machine", false);
  // The search is case-sensitive and relies on the snapshot giving the stored spelling of the
  // names.
  for (const auto& k : saved) {
    EXPECT_EQ(k.path.find(u"Scratch"), std::u16string::npos);
    EXPECT_EQ(k.path.find(u"HARDWARE"), std::u16string::npos);
  }
  // With volatile keys included there must be more entries; otherwise the loop above could pass
  // because such keys were never listed at all.
  EXPECT_GT(Snapshot(u"\\Registry\\Machine", true).size(), saved.size());
}

TEST_F(RegistryStoreTest, SubkeysEnumerateInNameOrderValuesInCreationOrder) {
  RegKey services, key, sub;
  ASSERT_EQ(OpenKey({}, kServices, &services), RegStatus::Ok);
  ASSERT_EQ(CreateKey(services, u"Order", {}, &key), RegStatus::Ok);
  // Created as beta, Alpha, gamma and expected back as Alpha, beta, gamma, while the values z, a,
  // m must keep the order in which they were set.
  for (auto name : {u"beta", u"Alpha", u"gamma"}) ASSERT_EQ(CreateKey(key, name, {}, &sub), RegStatus::Ok);
  for (auto name : {u"z", u"a", u"m"}) ASSERT_EQ(SetValue(key, name, reg_type::kNone, {}), RegStatus::Ok);
  std::u16string name;
  std::vector<std::u16string> keys, values;
  // The loop stops at any status other than Ok, so the last check asks separately that index 3,
  // one past the final subkey, gives NoMoreEntries.
  for (size_t i = 0; EnumerateSubkey(key, i, &name) == RegStatus::Ok; ++i) keys.push_back(name);
  RegValue v;
  for (size_t i = 0; EnumerateValue(key, i, &v) == RegStatus::Ok; ++i) values.push_back(v.name);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
  EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));
  EXPECT_EQ(EnumerateSubkey(key, 3, &name), RegStatus::NoMoreEntries);
}

TEST_F(RegistryStoreTest, UserRootsMapToKernelPathsBothWays) {
  struct Case {
    // The user path is what goes in and the kernel path what must come out; the rest of the path
    // keeps the caller's spelling, as "System" in the first row shows.
    std::u16string_view user, kernel;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE\\System\\X", u"\\Registry\\Machine\\System\\X"},
      {u"hklm", u"\\Registry\\Machine"},
      {u"HKEY_USERS\\.DEFAULT", u"\\Registry\\User\\.DEFAULT"},
      {u"HKCU\\Software", u"\\Registry\\User\\.DEFAULT\\Software"},
      {u"HKEY_CLASSES_ROOT\\.txt", u"\\Registry\\Machine\\Software\\Classes\\.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KernelPathFromUserPath(c.user), std::u16string(c.kernel)) << Utf8(c.user);
  }
  // A root name has to match as a whole component, not merely as a prefix.
  EXPECT_EQ(KernelPathFromUserPath(u"HKEY_LOCAL_MACHINEX\\a"), std::nullopt);
  // The current user and HKEY_USERS\\.DEFAULT share one kernel path, so the way back must choose
  // one of them. A path that started as HKEY_USERS\\.DEFAULT therefore returns as
  // HKEY_CURRENT_USER.
  EXPECT_EQ(UserPathFromKernelPath(u"\\Registry\\User\\.DEFAULT\\Software"),
            u"HKEY_CURRENT_USER\\Software");
  EXPECT_EQ(UserPathFromKernelPath(u"\\Registry\\Machine\\System"), u"HKEY_LOCAL_MACHINE\\System");
  EXPECT_EQ(KernelPathOfPredefinedKey(0x80000002u), u"\\Registry\\Machine");
  // The platform's handle values are sign-extended on 64-bit.
  EXPECT_EQ(KernelPathOfPredefinedKey(static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u)))),
            u"\\Registry\\Machine");
}

TEST_F(RegistryStoreTest, TextDataCarriesItsTerminator) {
  EXPECT_EQ(SzData(u"COM3"), (std::vector<uint8_t>{'C', 0, 'O', 0, 'M', 0, '3', 0, 0, 0}));
  std::vector<std::u16string> list{u"a", u"bc"};
  auto multi = MultiSzData(list);
  // "a" and "bc" take 2 and 3 characters with their terminators, and one more zero closes the
  // list: 6 characters, 12 bytes.
  EXPECT_EQ(multi.size(), 12u);
  EXPECT_EQ(MultiSzOf(multi), list);
  EXPECT_EQ(TextOf(SzData(u"5.1")), u"5.1");
  // The last character needs four bytes in UTF-8 and a surrogate pair in UTF-16, so the round trip
  // covers both halves of the pair.
  EXPECT_EQ(Utf8(Utf16("d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80")), "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80");
  // Three bytes are too few for a DWORD, and the answer is nothing rather than a padded number.
  EXPECT_EQ(DwordOf(std::vector<uint8_t>{1, 2, 3}), std::nullopt);
}

TEST_F(RegistryStoreTest, BootStartsFromTheInitialTree) {
  ASSERT_EQ(WriteValue(std::u16string(kServices) + u"\\Left", u"v", reg_type::kDword, DwordData(1)),
            RegStatus::Ok);
  ShutdownNow();
  // A named object, so this second session lasts until the end of the test and covers the reads
  // below.
  emu::KernelSession again;
  EXPECT_FALSE(KeyExists(std::u16string(kServices) + u"\\Left"));
  auto version = ReadValue(u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
                           u"CurrentVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ(TextOf(version->data), u"5.1");
  EXPECT_TRUE(KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter"));
}

// The kernel and user mode reach the one registry from many threads at once.
TEST_F(RegistryStoreTest, ConcurrentWritersAndReadersSeeWholeValues) {
  // The key does not exist yet: all four threads race to create it with their first write.
  const std::u16string key = std::u16string(kServices) + u"\\Shared";
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    // The counter is captured by value because the loop goes on changing it. The key is captured
    // by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&key, t] {
      for (uint32_t i = 0; i < 200; ++i) {
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + t));
        EXPECT_EQ(WriteValue(key, name, reg_type::kDword, DwordData(i)), RegStatus::Ok);
        auto back = ReadValue(key, name);
        // A failed ASSERT returns from the lambda, so it ends this one thread and not the test.
        ASSERT_TRUE(back);
        EXPECT_EQ(DwordOf(back->data), i);  // each thread owns its value
        // The result is not used; walking the whole tree here sets a long read against the writes
        // of the other threads.
        Snapshot(u"\\Registry\\Machine", true);
      }
    });
  }
  for (auto& t : threads) t.join();
  RegKey shared;
  ASSERT_EQ(OpenKey({}, key, &shared), RegStatus::Ok);
  RegKeyInfo info;
  ASSERT_EQ(QueryKeyInfo(shared, &info), RegStatus::Ok);
  // One value for each thread, v0 to v3; a lost write or a key created twice would give fewer.
  EXPECT_EQ(info.valueCount, 4u);
}

}  // namespace
