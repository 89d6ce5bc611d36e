// The wire log of a whole serve session, written to a file as it goes: every
// sensor's wire log hands each event over as it happens (on the machine's
// threads, where no file is written), and the serve's main loop writes what
// has gathered.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

#include "emu/machine/machine.h"

namespace orv {

class WireLogFile {
 public:
  ~WireLogFile();
  // Opens (truncates) the file now, so a path that cannot be written is
  // found before serving starts. False with the reason in *error.
  bool Open(const std::string& path, std::string* error);
  bool Active() const { return out_ != nullptr; }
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

  std::FILE* out_ = nullptr;
  std::string path_;
  bool failed_ = false;
  std::mutex lock_;
  std::string pending_;  // under lock_: appended by the sinks, taken by Flush
};

// One line of the text form: the port, then what crossed.
std::string WireLogLine(const std::string& portName, const emu::usb::WireEvent& event);

}  // namespace orv
