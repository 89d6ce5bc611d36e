// The COM port database, kept in the "ComDB" value of the COM Name Arbiter key.
// Every claim and release reads, changes and writes the whole bitmap under one
// machine-wide lock, so callers never hand out the same number twice.
#include "emu/win32/msports.h"

#include "emu/kernel/fault_injection.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "emu/win32/registry_api.h"

namespace {

const char kArbiterKey[] = "SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
const char kDatabaseValue[] = "ComDB";
// One bit stands for one number, so the 256 to 4096 numbers take 32 to 512 bytes.
constexpr size_t kMinBytes = COMDB_MIN_PORTS_ARBITRATED / 8;
constexpr size_t kMaxBytes = COMDB_MAX_PORTS_ARBITRATED / 8;

std::mutex databaseLock;  // serialises every read-modify-write of the bitmap
// Guards openDatabases and nextHandle. KeyOf lets go of it before its callers take databaseLock,
// so the two locks are never held together.
std::mutex handleLock;
std::map<uintptr_t, HKEY> openDatabases;
uintptr_t nextHandle = 0x4D430000;  // arbitrary, far from the invalid value

// Gives null for a handle that was not issued or is already closed; callers turn that into
// ERROR_INVALID_PARAMETER.
HKEY KeyOf(HCOMDB handle) {
  std::lock_guard guard(handleLock);
  auto found = openDatabases.find(reinterpret_cast<uintptr_t>(handle));
  return found == openDatabases.end() ? nullptr : found->second;
}

// The bitmap, padded with free numbers to the size the database arbitrates.
LONG ReadBitmap(HKEY key, std::vector<uint8_t>& bitmap) {
  // The buffer starts at the largest size and all zero, so one query is enough. A longer stored
  // value makes the query fail, and that status goes back to the caller.
  bitmap.assign(kMaxBytes, 0);
  DWORD size = static_cast<DWORD>(bitmap.size());
  LONG status = RegQueryValueExA(key, kDatabaseValue, nullptr, nullptr, bitmap.data(), &size);
  if (status == ERROR_FILE_NOT_FOUND) {
    size = 0;  // a database nobody has written yet: every number is free
  } else if (status != ERROR_SUCCESS) {
    return status;
  }
  // A stored value of 10 bytes becomes 32, with bytes 10 to 31 still zero and so free; one of 64
  // bytes stays at 64.
  bitmap.resize(size < kMinBytes ? kMinBytes : size);
  return ERROR_SUCCESS;
}

LONG WriteBitmap(HKEY key, const std::vector<uint8_t>& bitmap) {
  return RegSetValueExA(key, kDatabaseValue, 0, REG_BINARY, bitmap.data(),
                        static_cast<DWORD>(bitmap.size()));
}

}  // namespace

EXTERN_C LONG WINAPI ComDBOpen(PHCOMDB PHComDB) {
  if (PHComDB == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *PHComDB = HCOMDB_INVALID_HANDLE_VALUE;
  if (emu::ShouldInjectFault(emu::FaultSite::PortDatabase)) return ERROR_NOT_ENOUGH_MEMORY;
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kArbiterKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  std::lock_guard guard(handleLock);
  uintptr_t handle = nextHandle;
  nextHandle += 4;
  openDatabases.emplace(handle, key);
  *PHComDB = reinterpret_cast<HCOMDB>(handle);
  return ERROR_SUCCESS;
}

EXTERN_C LONG WINAPI ComDBClose(HCOMDB HComDB) {
  HKEY key = nullptr;
  {
    std::lock_guard guard(handleLock);
    auto found = openDatabases.find(reinterpret_cast<uintptr_t>(HComDB));
    if (found == openDatabases.end()) {
      return ERROR_INVALID_PARAMETER;
    }
    key = found->second;
    // Erasing under the lock lets only one of two closes of the same handle find the key, so
    // RegCloseKey runs once for it.
    openDatabases.erase(found);
  }
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

EXTERN_C LONG WINAPI ComDBClaimNextFreePort(HCOMDB HComDB, LPDWORD ComNumber) {
  HKEY key = KeyOf(HComDB);
  if (key == nullptr || ComNumber == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (emu::ShouldInjectFault(emu::FaultSite::PortDatabase)) return ERROR_NOT_ENOUGH_MEMORY;
  // Held from the read to the write, so that no other claim or release can change the bitmap in
  // between.
  std::lock_guard guard(databaseLock);
  std::vector<uint8_t> bitmap;
  LONG status = ReadBitmap(key, bitmap);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  // Scans from the lowest bit up. With a first byte of 0x07, bits 0 to 2 are taken, bit 3 is free,
  // and the result is 0 * 8 + 3 + 1 = COM4.
  for (size_t byte = 0; byte < bitmap.size(); ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((bitmap[byte] & (1u << bit)) == 0) {
        bitmap[byte] = static_cast<uint8_t>(bitmap[byte] | (1u << bit));
        // The claim is stored before the number is handed out; if the write fails, *ComNumber
        // keeps its old value.
        status = WriteBitmap(key, bitmap);
        if (status != ERROR_SUCCESS) {
          return status;
        }
        *ComNumber = static_cast<DWORD>(byte * 8 + bit + 1);
        return ERROR_SUCCESS;
      }
    }
  }
  // A full bitmap is not enlarged, even when it is shorter than kMaxBytes.
  return ERROR_NO_LOG_SPACE;
}

EXTERN_C LONG WINAPI ComDBReleasePort(HCOMDB HComDB, DWORD ComNumber) {
  HKEY key = KeyOf(HComDB);
  if (key == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (emu::ShouldInjectFault(emu::FaultSite::PortDatabase)) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard guard(databaseLock);
  std::vector<uint8_t> bitmap;
  LONG status = ReadBitmap(key, bitmap);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  // The upper limit depends on the stored size, so this test has to follow the read: 32 bytes
  // allow 1 to 256.
  if (ComNumber == 0 || ComNumber > bitmap.size() * 8) {
    return ERROR_INVALID_PARAMETER;
  }
  // COM10 gives index 9, which is bit 1 of byte 1. Releasing a number that is already free changes
  // no bit and still succeeds if the write does.
  size_t index = ComNumber - 1;
  bitmap[index / 8] = static_cast<uint8_t>(bitmap[index / 8] & ~(1u << (index % 8)));
  return WriteBitmap(key, bitmap);
}
