/*
 * Turns what crosses each sensor's USB wire into text lines or capture packets and gathers them in
 * memory until they are written out. Open comes first, since it settles the format and Follow does
 * nothing without a file. Follow then installs a sink on a sensor's wire, and each event it
 * receives is appended to pending_ under lock_. Flush, called regularly by the owner, moves the
 * gathered bytes to the file.
 */
#include "wire_log_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "port_io.h"

namespace orv {
namespace {

// Goes by the request number alone, whatever the request's type; null makes the caller print the
// number in hex.
const char* RequestName(uint8_t request) {
  switch (request) {
    case devices::kSetLineCoding: return "SET_LINE_CODING";
    case devices::kGetLineCoding: return "GET_LINE_CODING";
    case devices::kSetControlLineState: return "SET_CONTROL_LINE_STATE";
    case devices::kSendBreak: return "SEND_BREAK";
    case devices::kGetDescriptor: return "GET_DESCRIPTOR";
    case devices::kSetConfiguration: return "SET_CONFIGURATION";
    default: return nullptr;
  }
}

}  // namespace

// One line per event, for people and for scripts: the port, then what crossed.
std::string WireLogLine(const std::string& portName, const emu::usb::WireEvent& event) {
  std::ostringstream out;
  out << portName << ' ';
  char endpoint[8];
  std::snprintf(endpoint, sizeof endpoint, "0x%02X", event.endpoint);
  switch (event.kind) {
    case emu::usb::WireKind::Control: {
      const char* name = RequestName(event.setup.bRequest);
      out << "control ";
      if (name != nullptr) {
        out << name;
      } else {
        // The stream keeps its base, so without the return to decimal later byte counts and rates
        // would come out in hex.
        out << "request 0x" << std::hex << int(event.setup.bRequest) << std::dec;
      }
      // Bits 5 and 6 of bmRequestType give the type, and 0x20 is a class request: 0x21 & 0x60 =
      // 0x20. The size test comes before FromBytes because a line coding takes seven bytes.
      if (event.setup.bRequest == devices::kSetLineCoding && event.data.size() >= 7 &&
          (event.setup.bmRequestType & 0x60) == 0x20) {
        devices::LineCoding coding = devices::LineCoding::FromBytes(event.data);
        out << ' ' << LineCodingText(coding.dteRate, coding.dataBits, coding.parityType, coding.charFormat);
      } else if (event.setup.bRequest == devices::kSetControlLineState &&
                 (event.setup.bmRequestType & 0x60) == 0x20) {
        out << ' ' << ControlLinesText(event.setup.wValue);
      } else if (event.setup.bRequest == devices::kSendBreak && (event.setup.bmRequestType & 0x60) == 0x20) {
        out << ' ' << event.setup.wValue << " ms";
      }
      break;
    }
    case emu::usb::WireKind::Bulk:
      // Bit 7 of the endpoint address is the direction: 0x81 is in, 0x02 is out.
      out << ((event.endpoint & 0x80) ? "bulk-in " : "bulk-out ") << event.data.size() << " bytes";
      break;
    case emu::usb::WireKind::Interrupt: out << "interrupt-in " << event.data.size() << " bytes"; break;
    case emu::usb::WireKind::Abort: out << "abort " << endpoint; break;
    case emu::usb::WireKind::Reset:
      // Which reset: one that clears the sensor's halt too, or the host's only.
      out << "reset " << endpoint;
      if (event.function == 0x001E) out << " (RESET_PIPE)";
      if (event.function == 0x0030) out << " (SYNC_RESET_PIPE)";
      break;
  }
  if (event.stalled) out << " (stalled)";
  if (event.repeatDropped) out << " (first packet dropped as a repeat: data toggles out of step)";
  out << '\n';
  return out.str();
}

// Bytes still in pending_ are not written here, so the last Flush has to come before.
WireLogFile::~WireLogFile() {
  if (out_ != nullptr) std::fclose(out_);
}

bool WireLogFile::Open(const std::string& path, std::string* error) {
  std::string lower = path;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Case does not matter, and something must precede the ending: "Run.PCAP" is a capture, ".pcap"
  // alone is text.
  capture_ = lower.size() > 5 && lower.compare(lower.size() - 5, 5, ".pcap") == 0;
  out_ = std::fopen(path.c_str(), "wb");
  if (out_ == nullptr) {
    *error = "cannot write the wire log " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  if (capture_) Add(UsbPcapWriter::FileHeader());
  if (!Flush()) {
    *error = "cannot write the wire log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void WireLogFile::Follow(const std::string& portName, emu::machine::Sensor& sensor) {
  if (out_ == nullptr) return;
  if (capture_) {
    // A sensor plugged in gets the next free address, as from a hub; 0 is
    // the address of a device not yet set up.
    lastAddress_ = uint16_t(lastAddress_ % 127 + 1);
    // The sink keeps its own copy, as lastAddress_ moves on with the next sensor. The count runs 0
    // to 1, 126 to 127, then 127 back to 1.
    uint16_t address = lastAddress_;
    // The sink holds this object's address, so it must not be called after the object is gone;
    // Unfollow removes it.
    sensor.Wire().SetSink([this, address](const emu::usb::WireEvent& event) { AddPackets(event, address); }, true);
    return;
  }
  Add("# " + portName + " sensor " + sensor.InstanceId() + "\n");
  sensor.Wire().SetSink([this, portName](const emu::usb::WireEvent& event) { Add(WireLogLine(portName, event)); },
                        true);
}

void WireLogFile::AddPackets(const emu::usb::WireEvent& event, uint16_t address) {
  auto now = std::chrono::system_clock::now();
  // Covers the writer too, so request numbers follow the order of the packets in pending_.
  std::lock_guard guard(lock_);
  pending_ += writer_.Packets(event, address, now);
}

void WireLogFile::Unfollow(emu::machine::Sensor& sensor) {
  if (out_ != nullptr) sensor.Wire().SetSink({});
}

bool WireLogFile::Flush() {
  std::string pending;
  {
    // Held only for the swap, so sinks never wait for the disk.
    std::lock_guard guard(lock_);
    pending.swap(pending_);
  }
  if (out_ == nullptr) return true;
  // A failure is remembered for good, and the bytes taken are not put back.
  if (!pending.empty() && std::fwrite(pending.data(), 1, pending.size(), out_) != pending.size()) failed_ = true;
  if (std::fflush(out_) != 0) failed_ = true;
  return !failed_;
}

void WireLogFile::Add(const std::string& bytes) {
  std::lock_guard guard(lock_);
  pending_ += bytes;
}

}  // namespace orv
