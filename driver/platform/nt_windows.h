// The driver's platform on a Windows build: the kernel, serial and USB
// declarations of the build's own kit, and the wide literals of its character
// type. The emulated build declares the same names in the other headers of this
// folder.
#pragma once

// Gaps of the mingw-w64 kit, closed before its headers are read:
// - Its kernel header defines the two interlocked bit tests itself; the
//   compiler-intrinsics header it includes must leave them to it.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
// - The power member of the I/O stack location tests a version name the kit
//   never defines, which would bring in a Vista-only member on every target.
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA 0x06000000
#endif

#include <ntddk.h>
#include <ntddser.h>
#include <usb.h>
#include <usbioctl.h>
// - The USB driver interface header declares its routines without C linkage.
#ifdef __cplusplus
extern "C" {
#endif
#include <usbdlib.h>
#ifdef __cplusplus
}
#endif

// Every routine the driver hands to the system must have exactly the system's
// routine type: on 32-bit the system calls it with the standard calling
// convention, and a routine that returns with a plain `ret` leaves its
// caller's stack off by its argument bytes. The kit's routine-taking services
// and members are typed, so such a routine fails to compile where it is handed
// over, except the cancel routine: the kit's IoSetCancelRoutine casts it to a
// plain pointer. It is replaced here by a typed one. (The driver casts no
// routine to a system routine type; scripts/build-windows.sh checks that too.)
#undef IoSetCancelRoutine
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  return (PDRIVER_CANCEL)(ULONG_PTR)InterlockedExchangePointer((PVOID*)&Irp->CancelRoutine,
                                                               (PVOID)(ULONG_PTR)CancelRoutine);
}

// Wide string literal of the platform's character type.
#define WIDE(s) L##s
