#include "emu/usb/bus_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "driver/platform/nt_kernel.h"
#include "driver/platform/nt_pool.h"
#include "driver/platform/usb_platform.h"
#include "emu/kernel/scheduler.h"

namespace emu::usb {
namespace {

struct Pipe {
  uint8_t endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
  ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
  InterruptPoll poll;
  bool halted = false;
  // The host's data toggle: the PID (0: DATA0, 1: DATA1) of the next packet
  // this pipe sends (OUT) or takes (IN). DATA0 on a new pipe (a
  // select-configuration) and after a RESET_PIPE; flips with every packet
  // the other side acknowledges (OUT) or that the host takes in (IN).
  uint8_t toggle = 0;
  std::deque<PIRP> queue;  // outstanding transfers, oldest first
};

// Packets a transfer of this many bytes takes: a zero-length one carries one.
size_t PacketsFor(size_t bytes, uint16_t maxPacketSize) {
  if (bytes == 0) return 1;
  size_t size = maxPacketSize == 0 ? bytes : maxPacketSize;
  return (bytes + size - 1) / size;
}

// A request on the default pipe: it reaches the device when it is sent and
// its answer comes back from the bus's DPC, late or never if the device says so.
struct PendingControl {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  int64_t deadline = -1;  // interrupt time of the answer; -1: never
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  std::vector<uint8_t> data;  // device-to-host bytes to hand over at the answer
  PVOID buffer = nullptr;
  PULONG length = nullptr;
  bool in = false;
  ULONG sent = 0;  // host-to-device bytes
  // A select-configuration: the pipes it makes, put in place at a successful answer.
  std::optional<std::map<uintptr_t, Pipe>> selection;
  // A pipe reset that sent CLEAR_FEATURE(ENDPOINT_HALT): the pipe it clears.
  uintptr_t resetPipe = 0;
};

struct Completion {
  PIRP irp;
  USBD_STATUS status;
};

// A transfer the device has answered whose packets are still on the wire: it
// completes at the end of the frame that carries its last packet.
struct OnWire {
  uintptr_t pipe = 0;
  uint8_t endpoint = 0;
  Completion completion;
};

// ---- descriptor walking over the device's own bytes ------------------------
struct DescriptorView {
  std::span<const uint8_t> bytes;  // the wTotalLength bytes of the set

  explicit DescriptorView(std::span<const uint8_t> all) : bytes(all) {}
  // Offset of the next descriptor after `at`, or npos at the end or at a
  // descriptor that cannot be stepped over.
  size_t Next(size_t at) const {
    if (at + 2 > bytes.size() || bytes[at] < 2 || at + bytes[at] > bytes.size()) return npos;
    size_t next = at + bytes[at];
    if (next + 2 > bytes.size() || bytes[next] < 2 || next + bytes[next] > bytes.size()) return npos;
    return next;
  }
  size_t FindInterface(uint8_t number, uint8_t alternate) const {
    for (size_t at = Next(0); at != npos; at = Next(at)) {
      if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[at] >= 9 &&
          bytes[at + 2] == number && bytes[at + 3] == alternate) {
        return at;
      }
    }
    return npos;
  }
  // Endpoint descriptors of the interface at `at`: those before the next
  // interface. Nothing when their number is not the interface's bNumEndpoints.
  std::optional<std::vector<USB_ENDPOINT_DESCRIPTOR>> Endpoints(size_t at) const {
    std::vector<USB_ENDPOINT_DESCRIPTOR> out;
    for (size_t p = Next(at); p != npos; p = Next(p)) {
      if (bytes[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
      if (bytes[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
        if (bytes[p] < 7) return std::nullopt;
        USB_ENDPOINT_DESCRIPTOR e;
        std::memcpy(&e, &bytes[p], sizeof(e));
        out.push_back(e);
      }
    }
    if (out.size() != bytes[at + 4]) return std::nullopt;
    return out;
  }
  static constexpr size_t npos = size_t(-1);
};

VOID NTAPI CancelOutstanding(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI CancelWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI ServiceDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);
VOID NTAPI ControlTimerDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);
VOID NTAPI WireTimerDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);
NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchUnsupported(PDEVICE_OBJECT DeviceObject, PIRP Irp);

PURB UrbOf(PIRP Irp) {
  return static_cast<PURB>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1);
}

// Hands a URB back: its status, the matching IRP status, and the completion.
NTSTATUS Finish(PIRP Irp, PURB Urb, USBD_STATUS Status) {
  if (Urb != nullptr) Urb->UrbHeader.Status = Status;
  NTSTATUS status = IrpStatusForUsbd(Status);
  Irp->IoStatus.Status = status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

}  // namespace

NTSTATUS IrpStatusForUsbd(LONG usbdStatus) {
  switch (usbdStatus) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NO_MEMORY: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    default: return STATUS_UNSUCCESSFUL;
  }
}

struct UsbBusDevice::State {
  std::shared_ptr<DeviceModel> device;
  BusDeviceOptions options;
  WireLog wire;
  DRIVER_EXTENSION driverExtension{};
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT pdo = nullptr;
  KDPC serviceDpc{};
  KDPC controlDpc{};
  KTIMER controlTimer{};
  KDPC wireDpc{};
  KTIMER wireTimer{};

  // Guards everything below. Never held while an IRP completes, so that a
  // completion routine can send the next request at once; held while the
  // device is asked for data so that an abort cannot slip in between.
  mutable std::mutex mutex;
  std::map<uintptr_t, Pipe> pipes;
  // The device's data toggle per endpoint address: the PID of the next packet
  // it sends (IN) or takes as new (OUT). Flipped by ServicePipe as packets
  // cross; DATA0 again once the device has taken CLEAR_FEATURE(ENDPOINT_HALT)
  // for the endpoint or SET_CONFIGURATION (Control). A reset of one side
  // alone leaves the two toggles out of step, and the first packet after it
  // is taken for a repeat and dropped, as on a real bus.
  std::map<uint8_t, uint8_t> deviceToggles;
  uintptr_t nextHandle = 0x1000;
  std::list<PendingControl> controls;
  bool present = true;
  PIRP waitWake = nullptr;
  BusSchedule schedule;
  // By completion time; transfers due at the same time in the order answered.
  std::multimap<int64_t, OnWire> onWire;
  // Transfers an abort has ended whose completion is still to come (from the
  // service DPC), with their pipe. Set by the abort, emptied by Service and
  // EndEverything. They are off the pipe already: a reset does not wait for them.
  std::vector<std::pair<uintptr_t, Completion>> aborted;
  std::mt19937_64 abortDraw;

  static State* Of(PDEVICE_OBJECT DeviceObject) {
    return *static_cast<State**>(DeviceObject->DeviceExtension);
  }

  void Kick() { emu::QueueDeviceDpc(&serviceDpc); }

  // ---- control requests ----
  // Every request on the default pipe pends: the device sees it now, the
  // answer comes back at DISPATCH_LEVEL from the bus's DPC (at once, after
  // the device's delay, or never).
  NTSTATUS Control(PIRP Irp, PURB Urb, const SetupPacket& setup, std::span<const uint8_t> hostData,
                   PVOID buffer, PULONG length, bool shortOk, PendingControl extra = {}) {
    ControlReply reply = device->Control(setup, hostData);
    if (reply.answer == Answer::Ack) ResetDeviceToggles(setup);
    if (setup.DeviceToHost() && reply.data.size() > setup.wLength) reply.data.resize(setup.wLength);
    WireEvent event{.kind = WireKind::Control,
                    .setup = setup,
                    .data = setup.DeviceToHost()
                                ? reply.data
                                : std::vector<uint8_t>(hostData.begin(), hostData.end()),
                    .stalled = reply.answer == Answer::Stall};
    wire.Record(std::move(event));

    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (reply.answer == Answer::Stall) {
      status = USBD_STATUS_STALL_PID;
      reply.data.clear();
    } else if (setup.DeviceToHost() && reply.data.size() < setup.wLength && !shortOk) {
      status = USBD_STATUS_ERROR_SHORT_TRANSFER;
    }
    int64_t now = int64_t(KeQueryInterruptTime());
    PendingControl pending = std::move(extra);
    pending.irp = Irp;
    pending.urb = Urb;
    pending.deadline = reply.answer == Answer::Nak ? -1 : now + std::max<int64_t>(0, reply.delay);
    pending.status = status;
    pending.data = setup.DeviceToHost() ? std::move(reply.data) : std::vector<uint8_t>{};
    pending.buffer = buffer;
    pending.length = length;
    pending.in = setup.DeviceToHost();
    pending.sent = reply.answer == Answer::Stall ? 0 : ULONG(hostData.size());
    IoMarkIrpPending(Irp);
    std::unique_lock lock(mutex);
    // Unplugged since the request came in: it must not wait for an unplug
    // that has already ended everything outstanding.
    if (!present) {
      lock.unlock();
      if (length != nullptr) *length = 0;
      Finish(Irp, Urb, USBD_STATUS_DEVICE_GONE);
      return STATUS_PENDING;
    }
    IoSetCancelRoutine(Irp, CancelOutstanding);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
      lock.unlock();
      if (length != nullptr) *length = 0;
      Finish(Irp, Urb, USBD_STATUS_CANCELED);
      return STATUS_PENDING;
    }
    bool dueNow = pending.deadline == now;
    controls.push_back(std::move(pending));
    if (dueNow) {
      emu::QueueDeviceDpc(&controlDpc);
    } else {
      ArmControlTimer();
    }
    return STATUS_PENDING;
  }

  // A device that has taken CLEAR_FEATURE(ENDPOINT_HALT) starts that endpoint
  // at DATA0 again, and SET_CONFIGURATION starts every endpoint there.
  void ResetDeviceToggles(const SetupPacket& setup) {
    std::lock_guard lock(mutex);

    if (setup.bmRequestType == 0x02 && setup.bRequest == 0x01 && setup.wValue == 0) {
      deviceToggles[uint8_t(setup.wIndex)] = 0;
    } else if (setup.bmRequestType == 0x00 && setup.bRequest == 0x09) {
      deviceToggles.clear();
    }
  }

  // What the request moved: the device's answer for IN, the host's bytes for OUT.
  static void Deliver(PVOID buffer, PULONG length, bool in, const std::vector<uint8_t>& data,
                      ULONG sent) {
    if (length == nullptr) return;
    if (!in) {
      *length = sent;
      return;
    }
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    *length = ULONG(data.size());
  }

  // Caller holds the mutex.
  void ArmControlTimer() {
    int64_t next = -1;
    for (const PendingControl& c : controls) {
      if (c.deadline >= 0 && (next < 0 || c.deadline < next)) next = c.deadline;
    }
    if (next < 0) {
      KeCancelTimer(&controlTimer);
      return;
    }
    emu::SetDeviceTimer(&controlTimer, next, &controlDpc);
  }

  void AnswerDueControls() {
    std::vector<PendingControl> due;
    {
      std::lock_guard lock(mutex);
      int64_t now = int64_t(KeQueryInterruptTime());
      for (auto it = controls.begin(); it != controls.end();) {
        if (it->deadline >= 0 && it->deadline <= now && IoSetCancelRoutine(it->irp, nullptr)) {
          due.push_back(std::move(*it));
          it = controls.erase(it);
        } else {
          ++it;
        }
      }
      ArmControlTimer();
    }
    for (PendingControl& c : due) {
      if (c.status == USBD_STATUS_SUCCESS) Answered(c);
      Deliver(c.buffer, c.length, c.in, c.data, c.sent);
      Finish(c.irp, c.urb, c.status);
    }
  }

  // What a successful answer changes on the host side.
  void Answered(PendingControl& c) {
    std::vector<Completion> ended;
    {
      std::lock_guard lock(mutex);
      if (c.selection) {
        // Transfers on the pipes of the old configuration end with it.
        for (auto& [h, pipe] : pipes) TakeAll(pipe, USBD_STATUS_CANCELED, ended);
        pipes = std::move(*c.selection);
      }
      if (c.resetPipe != 0) {
        if (auto it = pipes.find(c.resetPipe); it != pipes.end()) {
          it->second.halted = false;
          it->second.toggle = 0;
        }
      }
    }
    CompleteAll(ended);
    if (c.resetPipe != 0) Kick();
  }

  NTSTATUS SubmitClassOrVendor(PIRP Irp, PURB Urb) {
    auto& r = Urb->UrbControlVendorClassRequest;
    if (Urb->UrbHeader.Length < sizeof(r)) return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    uint8_t type = 0;
    switch (Urb->UrbHeader.Function) {
      case URB_FUNCTION_CLASS_DEVICE: type = 0x20; break;
      case URB_FUNCTION_CLASS_INTERFACE: type = 0x21; break;
      case URB_FUNCTION_CLASS_ENDPOINT: type = 0x22; break;
      case URB_FUNCTION_CLASS_OTHER: type = 0x23; break;
      case URB_FUNCTION_VENDOR_DEVICE: type = 0x40; break;
      case URB_FUNCTION_VENDOR_INTERFACE: type = 0x41; break;
      case URB_FUNCTION_VENDOR_ENDPOINT: type = 0x42; break;
      default: type = 0x43; break;
    }
    bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if (in) type |= 0x80;
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength != 0 && r.TransferBuffer == nullptr)) {
      return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    }
    SetupPacket setup{.bmRequestType = type,
                      .bRequest = r.Request,
                      .wValue = r.Value,
                      .wIndex = r.Index,
                      .wLength = uint16_t(r.TransferBufferLength)};
    std::span<const uint8_t> hostData;
    if (!in && r.TransferBufferLength != 0) {
      hostData = {static_cast<const uint8_t*>(r.TransferBuffer), r.TransferBufferLength};
    }
    return Control(Irp, Urb, setup, hostData, r.TransferBuffer, &r.TransferBufferLength,
                   (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0);
  }

  NTSTATUS SubmitGetDescriptor(PIRP Irp, PURB Urb) {
    auto& r = Urb->UrbControlDescriptorRequest;
    if (Urb->UrbHeader.Length < sizeof(r)) return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    if (r.TransferBuffer == nullptr && r.TransferBufferLength != 0) {
      return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    }
    SetupPacket setup{.bmRequestType = 0x80,
                      .bRequest = 0x06,
                      .wValue = uint16_t(r.DescriptorType << 8 | r.Index),
                      .wIndex = r.LanguageId,
                      .wLength = uint16_t(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
    return Control(Irp, Urb, setup, {}, r.TransferBuffer, &r.TransferBufferLength, true);
  }

  // ---- configuration -------------------------------------------------------
  // Fills the interface records of a select-configuration URB from the
  // device's own descriptors and gives every pipe a handle. Caller holds the
  // mutex; nothing completes here.
  USBD_STATUS FillInterfaceRecords(PURB Urb, const DescriptorView& view,
                                   std::map<uintptr_t, Pipe>& selected) {
    auto& r = Urb->UrbSelectConfiguration;
    auto* record = reinterpret_cast<UCHAR*>(&r.Interface);
    auto* end = reinterpret_cast<UCHAR*>(Urb) + Urb->UrbHeader.Length;
    const size_t header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    uintptr_t handle = nextHandle;
    while (end > record && size_t(end - record) >= header) {
      auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
      if (info->Length == 0) break;
      if (info->Length < header || info->Length > size_t(end - record)) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      size_t at = view.FindInterface(info->InterfaceNumber, info->AlternateSetting);
      if (at == DescriptorView::npos) return USBD_STATUS_INVALID_PARAMETER;
      std::optional<std::vector<USB_ENDPOINT_DESCRIPTOR>> found = view.Endpoints(at);
      if (!found) return USBD_STATUS_INVALID_PARAMETER;
      const std::vector<USB_ENDPOINT_DESCRIPTOR>& endpoints = *found;
      size_t room = (info->Length - header) / sizeof(USBD_PIPE_INFORMATION);
      if (endpoints.size() > room) return USBD_STATUS_INVALID_PARAMETER;
      info->Class = view.bytes[at + 5];
      info->SubClass = view.bytes[at + 6];
      info->Protocol = view.bytes[at + 7];
      info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(handle++);
      info->NumberOfPipes = ULONG(endpoints.size());
      PUSBD_PIPE_INFORMATION pipes = info->Pipes;
      for (size_t i = 0; i < endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR& e = endpoints[i];
        PUSBD_PIPE_INFORMATION p = &pipes[i];
        p->MaximumPacketSize = e.wMaxPacketSize;
        p->EndpointAddress = e.bEndpointAddress;
        p->Interval = e.bInterval;
        p->PipeType = USBD_PIPE_TYPE(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        if (p->MaximumTransferSize == 0) p->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        uintptr_t pipeHandle = handle++;
        p->PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipeHandle);
        selected[pipeHandle] = Pipe{.endpoint = e.bEndpointAddress,
                                    .type = p->PipeType,
                                    .maximumTransferSize = p->MaximumTransferSize,
                                    .maxPacketSize = e.wMaxPacketSize,
                                    .interval = e.bInterval};
      }
      record += info->Length;
    }
    nextHandle = handle;
    return USBD_STATUS_SUCCESS;
  }

  // The configuration is read from the descriptor set the request carries,
  // as the hub driver does: its interfaces, their endpoints and the value
  // SET_CONFIGURATION sends. A set that contradicts itself is refused before
  // anything reaches the device.
  NTSTATUS SubmitSelectConfiguration(PIRP Irp, PURB Urb) {
    auto& r = Urb->UrbSelectConfiguration;
    const size_t recordsStart = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    if (Urb->UrbHeader.Length < recordsStart) return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    PendingControl extra;
    extra.selection.emplace();
    uint8_t value = 0;
    if (r.ConfigurationDescriptor != nullptr) {
      const auto* raw = reinterpret_cast<const uint8_t*>(r.ConfigurationDescriptor);
      size_t total = r.ConfigurationDescriptor->wTotalLength;
      if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
          r.ConfigurationDescriptor->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
      }
      value = r.ConfigurationDescriptor->bConfigurationValue;
      USBD_STATUS refusal;
      {
        std::lock_guard lock(mutex);
        refusal = FillInterfaceRecords(Urb, DescriptorView({raw, total}), *extra.selection);
      }
      if (refusal != USBD_STATUS_SUCCESS) return Finish(Irp, Urb, refusal);
      r.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uintptr_t(0xC0F0000) | value);
    }
    SetupPacket setup{.bmRequestType = 0x00, .bRequest = 0x09, .wValue = value};
    return Control(Irp, Urb, setup, {}, nullptr, nullptr, true, std::move(extra));
  }

  // ---- transfers -------------------------------------------------------------
  // Caller holds the mutex. Takes every transfer of the pipe that is not
  // being cancelled right now (those end through the cancel routine).
  static void TakeAll(Pipe& pipe, USBD_STATUS status, std::vector<Completion>& out) {
    for (auto it = pipe.queue.begin(); it != pipe.queue.end();) {
      if (IoSetCancelRoutine(*it, nullptr) != nullptr) {
        out.push_back({*it, status});
        it = pipe.queue.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void CompleteAll(const std::vector<Completion>& done) {
    for (const Completion& c : done) {
      PURB urb = UrbOf(c.irp);
      // A transfer that never reached the device moved nothing.
      if (c.status == USBD_STATUS_CANCELED || c.status == USBD_STATUS_DEVICE_GONE) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
      }
      Finish(c.irp, urb, c.status);
    }
  }

  Pipe* FindPipe(USBD_PIPE_HANDLE handle) {
    auto it = pipes.find(reinterpret_cast<uintptr_t>(handle));
    return it == pipes.end() ? nullptr : &it->second;
  }

  NTSTATUS SubmitTransfer(PIRP Irp, PURB Urb) {
    auto& t = Urb->UrbBulkOrInterruptTransfer;
    if (Urb->UrbHeader.Length < sizeof(t)) return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    std::unique_lock lock(mutex);
    Pipe* pipe = FindPipe(t.PipeHandle);
    USBD_STATUS refusal = USBD_STATUS_SUCCESS;
    if (!present) {
      // Unplugged since the request came in (see Control).
      refusal = USBD_STATUS_DEVICE_GONE;
    } else if (pipe == nullptr) {
      refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (t.TransferBufferLength > pipe->maximumTransferSize ||
               (t.TransferBufferLength != 0 && t.TransferBuffer == nullptr)) {
      refusal = USBD_STATUS_INVALID_PARAMETER;
    } else if (pipe->halted) {
      refusal = USBD_STATUS_ENDPOINT_HALTED;
    }
    if (refusal != USBD_STATUS_SUCCESS) {
      lock.unlock();
      return Finish(Irp, Urb, refusal);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CancelOutstanding);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
      lock.unlock();
      t.TransferBufferLength = 0;
      Finish(Irp, Urb, USBD_STATUS_CANCELED);
      return STATUS_PENDING;
    }
    pipe->queue.push_back(Irp);
    lock.unlock();
    Kick();
    return STATUS_PENDING;
  }

  // Caller holds the mutex. When the transfer the device has just answered
  // completes: now on an untimed bus, else when the schedule says.
  int64_t CompletionTime(Pipe& pipe, bool in, size_t moved, size_t requested, int64_t now) {
    if (pipe.type == UsbdPipeTypeInterrupt) {
      return schedule.ReserveInterrupt(pipe.poll, pipe.interval, pipe.maxPacketSize, moved, now);
    }
    return schedule.ReserveBulk(in, moved, requested, now);
  }

  // Caller holds the mutex.
  void ArmWireTimer() {
    if (onWire.empty()) {
      KeCancelTimer(&wireTimer);
      return;
    }
    // The host controller's own interrupt at the end of the frame, not the
    // clock's tick.
    emu::SetDeviceTimer(&wireTimer, onWire.begin()->first, &wireDpc);
  }

  // Caller holds the mutex. Takes the transfers on the wire of one pipe (or
  // of all, `pipeHandle` 0): their packets have crossed, only the report is
  // still to come, so they end with their own status and data.
  void TakeOnWire(uintptr_t pipeHandle, std::vector<Completion>& out) {
    for (auto it = onWire.begin(); it != onWire.end();) {
      if (pipeHandle == 0 || it->second.pipe == pipeHandle) {
        out.push_back(it->second.completion);
        it = onWire.erase(it);
      } else {
        ++it;
      }
    }
  }

  void FinishDueOnWire() {
    std::vector<Completion> due;
    {
      std::lock_guard lock(mutex);
      int64_t now = int64_t(KeQueryInterruptTime());
      while (!onWire.empty() && onWire.begin()->first <= now) {
        due.push_back(onWire.begin()->second.completion);
        onWire.erase(onWire.begin());
      }
      ArmWireTimer();
    }
    CompleteAll(due);
  }

  // Caller holds the mutex. Moves what the device can move now.
  void ServicePipe(uintptr_t handle, Pipe& pipe, std::vector<Completion>& done) {
    while (!pipe.queue.empty()) {
      PIRP irp = pipe.queue.front();
      // Claim the transfer: a cancel in progress owns it instead.
      if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;
      auto& t = UrbOf(irp)->UrbBulkOrInterruptTransfer;
      const size_t requested = t.TransferBufferLength;
      bool in = (pipe.endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
      WireKind kind = pipe.type == UsbdPipeTypeInterrupt ? WireKind::Interrupt : WireKind::Bulk;
      Answer answer;
      USBD_STATUS status = USBD_STATUS_SUCCESS;
      std::vector<uint8_t> moved;
      bool babble = false;
      // The first packet went with the toggle the receiver had already seen:
      // it was taken for a repeat of the last one, acknowledged and dropped.
      bool repeatDropped = false;
      uint8_t& deviceToggle = deviceToggles[pipe.endpoint];
      if (pipe.halted) {
        answer = Answer::Stall;
        status = USBD_STATUS_ENDPOINT_HALTED;
      } else if (in) {
        InReply reply = device->ReadIn(pipe.endpoint, t.TransferBufferLength);
        answer = reply.answer;
        if (answer == Answer::Ack && reply.data.size() > t.TransferBufferLength) {
          // Babble: the device went on past the room the host offered. The
          // transfer fails and the endpoint halts until the pipe is reset.
          babble = true;
          pipe.halted = true;
          status = USBD_STATUS_BUFFER_OVERRUN;
          t.TransferBufferLength = 0;
          moved = std::move(reply.data);
        } else if (answer == Answer::Ack) {
          size_t packets = PacketsFor(reply.data.size(), pipe.maxPacketSize);
          repeatDropped = pipe.toggle != deviceToggle;
          deviceToggle ^= uint8_t(packets & 1);
          if (repeatDropped) {
            size_t first = std::min<size_t>(reply.data.size(), pipe.maxPacketSize == 0 ? reply.data.size()
                                                                                         : pipe.maxPacketSize);
            reply.data.erase(reply.data.begin(), reply.data.begin() + long(first));
            if (--packets == 0) {
              // Nothing reached the host: the transfer goes on waiting.
              wire.Record({.kind = kind, .endpoint = pipe.endpoint, .repeatDropped = true});
              IoSetCancelRoutine(irp, CancelOutstanding);
              if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                pipe.queue.pop_front();
                done.push_back({irp, USBD_STATUS_CANCELED});
              }
              continue;
            }
          }
          pipe.toggle ^= uint8_t(packets & 1);
          if (!reply.data.empty()) std::memcpy(t.TransferBuffer, reply.data.data(), reply.data.size());
          if (reply.data.size() < t.TransferBufferLength && !(t.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
            status = USBD_STATUS_ERROR_SHORT_TRANSFER;
          }
          t.TransferBufferLength = ULONG(reply.data.size());
          moved = std::move(reply.data);
        }
      } else {
        std::span<const uint8_t> offered;
        if (t.TransferBufferLength != 0) {
          offered = {static_cast<const uint8_t*>(t.TransferBuffer), t.TransferBufferLength};
        }
        // Out of step, the device acknowledges the first packet and drops it.
        repeatDropped = pipe.toggle != deviceToggle;
        size_t dropped = 0;
        if (repeatDropped) {
          dropped = std::min<size_t>(offered.size(), pipe.maxPacketSize == 0 ? offered.size()
                                                                             : pipe.maxPacketSize);
        }
        // The device answers for what it takes as new (nothing, when the one
        // packet there was is the repeat): a stalled or busy endpoint still
        // stalls or NAKs.
        OutReply reply = device->WriteOut(pipe.endpoint, offered.subspan(dropped));
        answer = reply.answer;
        if (answer == Answer::Ack) {
          size_t accepted = std::min(reply.accepted, offered.size() - dropped);
          moved.assign(offered.begin() + long(dropped), offered.begin() + long(dropped + accepted));
          size_t packets = dropped + accepted == 0 && !repeatDropped ? 1 : 0;
          if (accepted != 0) packets += PacketsFor(accepted, pipe.maxPacketSize);
          deviceToggle ^= uint8_t(packets & 1);
          pipe.toggle ^= uint8_t((packets + (repeatDropped ? 1 : 0)) & 1);
          t.TransferBufferLength = ULONG(dropped + accepted);
        }
      }
      if (answer == Answer::Nak) {
        // Not now: the transfer waits, cancellable again.
        IoSetCancelRoutine(irp, CancelOutstanding);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
          pipe.queue.pop_front();
          done.push_back({irp, USBD_STATUS_CANCELED});
          continue;
        }
        return;
      }
      if (answer == Answer::Stall && !pipe.halted && !babble) {
        pipe.halted = true;
        status = USBD_STATUS_STALL_PID;
        t.TransferBufferLength = 0;
      }
      if (answer == Answer::Stall && status == USBD_STATUS_ENDPOINT_HALTED) t.TransferBufferLength = 0;
      if (status != USBD_STATUS_ENDPOINT_HALTED) {
        wire.Record({.kind = kind,
                     .endpoint = pipe.endpoint,
                     .data = std::move(moved),
                     .stalled = answer == Answer::Stall,
                     .babble = babble,
                     .repeatDropped = repeatDropped && answer == Answer::Ack});
      }
      pipe.queue.pop_front();
      // Refusals and stalls are reported at once; what moved takes its time
      // on the wire.
      bool moves = status == USBD_STATUS_SUCCESS || status == USBD_STATUS_ERROR_SHORT_TRANSFER;
      int64_t now = int64_t(KeQueryInterruptTime());
      int64_t at = moves ? CompletionTime(pipe, in, t.TransferBufferLength, requested, now) : now;
      if (at > now) {
        onWire.emplace(at, OnWire{.pipe = handle, .endpoint = pipe.endpoint, .completion = {irp, status}});
      } else {
        done.push_back({irp, status});
      }
    }
  }

  void Service() {
    std::vector<Completion> done;
    {
      std::lock_guard lock(mutex);
      for (auto& [pipeHandle, completion] : aborted) done.push_back(completion);
      aborted.clear();
      size_t wasOnWire = onWire.size();
      for (auto& [handle, pipe] : pipes) ServicePipe(handle, pipe, done);
      if (onWire.size() != wasOnWire) ArmWireTimer();
    }
    CompleteAll(done);
  }

  // Caller holds the mutex. Transfers the host still owes an answer on this
  // pipe: waiting or on the wire.
  size_t PendingOn(uintptr_t handle, const Pipe& pipe) const {
    size_t n = pipe.queue.size();
    for (const auto& [at, transfer] : onWire) n += transfer.pipe == handle ? 1 : 0;
    return n;
  }

  // Abort, and the two resets: URB_FUNCTION_RESET_PIPE clears the host's
  // halt and the device's (CLEAR_FEATURE(ENDPOINT_HALT) on the default pipe,
  // so it pends like any control request); URB_FUNCTION_SYNC_RESET_PIPE
  // clears only the host's and sends nothing. Neither may be sent while the
  // pipe still has transfers.
  NTSTATUS SubmitPipeRequest(PIRP Irp, PURB Urb) {
    if (Urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) {
      return Finish(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    }
    const USHORT function = Urb->UrbHeader.Function;
    const auto handle = reinterpret_cast<uintptr_t>(Urb->UrbPipeRequest.PipeHandle);
    std::vector<Completion> ended;
    bool abortFirst = true;
    uint8_t endpoint = 0;
    {
      std::unique_lock lock(mutex);
      Pipe* pipe = FindPipe(Urb->UrbPipeRequest.PipeHandle);
      USBD_STATUS refusal = USBD_STATUS_SUCCESS;
      if (pipe == nullptr) {
        refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
      } else if (function != URB_FUNCTION_ABORT_PIPE && PendingOn(handle, *pipe) != 0) {
        refusal = USBD_STATUS_ERROR_BUSY;
      }
      if (refusal != USBD_STATUS_SUCCESS) {
        lock.unlock();
        return Finish(Irp, Urb, refusal);
      }
      endpoint = pipe->endpoint;
      wire.Record({.kind = function == URB_FUNCTION_ABORT_PIPE ? WireKind::Abort : WireKind::Reset,
                   .endpoint = endpoint,
                   .function = function});
      if (function == URB_FUNCTION_ABORT_PIPE) {
        TakeOnWire(handle, ended);
        TakeAll(*pipe, USBD_STATUS_CANCELED, ended);
        if (options.abortOrderSeed != 0) abortFirst = (abortDraw() & 1) != 0;
        ArmWireTimer();
        if (abortFirst) {
          for (const Completion& c : ended) aborted.emplace_back(handle, c);
          ended.clear();
        }
      } else if (function == URB_FUNCTION_SYNC_RESET_PIPE) {
        // The host side only: its halt and its data toggle start again, and
        // the device, told nothing, keeps its own toggle.
        pipe->halted = false;
        pipe->toggle = 0;
      }
    }
    if (function == URB_FUNCTION_RESET_PIPE) {
      SetupPacket clear{.bmRequestType = 0x02, .bRequest = 0x01, .wValue = 0, .wIndex = endpoint};
      PendingControl extra;
      extra.resetPipe = handle;
      return Control(Irp, Urb, clear, {}, nullptr, nullptr, true, std::move(extra));
    }
    if (function == URB_FUNCTION_ABORT_PIPE) {
      // The transfers end before the abort, or from the bus's DPC after it.
      CompleteAll(ended);
      NTSTATUS status = Finish(Irp, Urb, USBD_STATUS_SUCCESS);
      if (abortFirst) Kick();
      return status;
    }
    Kick();
    return Finish(Irp, Urb, USBD_STATUS_SUCCESS);
  }

  NTSTATUS SubmitUrb(PIRP Irp, PURB Urb) {
    if (Urb == nullptr) return CompleteIrp(Irp, STATUS_INVALID_PARAMETER);
    if (!Present()) return Finish(Irp, Urb, USBD_STATUS_DEVICE_GONE);
    Urb->UrbHeader.Status = USBD_STATUS_PENDING;
    switch (Urb->UrbHeader.Function) {
      case URB_FUNCTION_SELECT_CONFIGURATION: return SubmitSelectConfiguration(Irp, Urb);
      case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return SubmitGetDescriptor(Irp, Urb);
      case URB_FUNCTION_CLASS_DEVICE:
      case URB_FUNCTION_CLASS_INTERFACE:
      case URB_FUNCTION_CLASS_ENDPOINT:
      case URB_FUNCTION_CLASS_OTHER:
      case URB_FUNCTION_VENDOR_DEVICE:
      case URB_FUNCTION_VENDOR_INTERFACE:
      case URB_FUNCTION_VENDOR_ENDPOINT:
      case URB_FUNCTION_VENDOR_OTHER: return SubmitClassOrVendor(Irp, Urb);
      case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return SubmitTransfer(Irp, Urb);
      case URB_FUNCTION_ABORT_PIPE:
      case URB_FUNCTION_RESET_PIPE:
      case URB_FUNCTION_SYNC_RESET_PIPE: return SubmitPipeRequest(Irp, Urb);
      default: return Finish(Irp, Urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
  }

  bool Present() const {
    std::lock_guard lock(mutex);
    return present;
  }

  // Called by the cancel routine without any lock held.
  void Cancel(PIRP Irp) {
    PURB urb = nullptr;
    bool transfer = false;
    {
      std::lock_guard lock(mutex);
      for (auto it = controls.begin(); it != controls.end(); ++it) {
        if (it->irp == Irp) {
          urb = it->urb;
          if (it->length != nullptr) *it->length = 0;
          controls.erase(it);
          ArmControlTimer();
          break;
        }
      }
      if (urb == nullptr) {
        for (auto& [handle, pipe] : pipes) {
          auto it = std::find(pipe.queue.begin(), pipe.queue.end(), Irp);
          if (it != pipe.queue.end()) {
            pipe.queue.erase(it);
            urb = UrbOf(Irp);
            transfer = true;
            break;
          }
        }
      }
    }
    if (urb == nullptr) return;  // already taken by whoever completes it
    if (transfer) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
      Kick();  // the next transfer on that pipe may move now
    }
    Finish(Irp, urb, USBD_STATUS_CANCELED);
  }

  // Everything outstanding ends with this status.
  void EndEverything(USBD_STATUS status) {
    std::vector<Completion> ended;
    std::vector<PendingControl> controlsEnded;
    {
      std::lock_guard lock(mutex);
      for (auto& [pipeHandle, completion] : aborted) ended.push_back(completion);
      aborted.clear();
      TakeOnWire(0, ended);
      ArmWireTimer();
      for (auto& [h, pipe] : pipes) TakeAll(pipe, status, ended);
      for (auto it = controls.begin(); it != controls.end();) {
        if (IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
          controlsEnded.push_back(std::move(*it));
          it = controls.erase(it);
        } else {
          ++it;
        }
      }
      ArmControlTimer();
    }
    CompleteAll(ended);
    for (PendingControl& c : controlsEnded) {
      if (c.length != nullptr) *c.length = 0;
      Finish(c.irp, c.urb, status);
    }
  }
};

namespace {

using State = UsbBusDevice::State;

VOID NTAPI CancelOutstanding(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  State::Of(DeviceObject)->Cancel(Irp);
}

VOID NTAPI CancelWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  State* s = State::Of(DeviceObject);
  {
    std::lock_guard lock(s->mutex);
    if (s->waitWake != Irp) return;
    s->waitWake = nullptr;
  }
  PoStartNextPowerIrp(Irp);
  CompleteIrp(Irp, STATUS_CANCELLED);
}

VOID NTAPI ServiceDpc(PKDPC, PVOID Context, PVOID, PVOID) { static_cast<State*>(Context)->Service(); }

VOID NTAPI ControlTimerDpc(PKDPC, PVOID Context, PVOID, PVOID) {
  static_cast<State*>(Context)->AnswerDueControls();
}

VOID NTAPI WireTimerDpc(PKDPC, PVOID Context, PVOID, PVOID) {
  static_cast<State*>(Context)->FinishDueOnWire();
}

NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  State* s = State::Of(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      return s->SubmitUrb(Irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (status != nullptr) *status = s->Present() ? 0x3u : 0u;  // enabled, connected
      return CompleteIrp(Irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
      return CompleteIrp(Irp, s->Present() ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
    default:
      return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// A wide, zero-terminated copy from paged pool, as Plug and Play queries answer.
PWSTR PoolString(const std::vector<std::string>& parts) {
  size_t chars = 1;
  for (const std::string& p : parts) chars += p.size() + 1;
  if (parts.size() == 1) chars -= 1;  // a single string, not a list
  auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), 0x44425355));
  if (out == nullptr) return nullptr;
  size_t at = 0;
  for (const std::string& p : parts) {
    for (char c : p) out[at++] = WCHAR(static_cast<unsigned char>(c));
    out[at++] = 0;
  }
  if (parts.size() != 1) out[at++] = 0;
  return out;
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  State* s = State::Of(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status = Irp->IoStatus.Status;
  ULONG_PTR information = Irp->IoStatus.Information;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      // The function driver is gone: nothing of its may stay outstanding.
      s->EndEverything(USBD_STATUS_CANCELED);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      caps->Removable = 1;
      caps->UniqueID = 1;
      caps->SurpriseRemovalOK = s->options.surpriseRemovalOk ? 1 : 0;
      caps->DeviceD2 = 1;
      caps->WakeFromD2 = 1;
      caps->Address = 1;
      caps->UINumber = 0xFFFFFFFFu;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (int state = PowerSystemWorking + 1; state < POWER_SYSTEM_MAXIMUM; ++state) {
        caps->DeviceState[state] = state <= PowerSystemSleeping3 ? PowerDeviceD2 : PowerDeviceD3;
      }
      caps->SystemWake = PowerSystemSleeping3;
      caps->DeviceWake = PowerDeviceD2;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_ID: {
      const std::string& id = s->options.deviceId;
      std::vector<std::string> parts;
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: parts = {id}; break;
        case BusQueryHardwareIDs: parts = {id + "&REV_0100", id}; break;
        case BusQueryCompatibleIDs:
          parts = {"USB\\Class_02&SubClass_02&Prot_01", "USB\\Class_02&SubClass_02", "USB\\Class_02"};
          break;
        case BusQueryInstanceID: parts = {s->options.instanceId}; break;
        default: break;
      }
      if (!parts.empty()) {
        PWSTR text = PoolString(parts);
        status = text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        information = reinterpret_cast<ULONG_PTR>(text);
      }
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        PWSTR text = PoolString({s->options.description});
        status = text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        information = reinterpret_cast<ULONG_PTR>(text);
      }
      break;
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      status = STATUS_SUCCESS;
      break;
    default:
      break;  // a bus driver leaves requests it does not handle as they are
  }
  return CompleteIrp(Irp, status, information);
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  State* s = State::Of(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
      PoStartNextPowerIrp(Irp);
      return CompleteIrp(Irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE: {
      std::unique_lock lock(s->mutex);
      if (s->waitWake != nullptr) {
        lock.unlock();
        PoStartNextPowerIrp(Irp);
        return CompleteIrp(Irp, STATUS_DEVICE_BUSY);
      }
      IoMarkIrpPending(Irp);
      IoSetCancelRoutine(Irp, CancelWaitWake);
      if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        lock.unlock();
        PoStartNextPowerIrp(Irp);
        CompleteIrp(Irp, STATUS_CANCELLED);
        return STATUS_PENDING;
      }
      s->waitWake = Irp;
      return STATUS_PENDING;
    }
    default: {
      PoStartNextPowerIrp(Irp);
      NTSTATUS status = Irp->IoStatus.Status;
      IoCompleteRequest(Irp, IO_NO_INCREMENT);
      return status;
    }
  }
}

NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT, PIRP Irp) {
  NTSTATUS status = Irp->IoStatus.Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI DispatchUnsupported(PDEVICE_OBJECT, PIRP Irp) {
  return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace

UsbBusDevice::UsbBusDevice(std::shared_ptr<DeviceModel> device, BusDeviceOptions options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.device = std::move(device);
  s.options = std::move(options);
  s.schedule.SetSpeed(s.options.speed);
  s.abortDraw.seed(s.options.abortOrderSeed);
  s.driver.Type = IO_TYPE_DRIVER;
  s.driver.Size = sizeof(DRIVER_OBJECT);
  s.driverExtension.DriverObject = &s.driver;
  s.driver.DriverExtension = &s.driverExtension;
  for (auto& entry : s.driver.MajorFunction) entry = DispatchUnsupported;
  s.driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  s.driver.MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  s.driver.MajorFunction[IRP_MJ_POWER] = DispatchPower;
  s.driver.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;

  KeInitializeDpc(&s.serviceDpc, ServiceDpc, &s);
  KeInitializeDpc(&s.controlDpc, ControlTimerDpc, &s);
  KeInitializeTimer(&s.controlTimer);
  KeInitializeDpc(&s.wireDpc, WireTimerDpc, &s);
  KeInitializeTimer(&s.wireTimer);

  NTSTATUS status = IoCreateDevice(&s.driver, sizeof(State*), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &s.pdo);
  if (!NT_SUCCESS(status) || s.pdo == nullptr) {
    s.pdo = nullptr;
    return;
  }
  *static_cast<State**>(s.pdo->DeviceExtension) = &s;
  s.pdo->Flags |= DO_POWER_PAGABLE;
  s.pdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  s.device->AttachHost(this);
}

UsbBusDevice::~UsbBusDevice() {
  State& s = *state_;
  s.device->AttachHost(nullptr);
  s.EndEverything(USBD_STATUS_DEVICE_GONE);
  PIRP wake = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (s.waitWake != nullptr && IoSetCancelRoutine(s.waitWake, nullptr) != nullptr) {
      wake = s.waitWake;
    }
    s.waitWake = nullptr;
  }
  if (wake != nullptr) {
    PoStartNextPowerIrp(wake);
    CompleteIrp(wake, STATUS_CANCELLED);
  }
  // Let a DPC already queued run (it finds nothing left to do) rather than
  // pull it out of the queue; after the flush none of ours can be running.
  KeCancelTimer(&s.controlTimer);
  KeCancelTimer(&s.wireTimer);
  KeFlushQueuedDpcs();
  if (s.pdo != nullptr) IoDeleteDevice(s.pdo);
}

PDEVICE_OBJECT UsbBusDevice::Pdo() const { return state_->pdo; }
WireLog& UsbBusDevice::Wire() { return state_->wire; }
DeviceModel& UsbBusDevice::Device() { return *state_->device; }

size_t UsbBusDevice::OutstandingTransfers(uint8_t endpointAddress) const {
  std::lock_guard lock(state_->mutex);
  size_t n = 0;
  for (const auto& [handle, pipe] : state_->pipes) {
    if (pipe.endpoint == endpointAddress) n += pipe.queue.size();
  }
  for (const auto& [at, transfer] : state_->onWire) {
    if (transfer.endpoint == endpointAddress) ++n;
  }
  for (const auto& [handle, completion] : state_->aborted) {
    auto it = state_->pipes.find(handle);
    if (it != state_->pipes.end() && it->second.endpoint == endpointAddress) ++n;
  }
  return n;
}

void UsbBusDevice::SetSpeed(BusSpeed speed) {
  std::lock_guard lock(state_->mutex);
  state_->schedule.SetSpeed(speed);
}

BusSpeed UsbBusDevice::Speed() const {
  std::lock_guard lock(state_->mutex);
  return state_->schedule.Speed();
}

size_t UsbBusDevice::OutstandingControlRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->controls.size();
}

void UsbBusDevice::Unplug() {
  {
    std::lock_guard lock(state_->mutex);
    state_->present = false;
  }
  state_->EndEverything(USBD_STATUS_DEVICE_GONE);
}

bool UsbBusDevice::Present() const { return state_->Present(); }

void UsbBusDevice::SignalWake() {
  PIRP wake = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waitWake != nullptr && IoSetCancelRoutine(state_->waitWake, nullptr) != nullptr) {
      wake = state_->waitWake;
      state_->waitWake = nullptr;
    }
  }
  if (wake == nullptr) return;
  PoStartNextPowerIrp(wake);
  CompleteIrp(wake, STATUS_SUCCESS);
}

void UsbBusDevice::EndpointChanged(uint8_t) { state_->Kick(); }

}  // namespace emu::usb
