// Interrupt request levels and spin locks, including the I/O manager's one
// cancel spin lock.
#pragma once
#include "nt_base.h"

// Code raises its interrupt level directly, or by taking a spin lock, keeps the level that was in
// force before, and hands that value back on the way out. Nested sections therefore have to unwind
// in reverse order, each with its own saved level.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

EXTERN_C KIRQL NTAPI KeGetCurrentIrql(VOID);
EXTERN_C KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
EXTERN_C VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))
#define KeLowerIrql(NewIrql) KfLowerIrql(NewIrql)
EXTERN_C KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);

EXTERN_C VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
EXTERN_C KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
EXTERN_C VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock((SpinLock), (NewIrql))
// These forms neither raise nor restore the level: the caller must already run at DISPATCH_LEVEL
// or above, and pairs them with each other, not with KfReleaseSpinLock.
EXTERN_C VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
EXTERN_C VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLockAtDpcLevel(SpinLock) KefAcquireSpinLockAtDpcLevel(SpinLock)
#define KeReleaseSpinLockFromDpcLevel(SpinLock) KefReleaseSpinLockFromDpcLevel(SpinLock)
EXTERN_C BOOLEAN FASTCALL KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);

EXTERN_C VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
EXTERN_C VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);
