// The reference a Linux user would pick for a virtual serial link: a
// pseudo-terminal pair in raw mode. The application side writes and reads the
// same stream through the terminal end while a thread on the controlling end
// sends back what it gets, as the sensor's loopback plug does.
#pragma once
#include <cstddef>

namespace bench {

struct PtyRun {
  double seconds = 0;     // wall clock, first write to last byte read back
  double cpuSeconds = 0;  // the process's CPU time over the same span
  size_t bytes = 0;       // bytes that came back
  size_t wrongBytes = 0;
  bool failed = false;
};

PtyRun RunPtyLoopback(size_t bytes, size_t writeChunk);

}  // namespace bench
