/*
 * Prepares COM ports for the benchmarks and pumps a checkable byte stream through them under a
 * measured clock. RunLoopback gives each handle a writer and a reader thread, whose requests go
 * through WriteWait and ReadWait. Both ends derive their bytes from StreamByte, so a reader checks
 * data by its own offset and shares no buffer with the writer. Meanwhile the calling thread moves
 * the machine clock until a shared counter reaches zero, then joins the threads and returns one
 * PortRun per handle.
 */
#include "bench_port.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace bench {

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint8_t StreamByte(size_t at) {
  // Multiplicative hash of the offset, so a lost or shifted byte shows up as mismatches. Offset 1
  // gives x = 0x9E3779B1, and 0x9E ^ 0xEF ^ 0 = 0x71. The last term changes at each MiB.
  uint32_t x = uint32_t(at) * 2654435761u;
  return uint8_t((x >> 24) ^ (x >> 11) ^ uint32_t(at >> 20));
}

HANDLE OpenPort(const std::string& portName, bool overlapped) {
  std::string path = "\\\\.\\" + portName;
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return port;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // The current state is read first because the string sets only the fields it names; the
  // handshake lines are then set by hand.
  bool ok = GetCommState(port, &dcb) && BuildCommDCBA("baud=115200 parity=n data=8 stop=1", &dcb);
  if (ok) {
    dcb.fOutxCtsFlow = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    ok = SetCommState(port, &dcb) && SetupComm(port, 65536, 4096);
  }
  // Two MAXDWORD values with a finite constant select the mode that returns on the first data. A
  // read that times out succeeds with 0 bytes, which RunLoopback counts as idle. The zero write
  // timeouts let a write wait without limit.
  COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 1000, 0, 0};
  if (!ok || !SetCommTimeouts(port, &timeouts)) {
    CloseHandle(port);
    return INVALID_HANDLE_VALUE;
  }
  return port;
}

namespace {

// The OVERLAPPED lives on this stack frame, so a pending request must finish before the return;
// hence the final TRUE. A request that completes at once takes the first path and needs no wait.
template <typename Start>
BOOL Wait(HANDLE port, HANDLE event, DWORD* done, Start start) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  if (start(&overlapped)) return GetOverlappedResult(port, &overlapped, done, FALSE);
  if (GetLastError() != ERROR_IO_PENDING) return FALSE;
  return GetOverlappedResult(port, &overlapped, done, TRUE);
}

}  // namespace

BOOL ReadWait(HANDLE port, HANDLE event, void* buffer, DWORD length, DWORD* done) {
  return Wait(port, event, done, [&](OVERLAPPED* o) { return ReadFile(port, buffer, length, done, o); });
}

BOOL WriteWait(HANDLE port, HANDLE event, const void* buffer, DWORD length, DWORD* done) {
  return Wait(port, event, done, [&](OVERLAPPED* o) { return WriteFile(port, buffer, length, done, o); });
}

bool SetWholeReads(HANDLE port) {
  // Replaces the timeouts from OpenPort. Only the 5000 ms total can end a read early, and that
  // read still succeeds with a short count, so callers must check the count.
  COMMTIMEOUTS timeouts{0, 0, 5000, 0, 0};
  return SetCommTimeouts(port, &timeouts) != FALSE;
}

namespace {

double MachineSeconds(emu::machine::Machine& machine) {
  return double(machine.Now().count()) / 1e6;
}

}  // namespace

std::vector<PortRun> RunLoopback(emu::machine::Machine& machine,
                                 const std::vector<emu::machine::Sensor*>& sensors,
                                 const std::vector<HANDLE>& ports, size_t bytes, size_t writeChunk) {
  // Sized once and never grown, because the threads keep references to its elements.
  std::vector<PortRun> runs(ports.size());
  std::atomic<size_t> running{2 * ports.size()};
  std::vector<std::thread> threads;
  const double start = MachineSeconds(machine);
  for (size_t p = 0; p < ports.size(); ++p) {
    HANDLE port = ports[p];
    PortRun& run = runs[p];
    threads.emplace_back([&machine, &running, &run, port, bytes, writeChunk, start] {
      emu::machine::ApplicationThread attached("bench writer");
      HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      std::vector<uint8_t> chunk(writeChunk);
      while (run.written < bytes && !run.failed) {
        size_t length = std::min(writeChunk, bytes - run.written);
        for (size_t i = 0; i < length; ++i) chunk[i] = StreamByte(run.written + i);
        DWORD done = 0;
        if (!WriteWait(port, event, chunk.data(), DWORD(length), &done) || done != length) {
          run.failed = true;
        }
        run.written += done;
      }
      run.writeSeconds = MachineSeconds(machine) - start;
      CloseHandle(event);
      --running;
    });
    threads.emplace_back([&machine, &running, &run, port, bytes, start] {
      emu::machine::ApplicationThread attached("bench reader");
      HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      std::vector<uint8_t> buffer(16384);
      // Ten empty reads in a row end the loop, about 10 s of machine time with the timeouts from
      // OpenPort; any data resets the count.
      int idleReads = 0;
      while (run.read < bytes && idleReads < 10) {
        DWORD got = 0;
        if (!ReadWait(port, event, buffer.data(), DWORD(buffer.size()), &got)) break;
        idleReads = got == 0 ? idleReads + 1 : 0;
        for (DWORD i = 0; i < got; ++i) {
          if (buffer[i] != StreamByte(run.read + i)) ++run.wrongBytes;
        }
        run.read += got;
      }
      run.readSeconds = MachineSeconds(machine) - start;
      CloseHandle(event);
      if (run.read != bytes) run.failed = true;
      --running;
    });
  }
  const bool real = emu::CurrentClockMode() == emu::ClockMode::Real;
  int round = 0;
  while (running.load() != 0) {
    machine.AdvanceClock(std::chrono::milliseconds(real ? 20 : 1));
    // Wire logs are cleared every 64 rounds: 64 steps of 1 ms, or of 20 ms (1280 ms) on the real
    // clock.
    if (++round % 64 == 0) {
      for (emu::machine::Sensor* sensor : sensors) sensor->Wire().Clear();
    }
  }
  for (std::thread& t : threads) t.join();
  return runs;
}

double Percentile(std::vector<double> sample, double percent) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  // For 5 values the 50th percentile is ceil(2.5) = 3, the third smallest. The clamp turns rank 0,
  // from percent 0, into the smallest value.
  size_t rank = size_t(std::ceil(percent / 100.0 * double(sample.size())));
  return sample[std::clamp<size_t>(rank, 1, sample.size()) - 1];
}

}  // namespace bench
