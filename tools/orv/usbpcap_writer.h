// The USB wire in the capture format of Windows USB captures: a pcap file of
// link type 249 whose packets carry USBPcap's packet header. Wireshark and
// tshark then show every control request with its setup packet and data
// (the communications-class requests and notifications by name, as they know
// the sensor's interfaces from its configuration descriptor in the same
// capture), every bulk and interrupt transfer with its bytes, and the pipe
// aborts and resets.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "emu/usb/wire_log.h"

namespace orv {

class UsbPcapWriter {
 public:
  // The file's header, written once before any packet.
  static std::string FileHeader();
  // The packets of one event on the wire of the device at this bus address
  // (1 to 127): the request as the host submits it, then its completion, both
  // stamped `when`. Not for two threads at once (each packet takes the next
  // request number).
  std::string Packets(const emu::usb::WireEvent& event, uint16_t device,
                      std::chrono::system_clock::time_point when);

 private:
  uint64_t nextRequest_ = 1;
};

}  // namespace orv
