/*
 * Turns each wire event into a pair of pcap records, the host's submission and its completion,
 * which share one request number. Packets picks the fields that differ by kind of event, and its
 * add step puts them into bytes behind a record header. Data sits in one record of the pair: the
 * host's bytes go with the submission, the device's with the completion. The result is a string
 * the caller must append after the bytes of FileHeader, in call order; no file is touched here.
 */
#include "usbpcap_writer.h"

#include <vector>

namespace orv {
namespace {

constexpr uint32_t kLinkTypeUsbPcap = 249;
constexpr uint32_t kSnapshotLength = 65535;

// USBPcap's transfer types, and what it records for requests that move no data.
constexpr uint8_t kTransferInterrupt = 1, kTransferControl = 2, kTransferBulk = 3, kTransferIrpInfo = 0xFE;
// Control stages: the setup packet (with the host's data) as submitted; the
// completion (with the device's data).
constexpr uint8_t kStageSetup = 0, kStageComplete = 3;
// Bit 0 of the header's info: the packet goes up the stack (a completion).
constexpr uint8_t kInfoCompletion = 0x01;
constexpr uint32_t kStatusSuccess = 0x00000000, kStatusStall = 0xC0000004, kStatusBabble = 0xC0000012;
constexpr uint16_t kBus = 1;

// The URB function the driver's request would carry.
constexpr uint16_t kSelectConfiguration = 0x0000, kAbortPipe = 0x0002, kControlTransfer = 0x0008,
                   kBulkOrInterruptTransfer = 0x0009, kGetDescriptorFromDevice = 0x000B, kVendorDevice = 0x0017,
                   kClassDevice = 0x001A, kResetPipe = 0x001E;

void Put8(std::string& out, uint8_t value) { out += char(value); }
void Put16(std::string& out, uint16_t value) {
  Put8(out, uint8_t(value));
  Put8(out, uint8_t(value >> 8));
}
// The low half goes first, so 0xA1B2C3D4 leaves as D4 C3 B2 A1 whatever the byte order of the
// build machine.
void Put32(std::string& out, uint32_t value) {
  Put16(out, uint16_t(value));
  Put16(out, uint16_t(value >> 16));
}
void Put64(std::string& out, uint64_t value) {
  Put32(out, uint32_t(value));
  Put32(out, uint32_t(value >> 32));
}

// Bits 5 and 6 of bmRequestType give the type, the low five bits the recipient. The class and
// vendor codes for device, interface and endpoint are consecutive, so 0x21 (class, interface)
// gives 0x001A + 1 = 0x001B. A standard request to another recipient, such as GET_DESCRIPTOR with
// 0x81, ends as the general control transfer.
uint16_t ControlFunction(const emu::usb::SetupPacket& setup) {
  uint8_t type = (setup.bmRequestType >> 5) & 3, recipient = setup.bmRequestType & 0x1F;
  if (type == 0 && setup.bRequest == 0x06 && recipient == 0) return kGetDescriptorFromDevice;
  if (type == 0 && setup.bRequest == 0x09 && recipient == 0) return kSelectConfiguration;
  // Class and vendor requests by recipient: device, interface, endpoint.
  if ((type == 1 || type == 2) && recipient <= 2) {
    return uint16_t((type == 1 ? kClassDevice : kVendorDevice) + recipient);
  }
  return kControlTransfer;
}

// The defaults describe a submission; Packets reuses the same object for the completion by
// changing info and, where they apply, status and stage.
struct Packet {
  uint32_t status = kStatusSuccess;
  uint16_t function = 0;
  uint8_t info = 0;
  uint8_t endpoint = 0;
  uint8_t transfer = 0;
  bool control = false;
  uint8_t stage = 0;
};

}  // namespace

std::string UsbPcapWriter::FileHeader() {
  std::string out;
  Put32(out, 0xA1B2C3D4);  // microsecond timestamps, written little-endian
  Put16(out, 2);
  Put16(out, 4);
  Put32(out, 0);  // times are UTC
  Put32(out, 0);
  Put32(out, kSnapshotLength);
  Put32(out, kLinkTypeUsbPcap);
  return out;
}

std::string UsbPcapWriter::Packets(const emu::usb::WireEvent& event, uint16_t device,
                                   std::chrono::system_clock::time_point when) {
  using emu::usb::WireKind;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  uint64_t request = nextRequest_++;
  std::string out;
  auto add = [&](const Packet& p, const std::vector<uint8_t>& data, const std::string& prefix) {
    std::string packet;
    // The fields below add up to 27 bytes, and the stage byte of a control transfer makes 28. A
    // reader finds the data by this length, so it must change with the fields.
    uint16_t headerLength = p.control ? 28 : 27;
    size_t dataLength = prefix.size() + data.size();
    Put16(packet, headerLength);
    Put64(packet, request);
    Put32(packet, p.status);
    Put16(packet, p.function);
    Put8(packet, p.info);
    Put16(packet, kBus);
    Put16(packet, device);
    Put8(packet, p.endpoint);
    Put8(packet, p.transfer);
    Put32(packet, uint32_t(dataLength));
    if (p.control) Put8(packet, p.stage);
    packet += prefix;
    packet.append(data.begin(), data.end());
    // A packet longer than the snapshot is cut, its length kept.
    size_t kept = std::min<size_t>(packet.size(), kSnapshotLength);
    // The record header holds seconds, microseconds, kept length and full length: a 70000-byte
    // packet would be recorded as 65535 and 70000.
    Put32(out, uint32_t(micros / 1000000));
    Put32(out, uint32_t(micros % 1000000));
    Put32(out, uint32_t(kept));
    Put32(out, uint32_t(packet.size()));
    out.append(packet, 0, kept);
  };
  // A stall wins when both flags are set.
  uint32_t done = event.stalled ? kStatusStall : event.babble ? kStatusBabble : kStatusSuccess;
  static const std::vector<uint8_t> kNone;
  switch (event.kind) {
    case WireKind::Control: {
      const emu::usb::SetupPacket& s = event.setup;
      std::string setup;
      Put8(setup, s.bmRequestType);
      Put8(setup, s.bRequest);
      Put16(setup, s.wValue);
      Put16(setup, s.wIndex);
      Put16(setup, s.wLength);
      bool in = (s.bmRequestType & 0x80) != 0;
      Packet p{.function = ControlFunction(s), .endpoint = uint8_t(in ? 0x80 : 0x00), .transfer = kTransferControl,
               .control = true, .stage = kStageSetup};
      // The eight setup bytes go with the submission in both directions and count in its data
      // length, so reading 7 bytes from the device gives a submission of 8 and a completion of 7.
      add(p, in ? kNone : event.data, setup);
      p.info = kInfoCompletion;
      p.status = done;
      p.stage = kStageComplete;
      add(p, in ? event.data : kNone, "");
      break;
    }
    case WireKind::Bulk:
    case WireKind::Interrupt: {
      bool in = (event.endpoint & 0x80) != 0;
      Packet p{.function = kBulkOrInterruptTransfer, .endpoint = event.endpoint,
               .transfer = event.kind == WireKind::Bulk ? kTransferBulk : kTransferInterrupt};
      add(p, in ? kNone : event.data, "");
      p.info = kInfoCompletion;
      p.status = done;
      add(p, in ? event.data : kNone, "");
      break;
    }
    case WireKind::Abort:
    case WireKind::Reset: {
      // The reset the driver chose (clearing the device's halt too, or the
      // host's side only) is in the event.
      uint16_t function = event.function != 0 ? event.function : event.kind == WireKind::Abort ? kAbortPipe : kResetPipe;
      Packet p{.function = function, .endpoint = event.endpoint, .transfer = kTransferIrpInfo};
      // Both records are bare 27-byte headers, and the completion keeps the default success
      // status.
      add(p, kNone, "");
      p.info = kInfoCompletion;
      add(p, kNone, "");
      break;
    }
  }
  return out;
}

}  // namespace orv
