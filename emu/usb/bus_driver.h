// The emulated USB bus driver for one attached device: the physical device
// object a function driver attaches to. It serves USB request blocks sent with
// IOCTL_INTERNAL_USB_SUBMIT_URB the way the platform's USB stack does (URB and
// IRP status, transfers pending until the device has data or room, aborts,
// resets, cancellation), answers the Plug and Play and power requests a bus
// driver answers for its children, and records everything that crossed the
// wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/platform/nt_io.h"
#include "emu/usb/bus_timing.h"
#include "emu/usb/device_model.h"
#include "emu/usb/wire_log.h"

namespace emu::usb {

struct BusDeviceOptions {
  std::string deviceId = "USB\\VID_7E1A&PID_0C01";
  std::string instanceId = "ORV0000001";
  std::string description = "Tivane Orv sensor";
  bool surpriseRemovalOk = false;
  // How long transfers take on the wire (untimed: no time at all).
  BusSpeed speed = BusSpeed::Untimed;
  // Which comes back first when a pipe is aborted: the abort request or the
  // transfers it ends. The platform promises neither order. 0: the abort
  // always first (the order a driver is likelier to get wrong); any other
  // value seeds a draw per abort.
  uint64_t abortOrderSeed = 0;
};

class UsbBusDevice final : public DeviceHost {
 public:
  explicit UsbBusDevice(std::shared_ptr<DeviceModel> device, BusDeviceOptions options = {});
  ~UsbBusDevice() override;
  UsbBusDevice(const UsbBusDevice&) = delete;
  UsbBusDevice& operator=(const UsbBusDevice&) = delete;

  PDEVICE_OBJECT Pdo() const;
  WireLog& Wire();
  DeviceModel& Device();

  // Transfers from now on take the time this speed gives them on the wire.
  void SetSpeed(BusSpeed speed);
  BusSpeed Speed() const;

  // Transfers outstanding on the pipe of this endpoint (those on the wire,
  // and those aborted whose completion is still to come, included), and
  // delayed or unanswered control requests.
  size_t OutstandingTransfers(uint8_t endpointAddress) const;
  size_t OutstandingControlRequests() const;
  // The device leaves the bus: everything outstanding ends with
  // USBD_STATUS_DEVICE_GONE and every later request fails the same way.
  void Unplug();
  bool Present() const;
  // The device signals remote wake-up: an outstanding wait-wake request completes.
  void SignalWake();

  void EndpointChanged(uint8_t endpointAddress) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// IRP status the USB stack gives for a URB status.
NTSTATUS IrpStatusForUsbd(LONG usbdStatus);

}  // namespace emu::usb
