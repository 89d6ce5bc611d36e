// Kernel handles and object references.
#pragma once
#include "nt_base.h"

// Declares closing a kernel handle, turning a handle into an object pointer, and counting
// references on that object, along with access masks to request.
EXTERN_C NTSTATUS NTAPI ZwClose(HANDLE Handle);
EXTERN_C NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                  PVOID ObjectType, KPROCESSOR_MODE AccessMode,
                                                  PVOID* Object, PVOID HandleInformation);
EXTERN_C VOID FASTCALL ObfReferenceObject(PVOID Object);
EXTERN_C VOID FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// The constant -1 is a pseudo-handle for the calling process; the LONG_PTR cast sign-extends it to
// pointer width.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define THREAD_ALL_ACCESS 0x001FFFFFu
#define SYNCHRONIZE 0x00100000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
