// Concurrent seeded stress through the Win32 front door and the embedding API:
// per port several application threads at once (a reader, two writers, a
// waiter and a thread that changes settings, purges, cancels and sends
// immediate characters), while the machine's own thread plugs, pulls, stops,
// sleeps and wakes sensors, makes them misbehave and sends them bursts.
//
// One seed fixes what every thread and the machine do; with several threads
// the interleaving of a real-time scheduler still varies from run to run, so a
// failing seed is replayed by running it again (most failures come back within
// a few repeats). What every seed must keep:
//   - every request ends, with a status Windows could give for it;
//   - no verifier report, no hang (the machine's hang detection aborts);
//   - nothing left at shutdown;
//   - what the reader gets is, per writer, an in-order copy of what went over
//     the wire, and the wire an in-order copy of what the writer offered: loss
//     only, never a reordered, repeated or invented byte; in a calm round
//     (no purge, cancel, removal, line trouble, overrun) nothing is lost,
//     the sensor's own bursts included.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emu/machine/machine.h"

namespace reliability {

struct ConcurrentStressPlan {
  uint32_t seed = 1;
  emu::machine::Clock clock = emu::machine::Clock::Virtual;
  // Processors of the machine, 1 or 2. With one, every DPC and thread shares
  // it and the clock ticks as a uniprocessor kernel's does (10.0144 ms); with
  // two, DPCs run beside the threads and each other.
  int processors = 2;
  int ports = 2;
  // Rounds of open, traffic, close; between rounds the machine events that
  // need the ports closed (stop, restart, sleep, orderly removal).
  int rounds = 6;
  // Operations of each application thread per round.
  int operationsPerThread = 40;
  // Ends each round's programs early once this much wall time has passed
  // since the run began (0: no limit); the soak uses it to bound a seed.
  double wallSecondsLimit = 0;
};

struct ConcurrentStressOutcome {
  uint64_t operations = 0;    // Win32 calls of the application threads and machine events
  uint64_t bytesEchoed = 0;   // application bytes that came back to the reader
  uint64_t calmRounds = 0;    // rounds checked for no loss at all
  std::vector<std::string> failures;
  bool Clean() const { return failures.empty(); }
};

// Boots a machine, runs the plan and shuts the machine down. One machine runs
// per process at a time, so neither may another.
ConcurrentStressOutcome RunConcurrentStress(const ConcurrentStressPlan& plan);

// The calm-round comparison of one stream (a writer's echo, or the sensor's
// bursts): the reader must get first what of the stream the sensor still held
// for the host when the round's open began (bytes of an earlier round that
// went on the wire, or were sent, before that round's close), then exactly
// what the round itself sent, each byte once. Empty when it did; otherwise
// what differs.
std::string CalmStreamMismatch(const std::vector<uint8_t>& heldOver, const std::vector<uint8_t>& sent,
                               const std::vector<uint8_t>& back);

}  // namespace reliability
