// A seeded soak of reception through the Win32 handle, on the virtual and on
// the real clock: the sensor sends numbered bytes in bursts, some far past the
// receive buffer's XOFF threshold, under every receive handshake; the
// application reads in random sizes, purges the receive buffer, closes with
// data unread and opens again, while the sensor now and then stalls its
// bulk-IN pipe. What the application reads is the sensor's stream in order,
// with bytes missing only where a purge or a close discarded them, never a
// byte invented or zeroed; one bulk read at most stands at the bus; nothing
// is left open or reported at the end. ORV_RECEIVE_SOAK_SEEDS=<n> runs more
// seeds, ORV_RECEIVE_SOAK_SEED=<s> replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "devices/orv_sensor.h"
#include "emu/machine/machine.h"
#include "emu/win32/win32_comm.h"

namespace frontdoor_test {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSteps = 40;  // keeps the sanitizer runs of CI short
#else
constexpr int kSteps = 250;
#endif

uint8_t NumberedByte(uint64_t n) { return uint8_t(1 + n % 251); }

// The application's view of the stream: where the next byte read must come
// from, and whether bytes may have been discarded since the last read. The
// numbering repeats every 251 bytes, so after a discard the position is known
// only modulo that period: every stretch between discards must be contiguous,
// and the last byte read at the end the last byte sent.
struct StreamCheck {
  uint64_t sent = 0;       // bytes the sensor was given
  uint64_t expected = 0;   // the number of the next byte to be read
  bool mayHaveGap = false; // a purge or a close discarded bytes since then
  uint64_t bytesRead = 0;
  int last = -1;           // the last byte read

  // Returns an empty string when `bytes` continue the stream as allowed.
  std::string Take(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return {};
    uint64_t at = expected;
    if (mayHaveGap) {
      // The first byte says how far the stream moved on, modulo the
      // numbering's period; the smallest such jump is taken.
      uint64_t skip = (uint64_t(bytes[0]) + 251 - NumberedByte(expected)) % 251;
      at = expected + skip;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != NumberedByte(at + i)) {
        return "byte " + std::to_string(bytesRead + i) + " of the reads is " +
               std::to_string(bytes[i]) + ", the stream has " + std::to_string(NumberedByte(at + i));
      }
    }
    expected = at + bytes.size();
    last = bytes.back();
    bytesRead += bytes.size();
    mayHaveGap = false;
    return {};
  }
};

class ReceiveSoak : public ::testing::TestWithParam<emu::machine::Clock> {
 protected:
  void RunSeed(uint32_t seed);
};

void ReceiveSoak::RunSeed(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const bool realClock = GetParam() == emu::machine::Clock::Real;
  std::mt19937 random(seed);
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };

  emu::machine::Machine machine(emu::machine::MachineOptions{.clock = GetParam()});
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  // No loopback plug: an XOFF or XON the port sends must not come back into
  // the stream.
  emu::machine::Sensor& sensor = machine.Plug({.loopback = false});
  ASSERT_EQ(sensor.StartStatus(), STATUS_SUCCESS);
  const std::string path = "\\\\.\\" + sensor.PortName();
  auto settle = [&] { machine.AdvanceClock(std::chrono::milliseconds(realClock ? 5 : 10)); };
  auto bulkReads = [&] { return sensor.Bus().OutstandingTransfers(devices::kBulkInEndpoint); };

  HANDLE port = INVALID_HANDLE_VALUE;
  auto open = [&] {
    port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
  };
  open();
  if (HasFatalFailure()) return;

  StreamCheck stream;
  std::vector<uint8_t> buffer(70000);
  size_t mostReads = 0;
  auto read = [&](size_t length) {
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(port, buffer.data(), DWORD(length), &count, nullptr)) << GetLastError();
    std::string fault = stream.Take(std::vector<uint8_t>(buffer.begin(), buffer.begin() + count));
    ASSERT_TRUE(fault.empty()) << fault;
  };

  for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: {  // a burst from the line, now and then far past the threshold
        size_t length = pick(4) == 0 ? 20000 + pick(60000) : 1 + pick(5000);
        std::vector<uint8_t> burst(length);
        for (size_t i = 0; i < length; ++i) burst[i] = NumberedByte(stream.sent + i);
        stream.sent += length;
        sensor.InjectReceived(burst);
        break;
      }
      case 3:
      case 4:
        read(1 + pick(pick(2) ? 70000 : 3000));
        break;
      case 5: {  // a receive handshake, or none
        static const DWORD kRts[] = {RTS_CONTROL_ENABLE, RTS_CONTROL_DISABLE,
                                     RTS_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE};
        static const DWORD kDtr[] = {DTR_CONTROL_ENABLE, DTR_CONTROL_DISABLE,
                                     DTR_CONTROL_HANDSHAKE};
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.fRtsControl = kRts[pick(4)];
        dcb.fDtrControl = kDtr[pick(3)];
        dcb.fInX = pick(2);
        dcb.fOutX = FALSE;
        ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
        break;
      }
      case 6:
        ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR | (pick(2) ? PURGE_RXABORT : 0)));
        stream.mayHaveGap = true;
        break;
      case 7:  // closed with whatever is unread, and opened again
        ASSERT_TRUE(CloseHandle(port));
        port = INVALID_HANDLE_VALUE;
        EXPECT_EQ(bulkReads(), 0u) << "a bulk read outlived the close";
        stream.mayHaveGap = true;
        if (pick(3) == 0) settle();
        open();
        break;
      case 8:
        sensor.StallEndpoint(devices::kBulkInEndpoint);
        break;
      case 9:
        settle();
        break;
    }
    mostReads = std::max(mostReads, bulkReads());
  }
  // The rest of the stream, with nothing discarded any more, under whatever
  // handshake the run left in force. Reception pauses for a few clock ticks
  // on its way (a full ring waits for its restart timer, a stalled pipe for
  // its reset and then that timer), so a few quiet reads are not the end
  // while the sensor still holds bytes: the drain goes on until a second of
  // machine time has passed with nothing read, long past any restart.
  if (!HasFatalFailure()) {
    const auto giveUp = std::chrono::seconds(1);
    auto lastByte = machine.Now();
    for (int quiet = 0; !HasFatalFailure();) {
      uint64_t before = stream.bytesRead;
      read(buffer.size());
      settle();
      mostReads = std::max(mostReads, bulkReads());
      if (stream.bytesRead != before) {
        quiet = 0;
        lastByte = machine.Now();
      } else {
        ++quiet;
      }
      bool sensorEmpty = sensor.Device().PendingToHost() == 0;
      if (quiet >= 5 && (sensorEmpty || machine.Now() - lastByte >= giveUp)) break;
    }
    EXPECT_EQ(sensor.Device().PendingToHost(), 0u) << "the sensor still has bytes to send";
    if (stream.sent != 0 && !stream.mayHaveGap) {
      EXPECT_EQ(stream.last, NumberedByte(stream.sent - 1)) << "the end of the stream never came";
    }
  }
  EXPECT_LE(mostReads, 1u) << "one bulk read per port";
  if (port != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(CloseHandle(port));
  }
  emu::machine::ShutdownReport report = machine.Shutdown();
  for (const auto& finding : report.reports) ADD_FAILURE() << finding.rule << ": " << finding.detail;
  EXPECT_EQ(report.handlesLeftOpen, 0u);
}

TEST_P(ReceiveSoak, SeededRunsKeepTheStreamWhole) {
  const bool realClock = GetParam() == emu::machine::Clock::Real;
  uint32_t first = 1, count = realClock ? 3 : 12;
  if (const char* one = std::getenv("ORV_RECEIVE_SOAK_SEED")) {
    first = uint32_t(std::strtoul(one, nullptr, 10));
    count = 1;
  } else if (const char* soak = std::getenv("ORV_RECEIVE_SOAK_SEEDS")) {
    count = uint32_t(std::strtoul(soak, nullptr, 10));
  }
  for (uint32_t seed = first; seed < first + count; ++seed) {
    RunSeed(seed);
    if (HasFailure()) {
      ADD_FAILURE() << "replay: ORV_RECEIVE_SOAK_SEED=" << seed << " --gtest_filter="
                    << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()
                    << "." << ::testing::UnitTest::GetInstance()->current_test_info()->name();
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ReceiveSoak,
                         ::testing::Values(emu::machine::Clock::Virtual, emu::machine::Clock::Real),
                         [](const auto& info) {
                           return info.param == emu::machine::Clock::Virtual ? "Virtual" : "Real";
                         });

}  // namespace
}  // namespace frontdoor_test
