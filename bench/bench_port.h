// What the benchmarks share: a COM port opened and set up the way a
// throughput-minded application sets it up, the byte stream they send, a
// loopback run through one or several ports, and the clocks they read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/win32/win32_comm.h"

namespace bench {

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds();
// Monotonic wall-clock time in seconds.
double WallSeconds();

uint8_t StreamByte(size_t at);

// Opens "\\.\COMn" for reading and writing, 115200 8N1 without handshake,
// a 64 KiB receive buffer, and reads that return what has arrived, waiting
// up to a second for the first byte. A handle that reads and writes from two
// threads at once is opened for overlapped requests: requests on a handle
// opened without it are served one at a time. INVALID_HANDLE_VALUE on failure.
HANDLE OpenPort(const std::string& portName, bool overlapped = false);

// ReadFile and WriteFile that wait for the request to finish, on any handle;
// `event` is the calling thread's own manual-reset event.
BOOL ReadWait(HANDLE port, HANDLE event, void* buffer, DWORD length, DWORD* done);
BOOL WriteWait(HANDLE port, HANDLE event, const void* buffer, DWORD length, DWORD* done);
// Reads of exactly `bytes` that wait up to five seconds.
bool SetWholeReads(HANDLE port);

// One port's part of a loopback run.
struct PortRun {
  double writeSeconds = 0;  // from the start to the return of the last write
  double readSeconds = 0;   // from the start to the return of the read that got the last byte
  size_t written = 0;
  size_t read = 0;
  size_t wrongBytes = 0;  // bytes that came back different from what was sent
  bool failed = false;
};

// Writes `bytes` to every port (opened overlapped) from a thread of its own while another thread
// reads them back, all ports at once; times are machine time (virtual or
// real, as the machine runs). The calling thread (the machine's) waits by
// moving the clock, so that virtual time keeps going. Clears each sensor's
// wire log now and then so that a long run does not keep every byte twice.
std::vector<PortRun> RunLoopback(emu::machine::Machine& machine,
                                 const std::vector<emu::machine::Sensor*>& sensors,
                                 const std::vector<HANDLE>& ports, size_t bytes, size_t writeChunk);

// Percentile (0..100) of a sample, nearest rank.
double Percentile(std::vector<double> sample, double percent);

}  // namespace bench
