// Executive pool: tagged allocation from non-paged and paged pool, quota-charged
// allocation, free.
#pragma once
#include "nt_base.h"

// A fixed underlying type: callers OR flags such as POOL_QUOTA_FAIL_INSTEAD_OF_RAISE
// into the type, and every such combination must stay a valid POOL_TYPE.
typedef enum _POOL_TYPE : int {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
} POOL_TYPE;

// Or'ed into the type of a quota allocation: report failure as NULL instead of
// raising an exception.
#define POOL_QUOTA_FAIL_INSTEAD_OF_RAISE 8
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16

EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
EXTERN_C PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
EXTERN_C PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes,
                                                ULONG Tag);
EXTERN_C VOID NTAPI ExFreePool(PVOID P);
EXTERN_C VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
