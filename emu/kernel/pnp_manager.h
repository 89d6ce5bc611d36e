// The Plug and Play manager: a device a bus driver reported (its physical
// device object) gets a node in the device tree with its registry keys, is
// installed by setup on its first arrival, gets its function driver through
// AddDevice and is started the way the system starts a device. The sequences
// a user or a test makes happen (stop and restart, vetoed queries, orderly and
// surprise removal) are sent one request at a time, each waited for.
#pragma once
#include <functional>
#include <string>

#include "driver/platform/nt_io.h"
#include "emu/kernel/device_tree.h"

namespace emu {

// The answer of a device stack to one Plug and Play request.
struct PnpAnswer {
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  ULONG_PTR information = 0;
};

// Extra parameters of one request: the stack location the top driver sees,
// filled before the request is sent.
using PnpSetup = std::function<void(PIO_STACK_LOCATION)>;

// Sends one IRP_MJ_PNP request to the top of the stack above the physical
// device object, as the Plug and Play manager does (status
// STATUS_NOT_SUPPORTED until a driver answers), and waits until it has come
// back.
PnpAnswer SendPnpRequest(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                         const PnpSetup& setup = {});

// Setup's part of a first arrival: installs the device of that node (the
// co-installer runs there). Returns false when the installation failed.
using InstallDeviceHook = std::function<bool(DevInst)>;

struct ArrivalOptions {
  DeviceNodeSpec node;              // the node the bus reports the device as
  InstallDeviceHook install;        // null: the device is not installed by setup
  bool start = true;                // start the device after AddDevice
};

struct ArrivalOutcome {
  DevInst node = kNoDevInst;
  // The driver's AddDevice; STATUS_UNSUCCESSFUL without a call when setup
  // could not install the device.
  NTSTATUS addDevice = STATUS_SUCCESS;
  bool installed = false;
  NTSTATUS start = STATUS_SUCCESS;      // the start, when one was made
  DEVICE_CAPABILITIES capabilities{};   // as the stack answered the query
};

// A device arrives: its node (made when the tree does not know the instance
// yet, in which case setup installs it first), AddDevice of the driver, then,
// as the system does, the requests of StartDevice.
ArrivalOutcome DeviceArrived(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject,
                             const ArrivalOptions& options);

// The requests of a start: the filtered requirements, the capabilities
// query, the start and, once started, the capabilities query again (the
// answer then is the one given back). A start that fails is followed by the
// removal request, as the system never starts such a device again without a
// new AddDevice; the node stays in the tree, its device object untied.
NTSTATUS StartDevice(PDEVICE_OBJECT physicalDeviceObject, DEVICE_CAPABILITIES* capabilities = nullptr);

// Query-stop; if a driver refuses it, cancel-stop follows and the refusal is
// returned. Otherwise stop, then the start requests again.
NTSTATUS StopAndRestart(PDEVICE_OBJECT physicalDeviceObject);
// Query-stop then, when granted, stop; a refusal is followed by cancel-stop.
NTSTATUS StopDevice(PDEVICE_OBJECT physicalDeviceObject);
// Query-remove then, when granted, remove; a refusal is followed by
// cancel-remove. The node stays in the tree, its device object untied.
NTSTATUS RemoveDevice(PDEVICE_OBJECT physicalDeviceObject);
// The device disappeared: surprise removal, then removal. As the system does,
// the removal is held back while a handle to the device is open and is sent
// when the last one closes (FinishHeldRemovals); the status returned is then
// the surprise removal's.
NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT physicalDeviceObject);
// Sends the removals held back whose devices have no handle open any more.
// The I/O manager calls it after every close of a file.
void FinishHeldRemovals();

}  // namespace emu
