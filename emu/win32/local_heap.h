// The process's local heap: LocalAlloc and LocalFree (fixed blocks). Every block
// is accounted, so a test sees what a library left allocated; freeing a block
// twice or a pointer that is no block is a verifier report.
#pragma once
#include <cstddef>
#include <cstdint>

#include "emu/win32/win32_base.h"

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Fails with ERROR_NOT_ENOUGH_MEMORY (and returns NULL) when no memory is left;
// flags other than LMEM_FIXED and LMEM_ZEROINIT are refused (ERROR_INVALID_PARAMETER).
WIN32_EXTERN_C HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL when freed (or hMem is NULL); hMem itself with ERROR_INVALID_HANDLE when it
// is no live block.
WIN32_EXTERN_C HLOCAL WINAPI LocalFree(HLOCAL hMem);
WIN32_EXTERN_C SIZE_T WINAPI LocalSize(HLOCAL hMem);

namespace emu::win32 {

size_t LocalBlocksInUse();
size_t LocalBytesInUse();
// LocalAlloc calls since the last reset.
uint64_t LocalAllocCalls();
// Makes the nth LocalAlloc from now (1-based) fail as when memory is exhausted;
// 0 removes the rule.
void FailLocalAllocAt(uint64_t nth);
// Frees every block, forgets the counts and the failure rule.
void ResetLocalHeap();

}  // namespace emu::win32
