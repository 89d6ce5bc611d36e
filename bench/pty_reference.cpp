/*
 * Sends the StreamByte sequence through a raw pseudo-terminal pair and back, timing it with the
 * same clocks as the COM port runs. A writer thread feeds the terminal end, an echo thread returns
 * what reaches the controlling end, and the calling thread reads and checks the result. The
 * terminal must be raw before the threads start, and they share only the failed flag.
 */
#include "pty_reference.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "bench_port.h"

namespace bench {
namespace {

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    // write may accept only part of the data, so the loop resumes after the n bytes taken; an
    // interrupted call is simply repeated.
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

}  // namespace

PtyRun RunPtyLoopback(size_t bytes, size_t writeChunk) {
  PtyRun run;
  int controller = -1;
  int terminal = -1;
  if (openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) {
    run.failed = true;
    return run;
  }
  termios raw{};
  tcgetattr(terminal, &raw);
  // Without raw mode the line discipline would echo input, translate line ends and act on control
  // characters, all of which occur in the stream.
  cfmakeraw(&raw);
  tcsetattr(terminal, TCSANOW, &raw);

  std::atomic<bool> failed{false};
  const double cpuStart = ProcessCpuSeconds();
  const double start = WallSeconds();
  std::thread echo([&] {
    std::vector<uint8_t> buffer(16384);
    size_t echoed = 0;
    while (echoed < bytes && !failed) {
      pollfd p{controller, POLLIN, 0};
      // Five seconds without data, or a poll error, ends the loop instead of blocking in read.
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = read(controller, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (!WriteAll(controller, buffer.data(), size_t(n))) break;
      echoed += size_t(n);
    }
  });
  std::thread writer([&] {
    std::vector<uint8_t> chunk(writeChunk);
    size_t written = 0;
    while (written < bytes && !failed) {
      size_t length = std::min(writeChunk, bytes - written);
      for (size_t i = 0; i < length; ++i) chunk[i] = StreamByte(written + i);
      if (!WriteAll(terminal, chunk.data(), length)) failed = true;
      written += length;
    }
  });
  std::vector<uint8_t> buffer(16384);
  while (run.bytes < bytes) {
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(terminal, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[size_t(i)] != StreamByte(run.bytes + size_t(i))) ++run.wrongBytes;
    }
    run.bytes += size_t(n);
  }
  // Both clocks are read before the joins, so thread shutdown is not counted in the figures.
  run.seconds = WallSeconds() - start;
  run.cpuSeconds = ProcessCpuSeconds() - cpuStart;
  // A short count sets the flag that the writer and echo loops test before each pass.
  failed = run.bytes != bytes;
  run.failed = failed;
  writer.join();
  close(controller);  // ends an echo thread still waiting
  echo.join();
  close(terminal);
  return run;
}

}  // namespace bench
