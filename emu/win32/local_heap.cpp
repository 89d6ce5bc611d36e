// The local heap: fixed blocks from the C heap, each one recorded so leaks,
// double frees and foreign pointers are seen.
#include "emu/win32/local_heap.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "emu/kernel/verifier.h"

namespace {

// Backs LocalAlloc, LocalFree and LocalSize with the C heap and records live blocks in one
// process-wide table. LocalAlloc enters a block with its requested size, LocalSize reads that
// entry, and LocalFree releases only pointers it finds there, reporting others to the verifier.
// The functions in emu::win32 read the same counters, plan a failing allocation or empty the
// table. One mutex guards all of this state.
struct LocalHeap {
  std::mutex lock;
  std::unordered_map<void*, size_t> blocks;
  size_t bytes = 0;
  uint64_t calls = 0;
  // Compared with calls, so it is an absolute call number, not a countdown.
  uint64_t failAt = 0;  // call number that fails, 0: none
};

LocalHeap& Heap() {
  static LocalHeap heap;
  return heap;
}

std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

}  // namespace

EXTERN_C HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  LocalHeap& heap = Heap();
  std::lock_guard guard(heap.lock);
  // Counted before the failure test, so a call that fails counts too; a call refused for its flags
  // does not.
  ++heap.calls;
  if (heap.failAt != 0 && heap.calls == heap.failAt) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A zero-byte block is still a distinct block.
  void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1)
                                         : std::malloc(uBytes ? uBytes : 1);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Records the requested size, not the allocated one: a zero-byte request takes one byte from the
  // C heap but LocalSize reports 0.
  heap.blocks.emplace(block, uBytes);
  heap.bytes += uBytes;
  return block;
}

EXTERN_C HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  LocalHeap& heap = Heap();
  {
    std::lock_guard guard(heap.lock);
    auto it = heap.blocks.find(hMem);
    if (it != heap.blocks.end()) {
      heap.bytes -= it->second;
      heap.blocks.erase(it);
      std::free(hMem);
      return nullptr;
    }
  }
  // Reached with the lock released. The mutex is not recursive, so reporting under it would
  // deadlock if the report asked for the heap's counts.
  SetLastError(ERROR_INVALID_HANDLE);
  emu::VerifierViolation("local-free-invalid",
                         "LocalFree of " + PointerText(hMem) + ", which is no live local block");
  return hMem;
}

EXTERN_C SIZE_T WINAPI LocalSize(HLOCAL hMem) {
  LocalHeap& heap = Heap();
  std::lock_guard guard(heap.lock);
  auto it = heap.blocks.find(hMem);
  if (it == heap.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second;
}

namespace emu::win32 {

size_t LocalBlocksInUse() {
  std::lock_guard guard(Heap().lock);
  return Heap().blocks.size();
}

size_t LocalBytesInUse() {
  std::lock_guard guard(Heap().lock);
  return Heap().bytes;
}

uint64_t LocalAllocCalls() {
  std::lock_guard guard(Heap().lock);
  return Heap().calls;
}

void FailLocalAllocAt(uint64_t nth) {
  std::lock_guard guard(Heap().lock);
  // Turns the relative number into an absolute one: after 5 calls, nth = 2 gives 7, so the next
  // call succeeds and the one after fails. Later calls succeed again, since the counter has moved
  // past 7.
  Heap().failAt = nth == 0 ? 0 : Heap().calls + nth;
}

void ResetLocalHeap() {
  LocalHeap& heap = Heap();
  std::lock_guard guard(heap.lock);
  // Pointers still held by callers dangle after this; passing one to LocalFree is then reported as
  // no live block.
  for (auto& [block, size] : heap.blocks) std::free(block);
  heap.blocks.clear();
  heap.bytes = 0;
  heap.calls = 0;
  heap.failAt = 0;
}

}  // namespace emu::win32
