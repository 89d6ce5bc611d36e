// The concurrent stress on a fixed set of seeds (CI), and the same stress for
// any seeds and any time (scripts/run-soak.sh):
//   ORV_CSTRESS_FIRST=<n> ORV_CSTRESS_SEEDS=<count> [ORV_CSTRESS_SECONDS=<s>]
//   [ORV_CSTRESS_CLOCK=real] [ORV_CSTRESS_ROUNDS=<r>] [ORV_CSTRESS_OPERATIONS=<o>]
//   [ORV_CSTRESS_PROCESSORS=1|2|both]
//   test_reliability --gtest_filter=ConcurrentStress.Soak
// Each seed names itself on stderr before it starts, so a run that a hang or
// a verifier report stops still says which seed did it. Processors: 2 unless
// asked; "both" gives odd seeds one processor and even seeds two.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "concurrent_stress.h"

namespace reliability {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerScale = 4;  // the sanitizers run each call several times slower
#else
constexpr int kSanitizerScale = 1;
#endif

struct FixedRun {
  const char* name;
  uint32_t seed;
  emu::machine::Clock clock;
  int rounds;
  int processors;
};

std::string Describe(const ConcurrentStressPlan& plan, const ConcurrentStressOutcome& outcome) {
  std::string text = "seed " + std::to_string(plan.seed) + ": " + std::to_string(outcome.operations) +
                     " operations, " + std::to_string(outcome.bytesEchoed) + " bytes echoed, " +
                     std::to_string(outcome.calmRounds) + " calm rounds checked whole";
  for (const auto& failure : outcome.failures) text += "\n  " + failure;
  return text;
}

ConcurrentStressOutcome RunOne(const ConcurrentStressPlan& plan) {
  std::fprintf(stderr, "[ stress   ] seed %u (%s clock, %d processor%s) starts\n", plan.seed,
               plan.clock == emu::machine::Clock::Real ? "real" : "virtual", plan.processors,
               plan.processors == 1 ? "" : "s");
  ConcurrentStressOutcome outcome = RunConcurrentStress(plan);
  std::fprintf(stderr, "[ stress   ] %s\n", Describe(plan, outcome).c_str());
  return outcome;
}

class ConcurrentStressFixed : public ::testing::TestWithParam<FixedRun> {};

TEST_P(ConcurrentStressFixed, EveryRequestEndsAndTheBytesKeepTheirOrder) {
  const FixedRun& run = GetParam();
  ConcurrentStressPlan plan;
  plan.seed = run.seed;
  plan.clock = run.clock;
  plan.rounds = run.rounds;
  plan.processors = run.processors;
  plan.operationsPerThread = 40 / kSanitizerScale;
  ConcurrentStressOutcome outcome = RunOne(plan);
  EXPECT_TRUE(outcome.Clean()) << Describe(plan, outcome);
  // The order checks mean something only when data flowed.
  EXPECT_GT(outcome.bytesEchoed, 0u) << Describe(plan, outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ConcurrentStressFixed,
    // Both processor counts in virtual time, and one seed on the real clock,
    // where the host's load moves the interleavings from run to run.
    ::testing::Values(FixedRun{"Virtual1", 1, emu::machine::Clock::Virtual, 6, 2},
                      FixedRun{"Virtual2", 2, emu::machine::Clock::Virtual, 6, 2},
                      FixedRun{"Virtual3", 3, emu::machine::Clock::Virtual, 6, 2},
                      FixedRun{"Virtual4", 4, emu::machine::Clock::Virtual, 6, 2},
                      FixedRun{"Virtual5OneProcessor", 5, emu::machine::Clock::Virtual, 6, 1},
                      FixedRun{"Virtual6OneProcessor", 6, emu::machine::Clock::Virtual, 6, 1},
                      FixedRun{"Real5", 5, emu::machine::Clock::Real, 2, 2}),
    [](const ::testing::TestParamInfo<FixedRun>& info) { return std::string(info.param.name); });

// A calm round's reader gets, ahead of the round's own bytes, what the sensor
// still held for the host from the round before: the close stopped the bulk
// read before it took them, and the next open's read takes them first. Those
// bytes went on the wire in the earlier round, so they count as held over,
// not as bytes of this round read twice; anything else extra is a fault.
TEST(ConcurrentStressCalmRound, TheReaderGetsWhatTheSensorHeldOverThenTheRoundsBytesEachOnce) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    Bytes heldOver, sent, back;
    bool whole;
  };
  const Case cases[] = {
      {"nothing held over", {}, {0x21, 0x22, 0x23}, {0x21, 0x22, 0x23}, true},
      {"held-over bytes ahead of the round's", {0x30, 0x31}, {0x21, 0x22}, {0x30, 0x31, 0x21, 0x22}, true},
      {"held-over bytes lost", {0x30, 0x31}, {0x21, 0x22}, {0x21, 0x22}, false},
      {"held-over bytes after the round's", {0x30}, {0x21}, {0x21, 0x30}, false},
      {"a byte of the round read twice", {}, {0x21, 0x22, 0x23}, {0x21, 0x22, 0x22, 0x23}, false},
      {"a held-over byte read twice in place of the next", {0x30, 0x31}, {0x21}, {0x30, 0x30, 0x21}, false},
      {"a byte the sensor never held", {0x30, 0x31}, {0x21}, {0x44, 0x31, 0x21}, false},
      {"a byte of the round lost", {0x30}, {0x21, 0x22}, {0x30, 0x22}, false},
  };
  for (const Case& c : cases) {
    std::string mismatch = CalmStreamMismatch(c.heldOver, c.sent, c.back);
    EXPECT_EQ(mismatch.empty(), c.whole) << c.name << ": " << mismatch;
  }
}

unsigned long Setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
}

// ORV_CSTRESS_PROCESSORS for this seed.
int ProcessorsFor(uint32_t seed) {
  const char* text = std::getenv("ORV_CSTRESS_PROCESSORS");
  if (text == nullptr) return 2;
  if (std::string(text) == "both") return seed % 2 == 1 ? 1 : 2;
  return std::strtol(text, nullptr, 10) == 1 ? 1 : 2;
}

// Any number of seeds, for as long as asked; does nothing unless asked.
TEST(ConcurrentStress, Soak) {
  unsigned long count = Setting("ORV_CSTRESS_SEEDS", 0);
  if (count == 0) GTEST_SKIP() << "set ORV_CSTRESS_SEEDS (scripts/run-soak.sh)";
  uint32_t first = uint32_t(Setting("ORV_CSTRESS_FIRST", 1));
  double seconds = double(Setting("ORV_CSTRESS_SECONDS", 0));
  const char* clock = std::getenv("ORV_CSTRESS_CLOCK");
  auto began = std::chrono::steady_clock::now();
  uint64_t operations = 0, failed = 0, seeds = 0;
  for (uint32_t seed = first; seed < first + count; ++seed) {
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (seconds > 0 && spent >= seconds) break;
    ConcurrentStressPlan plan;
    plan.seed = seed;
    plan.clock = clock != nullptr && std::string(clock) == "real" ? emu::machine::Clock::Real
                                                                  : emu::machine::Clock::Virtual;
    plan.processors = ProcessorsFor(seed);
    plan.rounds = int(Setting("ORV_CSTRESS_ROUNDS", 6));
    plan.operationsPerThread = int(Setting("ORV_CSTRESS_OPERATIONS", 40));
    ConcurrentStressOutcome outcome = RunOne(plan);
    operations += outcome.operations;
    ++seeds;
    if (!outcome.Clean()) {
      ++failed;
      ADD_FAILURE() << Describe(plan, outcome);
      std::fprintf(stderr, "[ stress   ] FAILED seed %u\n", seed);
    }
  }
  std::fprintf(stderr, "[ stress   ] soak: %llu seeds, %llu operations, %llu failed\n",
               static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(operations),
               static_cast<unsigned long long>(failed));
}

}  // namespace
}  // namespace reliability
