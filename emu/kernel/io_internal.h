// What the parts of the I/O manager share among themselves: requests the I/O
// manager builds on its own (for applications and the IoBuild* routines), the
// buffers it owns for them, and the reference counts of opened devices.
#pragma once
#include <cstddef>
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

// Buffered output as the I/O manager hands it back: unless the status is an
// error, Information bytes of SystemBuffer go to the destination. More than the
// destination holds is a driver fault: reported, and the copy is cut to fit.
void CopyBufferedOutput(PIRP irp, void* destination, size_t capacity);

// Open files hold a reference on the device they opened; a deleted device
// object is freed when the last reference goes.
NTSTATUS ReferenceDeviceForOpen(PDEVICE_OBJECT device);
void DereferenceDevice(PDEVICE_OBJECT device);

// The name-space and interface parts call these when a device goes away.
void ForgetDeviceInterfacesOf(PDEVICE_OBJECT device);
void ResetDeviceInterfaces();

}  // namespace emu::io_internal
