// Executive pool over the process heap, with accounting by tag, the size of
// each pool (a request for more than is left fails as on the platform, never
// falling back on host memory), and the pool checks of the verifier: paged
// allocation at DISPATCH_LEVEL, double free, foreign pointers, wrong tag on
// free, and blocks left at shutdown.
#include "emu/kernel/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "driver/platform/nt_pool.h"
#include "driver/platform/nt_sync.h"
#include "emu/kernel/dispatcher.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

struct Block {
  size_t size;
  uint32_t tag;
  POOL_TYPE type;
  bool quota;
};

// Fresh pool is not zeroed on the platform; a pattern makes reliance on that show.
constexpr unsigned char kFreshFill = 0xA5;
constexpr size_t kFreedMemory = 4096;

struct PoolState {
  std::mutex mutex;
  std::unordered_map<void*, Block> live;
  // Bytes in use and sizes of the non-paged [0] and paged [1] pool. Limits
  // are set at boot and by SetPoolLimits; all under mutex.
  size_t used[2] = {0, 0};
  size_t limit[2] = {kDefaultNonPagedPoolBytes, kDefaultPagedPoolBytes};
  // Recently freed addresses, to tell a double free from a foreign pointer.
  std::unordered_set<void*> freed;
  std::deque<void*> freedOrder;
};

PoolState& State() {
  static PoolState* state = new PoolState;  // lives for the process
  return *state;
}

bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

std::string Where(size_t size, uint32_t tag) {
  char text[64];
  std::snprintf(text, sizeof text, "%zu bytes, tag '%s'", size, PoolTagText(tag).c_str());
  return text;
}

void* Allocate(POOL_TYPE type, size_t size, uint32_t tag, bool quota) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) {
    VerifierViolation("pool-above-dispatch", "allocation at IRQL " + std::to_string(irql) +
                                                 " (" + Where(size, tag) + ")");
  } else if (IsPaged(type) && irql >= DISPATCH_LEVEL) {
    VerifierViolation("paged-pool-at-dispatch",
                      "paged pool allocated at DISPATCH_LEVEL (" + Where(size, tag) + ")");
  }
  if (ShouldInjectFault(FaultSite::Pool, tag, size)) return nullptr;
  PoolState& state = State();
  const int pool = IsPaged(type) ? 1 : 0;
  {
    // The room is taken before the block exists, so two requests cannot both
    // have the last of it.
    std::lock_guard lock(state.mutex);
    if (size > state.limit[pool] - std::min(state.used[pool], state.limit[pool])) return nullptr;
    state.used[pool] += size;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    std::lock_guard lock(state.mutex);
    state.used[pool] -= size;
    return nullptr;
  }
  std::memset(block, kFreshFill, size == 0 ? 1 : size);
  std::lock_guard lock(state.mutex);
  state.live[block] = Block{size, tag, type, quota};
  state.freed.erase(block);  // live again; its old place in freedOrder is harmless
  return block;
}

void Free(void* pointer, const uint32_t* expectedTag) {
  if (pointer == nullptr) {
    VerifierViolation("pool-free-null", "ExFreePool of a null pointer");
    return;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    VerifierViolation("pool-above-dispatch", "free at IRQL " + std::to_string(KeGetCurrentIrql()));
  }
  PoolState& state = State();
  Block block{};
  bool found = false;
  bool twice = false;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.live.find(pointer);
    if (it != state.live.end()) {
      found = true;
      block = it->second;
      state.used[IsPaged(block.type) ? 1 : 0] -= block.size;
      state.live.erase(it);
      state.freed.insert(pointer);
      state.freedOrder.push_back(pointer);
      if (state.freedOrder.size() > kFreedMemory) {
        state.freed.erase(state.freedOrder.front());
        state.freedOrder.pop_front();
      }
    } else {
      twice = state.freed.count(pointer) != 0;
    }
  }
  if (!found) {
    char text[64];
    std::snprintf(text, sizeof text, "ExFreePool(%p)", pointer);
    VerifierViolation(twice ? "pool-double-free" : "pool-free-foreign",
                      std::string(text) +
                          (twice ? ": block already freed" : ": not a block of the pool"));
    return;
  }
  if (expectedTag && *expectedTag != block.tag) {
    VerifierViolation("pool-free-wrong-tag", "freed with tag '" + PoolTagText(*expectedTag) +
                                                 "', allocated as " + Where(block.size, block.tag));
  }
  ForgetLocksIn(pointer, block.size);
  sched::ForgetDeferredWorkIn(pointer, block.size);
  std::free(pointer);
}

}  // namespace

std::string PoolTagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

size_t PoolBytesInUse(uint32_t tag) {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  size_t bytes = 0;
  for (const auto& [pointer, block] : state.live) {
    if (block.tag == tag) bytes += block.size;
  }
  return bytes;
}

size_t PoolBlocksInUse(uint32_t tag) {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  size_t blocks = 0;
  for (const auto& [pointer, block] : state.live) {
    if (block.tag == tag) ++blocks;
  }
  return blocks;
}

std::map<uint32_t, PoolUsage> PoolUsageByTag() {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  std::map<uint32_t, PoolUsage> usage;
  for (const auto& [pointer, block] : state.live) {
    PoolUsage& u = usage[block.tag];
    u.bytes += block.size;
    u.blocks += 1;
    if (block.quota) u.quotaBytes += block.size;
  }
  return usage;
}

void SetPoolLimits(size_t nonPagedBytes, size_t pagedBytes) {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  state.limit[0] = nonPagedBytes;
  state.limit[1] = pagedBytes;
}

size_t NonPagedPoolBytesInUse() {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  return state.used[0];
}

size_t PagedPoolBytesInUse() {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  return state.used[1];
}

void ResetPool() {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  state.freed.clear();
  state.freedOrder.clear();
  state.limit[0] = kDefaultNonPagedPoolBytes;
  state.limit[1] = kDefaultPagedPoolBytes;
}

void CheckPoolClean() {
  PoolState& state = State();
  std::unordered_map<void*, Block> left;
  {
    std::lock_guard lock(state.mutex);
    left.swap(state.live);
    state.used[0] = state.used[1] = 0;
  }
  std::map<uint32_t, PoolUsage> byTag;
  for (const auto& [pointer, block] : left) {
    byTag[block.tag].bytes += block.size;
    byTag[block.tag].blocks += 1;
    std::free(pointer);
  }
  for (const auto& [tag, usage] : byTag) {
    VerifierViolation("pool-leaked", std::to_string(usage.blocks) + " block(s), " +
                                         std::to_string(usage.bytes) + " bytes with tag '" +
                                         PoolTagText(tag) + "' left at shutdown");
  }
}

}  // namespace emu

EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return emu::Allocate(PoolType, NumberOfBytes, Tag, false);
}

EXTERN_C PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return emu::Allocate(PoolType, NumberOfBytes, emu::PoolTag("None"), false);
}

EXTERN_C PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes,
                                                ULONG Tag) {
  int flags = static_cast<int>(PoolType);
  auto base = static_cast<POOL_TYPE>(flags & ~(POOL_QUOTA_FAIL_INSTEAD_OF_RAISE |
                                               POOL_RAISE_IF_ALLOCATION_FAILURE));
  PVOID block = emu::Allocate(base, NumberOfBytes, Tag, true);
  if (block == nullptr && (flags & POOL_QUOTA_FAIL_INSTEAD_OF_RAISE) == 0) {
    // The platform raises an exception here; kernel code built without
    // structured exceptions must ask for the failing form instead.
    emu::VerifierViolation("quota-allocation-would-raise",
                           "ExAllocatePoolWithQuotaTag failed without "
                           "POOL_QUOTA_FAIL_INSTEAD_OF_RAISE: the platform would raise");
  }
  return block;
}

EXTERN_C VOID NTAPI ExFreePool(PVOID P) { emu::Free(P, nullptr); }

EXTERN_C VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { emu::Free(P, &Tag); }
