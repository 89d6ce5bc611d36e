// What the parts of the I/O manager share among themselves: requests the I/O
// manager builds on its own (for applications and the IoBuild* routines), the
// buffers it owns for them, and the reference counts of opened devices.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "driver/platform/nt_io.h"

namespace emu::io_internal {

// An IRP for a request the I/O manager itself sends; not a fault-injection site,
// so a test can fail exactly the IRPs a driver asks for.
PIRP AllocateRequestIrp(CCHAR stackSize);

// Runs once when completion of the IRP reaches the top of its stack, in the
// completing thread. The IRP is then the finisher's owner's to free.
void SetFinisher(PIRP irp, std::function<void(PIRP)> finisher);

// Zero-filled storage that lives as long as the IRP (SystemBuffer).
void* AttachSystemBuffer(PIRP irp, size_t size);
// An MDL describing a caller's buffer, mapped, living as long as the IRP.
PMDL AttachMdl(PIRP irp, void* buffer, ULONG length);

// Buffers of a device control request by the transfer method of its code:
// METHOD_BUFFERED copies the input into a SystemBuffer as large as the larger
// of the two; the direct methods copy the input and describe the output with
// an MDL; METHOD_NEITHER passes the caller's pointers. True when buffered
// output has to be copied back at completion.
bool SetUpControlBuffers(PIRP irp, PIO_STACK_LOCATION next, ULONG ioControlCode,
                         const void* input, ULONG inputLength, void* output, ULONG outputLength);
// Buffers of a read or write as the device asks for them (DO_BUFFERED_IO,
// DO_DIRECT_IO or neither). True when a buffered read has to be copied back.
bool SetUpTransferBuffers(PIRP irp, PIO_STACK_LOCATION next, PDEVICE_OBJECT device,
                          void* buffer, ULONG length, bool isRead);

// Buffered output as the I/O manager hands it back: unless the status is an
// error, Information bytes of SystemBuffer go to the destination. More than the
// destination holds is a driver fault: reported, and the copy is cut to fit.
void CopyBufferedOutput(PIRP irp, void* destination, size_t capacity);

// Open files hold a reference on the device they opened; a deleted device
// object is freed when the last reference goes.
NTSTATUS ReferenceDeviceForOpen(PDEVICE_OBJECT device);
void DereferenceDevice(PDEVICE_OBJECT device);

// Reports a call above the highest IRQL the routine allows; the call goes on.
void CheckIrql(const char* routine, KIRQL highest);

// Changes at every boot and shutdown: objects of an earlier kernel are left alone.
uint64_t BootGeneration();

// The name-space and interface parts call these when a device goes away.
void ForgetDeviceInterfacesOf(PDEVICE_OBJECT device);
void ResetDeviceInterfaces();

}  // namespace emu::io_internal
