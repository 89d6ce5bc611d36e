// The table-driven registry query and the one-call Rtl registry routines, as the
// driver uses them on its service key, the device map and the system keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/platform/nt_object.h"
#include "driver/platform/nt_registry.h"
#include "driver/platform/nt_rtl.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/registry_store.h"
#include "kernel_test.h"

namespace {

using namespace emu::registry;
namespace rt = emu::reg_type;

// Written with "System" where other tests have "SYSTEM"; key names match in either case. Being a
// std::u16string, it can hand its null-terminated c_str() straight to the Rtl calls.
const std::u16string kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbTivOrv";
// A default that no test stores in the registry, so finding it in a destination proves that the
// default was used.
constexpr ULONG kMarker = 1234567;

class RegistryRtlTest : public emu_test::KernelTest {
 protected:
  // Makes the key along with the value when it is missing. A failed ASSERT_EQ returns from this
  // helper only, so the calling test would carry on.
  void Put(std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data,
           const std::u16string& key = kService) {
    ASSERT_EQ(WriteValue(key, name, type, data), emu::RegStatus::Ok);
  }
  // Builds a row that has no callback: with the DIRECT flag the query copies the value to the
  // destination itself. Leaving defaultType at REG_NONE means that there is no default, so an
  // absent value leaves the destination as it was. The cast is needed because the structure takes
  // a non-const name.
  static RTL_QUERY_REGISTRY_TABLE Direct(const WCHAR* name, PVOID destination, ULONG flags = 0,
                                         ULONG defaultType = REG_NONE, PVOID defaultData = nullptr,
                                         ULONG defaultLength = 0) {
    return {nullptr, RTL_QUERY_REGISTRY_DIRECT | flags, const_cast<PWSTR>(name), destination,
            defaultType, defaultData, defaultLength};
  }
};

TEST_F(RegistryRtlTest, DirectDwordsTakeStoredValuesOrTheirDefaults) {
  Put(u"RxFIFO", rt::kDword, DwordData(4));
  Put(u"BreakOnEntry", rt::kDword, DwordData(1));
  // The debug variable starts at 77 so that the expected 0 must have been written by the default
  // rather than left from the start.
  ULONG rx = 0, tx = 0, brk = 0, debug = 77;
  ULONG marker = kMarker, zero = 0;
  // The zeroed last row ends the table. Direct rows have a null routine as well, so it is their
  // name that keeps them from being taken for the end.
  RTL_QUERY_REGISTRY_TABLE table[] = {
      Direct(u"BreakOnEntry", &brk, 0, REG_DWORD, &zero, 4),
      Direct(u"DebugLevel", &debug, 0, REG_DWORD, &zero, 4),
      Direct(u"RxFIFO", &rx, 0, REG_DWORD, &marker, 4),
      Direct(u"TxFIFO", &tx, 0, REG_DWORD, &marker, 4),
      {},
  };
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kService.c_str(), table,
                                   nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(brk, 1u);
  EXPECT_EQ(debug, 0u);
  EXPECT_EQ(rx, 4u);
  EXPECT_EQ(tx, kMarker);

  // The same key through the services-relative form, after a write-back.
  ULONG fourteen = 14;
  // The services form takes the path below CurrentControlSet\\Services, so the bare key name
  // reaches the same key as the absolute path above. The last argument is the data size in bytes.
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"UsbTivOrv", u"TxFIFO", REG_DWORD, &fourteen, 4),
            STATUS_SUCCESS);
  // Cleared so that the old marker cannot linger; a lookup that missed the stored value would give
  // the marker instead of 14.
  tx = 0;
  RTL_QUERY_REGISTRY_TABLE again[] = {Direct(u"TxFIFO", &tx, 0, REG_DWORD, &marker, 4), {}};
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"UsbTivOrv", again, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(tx, 14u);
}

TEST_F(RegistryRtlTest, MissingKeyOrRequiredValueFailsTheQuery) {
  ULONG value = 5, other = 5;
  // Only RxFIFO is required. It stands first, so its absence has to end the query before TxFIFO is
  // read.
  RTL_QUERY_REGISTRY_TABLE table[] = {Direct(u"RxFIFO", &value, RTL_QUERY_REGISTRY_REQUIRED),
                                      Direct(u"TxFIFO", &other), {}};
  // No service key at all: optional or not, there is nothing to read.
  for (ULONG relative : {ULONG(RTL_REGISTRY_ABSOLUTE), ULONG(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL)}) {
    EXPECT_EQ(RtlQueryRegistryValues(relative, kService.c_str(), table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // This also creates the service key, so the next "not found" comes from the missing RxFIFO and
  // not from a missing key.
  Put(u"TxFIFO", rt::kDword, DwordData(16));
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService.c_str(), table, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(other, 5u);  // the query stopped at the required value
  // RTL_REGISTRY_MAXIMUM is the bound just past the valid relative forms, so it is refused as a
  // parameter whatever the path says.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_MAXIMUM, u"x", table, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryRtlTest, DirectTextFillsOrAllocatesTheCountedString) {
  const std::u16string serialComm = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
  // Backslashes separate components in a key path, but in a value name they are ordinary
  // characters.
  Put(u"\\Device\\TIV_USB0", rt::kSz, SzData(u"COM7"), serialComm);

  WCHAR storage[127];
  // Sizes in a UNICODE_STRING are bytes: 127 characters give a MaximumLength of 254. The text must
  // land in this storage, which the later check on given.Buffer confirms.
  UNICODE_STRING given{0, sizeof storage, storage};
  // A null Buffer asks the query to allocate one, which the caller then owns and must release with
  // RtlFreeUnicodeString.
  UNICODE_STRING allocated{0, 0, nullptr};
  RTL_QUERY_REGISTRY_TABLE table[] = {
      Direct(u"\\Device\\TIV_USB0", &given, RTL_QUERY_REGISTRY_REQUIRED),
      Direct(u"\\Device\\TIV_USB0", &allocated, RTL_QUERY_REGISTRY_REQUIRED),
      {},
  };
  // Counting the blocks under this tag before and after shows that exactly one of the two rows
  // allocated and that freeing the string gave its block back.
  const size_t blocksBefore = emu::PoolBlocksInUse(emu::PoolTag("Strg"));
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, serialComm.c_str(), table, nullptr, nullptr),
            STATUS_SUCCESS);
  UNICODE_STRING com7;
  RtlInitUnicodeString(&com7, u"COM7");
  EXPECT_TRUE(RtlEqualUnicodeString(&given, &com7, FALSE));
  EXPECT_EQ(given.Buffer, storage);
  EXPECT_TRUE(RtlEqualUnicodeString(&allocated, &com7, FALSE));
  // Four characters and a terminator at two bytes each make 10.
  EXPECT_EQ(allocated.MaximumLength, 10u);
  EXPECT_EQ(emu::PoolBlocksInUse(emu::PoolTag("Strg")), blocksBefore + 1);
  RtlFreeUnicodeString(&allocated);
  EXPECT_EQ(emu::PoolBlocksInUse(emu::PoolTag("Strg")), blocksBefore);

  // Eight bytes would hold the letters of COM7 but not its terminator, so the 10-byte text is
  // refused.
  WCHAR tiny[4];
  UNICODE_STRING small{0, sizeof tiny, tiny};
  RTL_QUERY_REGISTRY_TABLE tooSmall[] = {Direct(u"\\Device\\TIV_USB0", &small), {}};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", tooSmall, nullptr, nullptr),
            STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryRtlTest, DirectBinaryHonoursTheSizeHeader) {
  const std::vector<uint8_t> bitmap{0x3F, 0x00, 0x80, 0x01, 0x02};
  Put(u"ComDB", rt::kBinary, bitmap);
  struct Case {
    // Goes into the first four bytes of the destination and tells the query how much room there
    // is. A negative number gives the room for bare data: -5 just fits the five bytes and -4 does
    // not. A positive number covers a length and a type of four bytes each before the data: 8 + 5
    // = 13 fits and 12 is one short.
    LONG header;
    NTSTATUS status;
    bool withLengthAndType;
  } cases[] = {
      {-5, STATUS_SUCCESS, false},
      {-4, STATUS_BUFFER_TOO_SMALL, false},
      {13, STATUS_SUCCESS, true},
      {12, STATUS_BUFFER_TOO_SMALL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    UCHAR buffer[32];
    // The 0xEE filling lets the last check see that the byte right after the data was left alone.
    std::memset(buffer, 0xEE, sizeof buffer);
    // The query overwrites the header with its result, so a fresh buffer is prepared for each
    // case.
    std::memcpy(buffer, &c.header, sizeof c.header);
    RTL_QUERY_REGISTRY_TABLE table[] = {Direct(u"ComDB", buffer), {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService.c_str(), table, nullptr, nullptr),
              c.status);
    if (c.status != STATUS_SUCCESS) continue;
    const UCHAR* data = buffer;
    if (c.withLengthAndType) {
      ULONG lengthAndType[2];
      // Copied out because a byte array need not be aligned for ULONG.
      std::memcpy(lengthAndType, buffer, 8);
      EXPECT_EQ(lengthAndType[0], 5u);
      EXPECT_EQ(lengthAndType[1], static_cast<ULONG>(REG_BINARY));
      data += 8;
    }
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), bitmap);
    EXPECT_EQ(data[5], 0xEE);
  }
}

TEST_F(RegistryRtlTest, ValueOfTheWrongKindNeverLandsInADeclaredDestination) {
  // With its terminator this text takes 60 bytes, while the destination has room for four. The
  // default type of the row declares what the destination can hold, so the query must compare
  // types before it copies.
  Put(u"RxFIFO", rt::kSz, SzData(u"a text where a number belongs"));
  ULONG rx = 3, marker = kMarker;
  RTL_QUERY_REGISTRY_TABLE table[] = {Direct(u"RxFIFO", &rx, 0, REG_DWORD, &marker, 4), {}};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService.c_str(), table, nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  // The marker must not appear either: a default stands in for a missing value, not for one of the
  // wrong type.
  EXPECT_EQ(rx, 3u);
}

// Filled by Collect through the query's context pointer. The answer is set before the query and
// returned from each call, so a test can make the routine fail.
struct Seen {
  std::vector<std::u16string> names;
  std::vector<ULONG> types;
  std::vector<std::u16string> texts;
  ULONG calls = 0;
  NTSTATUS answer = STATUS_SUCCESS;
};

// The signature is the one the query table requires. Context is the pointer passed to
// RtlQueryRegistryValues; the unnamed last parameter is the row's own context, which is null in
// these tables.
NTSTATUS NTAPI Collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->names.push_back(name ? std::u16string(name) : u"<none>");
  seen->types.push_back(type);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    auto* text = static_cast<const WCHAR*>(data);
    // Length is in bytes and includes the terminator: "one" arrives as 8 bytes, so index 3 must be
    // zero. The next line relies on it, since it reads up to the first zero.
    EXPECT_EQ(text[length / 2 - 1], 0) << "text handed over without its terminator";
    seen->texts.emplace_back(text);
  }
  return seen->answer;
}

TEST_F(RegistryRtlTest, RoutinesSeeExpandedTextAndEachStringOfAList) {
  std::vector<std::u16string> list{u"one", u"two"};
  // %Unknown% has no value to put in its place and is expected to stay in the text as written.
  Put(u"Path", rt::kExpandSz, SzData(u"%SystemRoot%\\system32\\%Unknown%"));
  Put(u"List", rt::kMultiSz, MultiSzData(list));
  Put(u"Raw", rt::kExpandSz, SzData(u"%SystemRoot%"));

  Seen seen;
  // The "Missing" row gives a text default with length 0, so the query has to measure the text
  // itself; Collect checks that the terminator comes with it. "AlsoMissing" has no default, so
  // Collect is not called for it and it adds nothing to the lists.
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {Collect, 0, const_cast<PWSTR>(u"Path"), nullptr, REG_NONE, nullptr, 0},
      {Collect, 0, const_cast<PWSTR>(u"List"), nullptr, REG_NONE, nullptr, 0},
      {Collect, RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(u"Raw"), nullptr, REG_NONE, nullptr, 0},
      {Collect, 0, const_cast<PWSTR>(u"Missing"), nullptr, REG_SZ, const_cast<PWSTR>(u"fallback"), 0},
      {Collect, 0, const_cast<PWSTR>(u"AlsoMissing"), nullptr, REG_NONE, nullptr, 0},
      {},
  };
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"UsbTivOrv", table, &seen, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(seen.texts, (std::vector<std::u16string>{u"C:\\WINDOWS\\system32\\%Unknown%", u"one", u"two",
                                                      u"%SystemRoot%", u"fallback"}));
  // Once expanded, Path is reported as REG_SZ. Raw, exempted by NOEXPAND, keeps REG_EXPAND_SZ, and
  // the two strings of List arrive in separate calls as REG_SZ.
  EXPECT_EQ(seen.types, (std::vector<ULONG>{REG_SZ, REG_SZ, REG_SZ, REG_EXPAND_SZ, REG_SZ}));

  // A failing routine ends the query with its status.
  Seen failing;
  failing.answer = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"UsbTivOrv", table, &failing, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  // The same table made five calls when the routine succeeded, so a single one shows that the
  // query stopped at Path.
  EXPECT_EQ(failing.calls, 1u);
}

TEST_F(RegistryRtlTest, SubkeyEntriesMoveTheFocusUntilTopkey) {
  Put(u"Top", rt::kDword, DwordData(1));
  Put(u"Inner", rt::kDword, DwordData(2), kService + u"\\Parameters");
  Put(u"Second", rt::kDword, DwordData(3), kService + u"\\Parameters");
  // The 9 in ghost has to survive, since its row stands behind a subkey that does not exist.
  ULONG top = 0, inner = 0, back = 0, ghost = 9;
  Seen all;
  // A SUBKEY row moves the following rows into that key, and TOPKEY returns to the starting one
  // and stays there, so "back" is read from the top without the flag. The absent subkey is no
  // error: the rows after it are passed over until TOPKEY. The row with a routine but no name
  // reports all the values of the current key and does not end the table.
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Parameters"), nullptr, REG_NONE, nullptr, 0},
      Direct(u"Inner", &inner),
      {Collect, 0, nullptr, nullptr, REG_NONE, nullptr, 0},  // every value of Parameters
      {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Absent"), nullptr, REG_NONE, nullptr, 0},
      Direct(u"Inner", &ghost),
      Direct(u"Top", &top, RTL_QUERY_REGISTRY_TOPKEY),
      Direct(u"Top", &back),
      {},
  };
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService.c_str(), table, &all, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(inner, 2u);
  // Inner is reported again although a direct row has already read it.
  EXPECT_EQ(all.names, (std::vector<std::u16string>{u"Inner", u"Second"}));
  EXPECT_EQ(ghost, 9u);
  EXPECT_EQ(top, 1u);
  EXPECT_EQ(back, 1u);
}

TEST_F(RegistryRtlTest, WriteDeleteCheckAndCreateByRelativeForm) {
  // The device map's SERIALCOMM key is made by the first write into it.
  auto com3 = SzData(u"COM3");
  // The size comes from the vector and so counts the terminator: 10 bytes for COM3.
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\TIV_USB3", REG_SZ,
                                  com3.data(), static_cast<ULONG>(com3.size())),
            STATUS_SUCCESS);
  // A second value in the same key lets the test see that the deletion below takes only the one it
  // names.
  auto other = SzData(u"COM1");
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\Serial0", REG_SZ,
                                  other.data(), static_cast<ULONG>(other.size())),
            STATUS_SUCCESS);
  const std::u16string map = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
  ASSERT_TRUE(ReadValue(map, u"\\Device\\TIV_USB3"));

  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\TIV_USB3"),
            STATUS_SUCCESS);
  // Deleting twice is reported, not ignored.
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\TIV_USB3"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(ReadValue(map, u"\\Device\\Serial0"));

  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"COM Name Arbiter")),
            STATUS_SUCCESS);
  // The check only looks and must not create the key; creating it is left to RtlCreateRegistryKey
  // below.
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"UsbTivOrv")),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"UsbTivOrv")), STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"UsbTivOrv")), STATUS_SUCCESS);

  // The handle form reads through the caller's own key and leaves it open.
  HANDLE key = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion");
  OBJECT_ATTRIBUTES attributes;
  // The attributes keep a pointer to the name, so both must stay alive until ZwOpenKey has
  // returned.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
  // Sixteen bytes are ample for "5.1", which takes 8 with its terminator.
  WCHAR text[8];
  UNICODE_STRING version{0, sizeof text, text};
  RTL_QUERY_REGISTRY_TABLE table[] = {Direct(u"CurrentVersion", &version, RTL_QUERY_REGISTRY_REQUIRED), {}};
  // With RTL_REGISTRY_HANDLE the path argument carries an open key handle instead of text, hence
  // the cast.
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
            STATUS_SUCCESS);
  // Length counts bytes without the terminator, so half of it is the number of characters.
  EXPECT_EQ(std::u16string(version.Buffer, version.Length / 2), u"5.1");
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

}  // namespace
