// The wire log of a whole serve session, written to a file as it goes: every
// sensor's wire log hands each event over as it happens (on the machine's
// threads, where no file is written), and the serve's main loop writes what
// has gathered. A file named *.pcap gets the USB capture format (see
// usbpcap_writer.h), each sensor at a bus address of its own; any other name
// one line of text per event.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

#include "emu/machine/machine.h"
#include "usbpcap_writer.h"

namespace orv {

class WireLogFile {
 public:
  ~WireLogFile();
  // Opens (truncates) the file now, so a path that cannot be written is
  // found before serving starts (a capture gets its header at once). False
  // with the reason in *error.
  bool Open(const std::string& path, std::string* error);
  bool Active() const { return out_ != nullptr; }
  bool Capture() const { return capture_; }
  const std::string& Path() const { return path_; }

  // From now on every event of this sensor's wire reaches the file, the ones
  // still in its log first (what crossed while it was being set up).
  void Follow(const std::string& portName, emu::machine::Sensor& sensor);
  // Its events no longer reach the file (the sensor is gone).
  void Unfollow(emu::machine::Sensor& sensor);

  // Writes what has gathered; false once a write has failed.
  bool Flush();

 private:
  void Add(const std::string& bytes);
  void AddPackets(const emu::usb::WireEvent& event, uint16_t address);

  std::FILE* out_ = nullptr;
  std::string path_;
  bool capture_ = false;
  bool failed_ = false;
  uint16_t lastAddress_ = 0;  // the bus address the sensor followed last was given (main thread)
  std::mutex lock_;
  // Under lock_: pending_ appended by the sinks and taken by Flush; the
  // writer numbers the requests of every sensor's packets.
  std::string pending_;
  UsbPcapWriter writer_;
};

// One line of the text form: the port, then what crossed.
std::string WireLogLine(const std::string& portName, const emu::usb::WireEvent& event);

}  // namespace orv
