// Randomised stress in virtual time: two looped-back ports driven by a seeded
// generator of application and device activity (reads and writes of random
// lengths and timeouts, control requests with valid and short buffers, wait
// masks, purges, cancels, close and reopen; bursts and serial-state changes
// from the sensors). After every run each request has ended exactly once, the
// ports are back at their base counts, nothing is leaked once the sensors are
// gone, and what came back is an in-order copy of what was sent with loss
// only. A failing seed replays exactly: ORV_STRESS_SEED=<n> runs that one,
// ORV_STRESS_SEEDS=<count> a longer soak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/platform/nt_serial.h"
#include "hostile_fixture.h"

namespace reliability {
namespace {

constexpr int64_t kMillisecond = 10000;
constexpr int kSteps = 150;

// A request in flight with its buffers, which must outlive it.
struct InFlight {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  emu::PendingIo io;
  std::shared_ptr<int> completions = std::make_shared<int>(0);
  bool isRead = false;
  bool isWrite = false;
};

// One port of the run: its sensor, its handle, and the two byte streams.
struct Lane {
  Plugged* plugged = nullptr;
  std::shared_ptr<devices::HostileSensor> sensor;
  emu::DeviceFile file;
  std::vector<std::unique_ptr<InFlight>> requests;
  LONG baseRequests = 0;          // the started port's counts before the run
  LONG baseDpcs = 0;
  std::vector<uint8_t> injected;  // sensor bursts, 0x80 and above
};

// `part` occurs in `whole` in order, possibly with gaps.
bool IsSubsequence(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  size_t at = 0;
  for (uint8_t byte : part) {
    while (at < whole.size() && whole[at] != byte) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

class Stress : public HostileTest {
 protected:
  void RunSeed(uint32_t seed);

 private:
  void Step(Lane& lane, std::mt19937& random);
  void Track(Lane& lane, std::unique_ptr<InFlight> request) {
    auto counter = request->completions;
    request->io.OnDone([counter](const emu::IoResult&) { ++*counter; });
    lane.requests.push_back(std::move(request));
  }
};

void Stress::Step(Lane& lane, std::mt19937& random) {
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  auto request = std::make_unique<InFlight>();
  switch (pick(12)) {
    case 0:
    case 1: {  // a write of application bytes
      request->input.resize(1 + pick(700));
      for (auto& byte : request->input) byte = uint8_t(pick(0x80));
      request->isWrite = true;
      request->io = lane.file.WriteAsync(request->input);
      break;
    }
    case 2:
    case 3:
      request->output.resize(1 + pick(600));
      request->isRead = true;
      request->io = lane.file.ReadAsync(request->output);
      break;
    case 4: {  // timeouts: none, total, interval or return-at-once
      SERIAL_TIMEOUTS timeouts{};
      switch (pick(4)) {
        case 0: break;
        case 1: timeouts.ReadTotalTimeoutConstant = 1 + pick(100); break;
        case 2: timeouts.ReadIntervalTimeout = 1 + pick(20); break;
        case 3: timeouts.ReadIntervalTimeout = MAXULONG; break;
      }
      timeouts.WriteTotalTimeoutConstant = pick(2) ? 0 : 1 + pick(200);
      auto bytes = emu::BytesOf(timeouts);
      request->input.assign(bytes.begin(), bytes.end());
      request->io = lane.file.DeviceControlAsync(IOCTL_SERIAL_SET_TIMEOUTS, request->input);
      break;
    }
    case 5: {  // settings and queries, sometimes with a buffer too short
      static const ULONG kCodes[] = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_GET_BAUD_RATE,
                                     IOCTL_SERIAL_GET_COMMSTATUS, IOCTL_SERIAL_GET_MODEMSTATUS,
                                     IOCTL_SERIAL_SET_DTR,        IOCTL_SERIAL_CLR_DTR,
                                     IOCTL_SERIAL_GET_HANDFLOW,   IOCTL_SERIAL_GET_STATS,
                                     IOCTL_SERIAL_SET_QUEUE_SIZE, IOCTL_SERIAL_GET_PROPERTIES};
      ULONG code = kCodes[pick(sizeof(kCodes) / sizeof(kCodes[0]))];
      bool shortBuffer = pick(4) == 0;
      if (code == IOCTL_SERIAL_SET_BAUD_RATE) {
        static const ULONG kRates[] = {1200, 9600, 19200, 57600, 115200};
        SERIAL_BAUD_RATE baud{kRates[pick(5)]};
        auto bytes = emu::BytesOf(baud);
        request->input.assign(bytes.begin(), bytes.end() - (shortBuffer ? 1 : 0));
      } else if (code == IOCTL_SERIAL_SET_QUEUE_SIZE) {
        SERIAL_QUEUE_SIZE size{ULONG(64 + pick(16384)), 0};
        auto bytes = emu::BytesOf(size);
        request->input.assign(bytes.begin(), bytes.end() - (shortBuffer ? 1 : 0));
      } else {
        request->output.resize(shortBuffer ? 1 : 64);
      }
      request->io = lane.file.DeviceControlAsync(code, request->input, request->output);
      break;
    }
    case 6: {  // wait mask and a wait on it
      ULONG mask = pick(2) ? SERIAL_EV_RXCHAR | SERIAL_EV_DSR | SERIAL_EV_TXEMPTY : 0;
      lane.file.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, emu::BytesOf(mask));
      request->output.resize(sizeof(ULONG));
      request->io = lane.file.DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, request->output);
      break;
    }
    case 7: {  // purge: bytes may be lost, never reordered
      ULONG flags = 1 + pick(15);
      auto bytes = emu::BytesOf(flags);
      request->input.assign(bytes.begin(), bytes.end());
      request->io = lane.file.DeviceControlAsync(IOCTL_SERIAL_PURGE, request->input);
      break;
    }
    case 8:  // the application takes a request back
      if (!lane.requests.empty()) lane.requests[pick(uint32_t(lane.requests.size()))]->io.Cancel();
      return;
    case 9: {  // a burst from the line
      std::vector<uint8_t> burst(1 + pick(2000));
      for (auto& byte : burst) byte = uint8_t(0x80 + pick(0x80));
      lane.injected.insert(lane.injected.end(), burst.begin(), burst.end());
      lane.sensor->InjectReceived(burst);
      return;
    }
    case 10:
      lane.sensor->SendSerialState(uint16_t(pick(0x80)));
      return;
    case 11:
      emu::AdvanceClock(int64_t(pick(50)) * kMillisecond);
      return;
  }
  Track(lane, std::move(request));
}

void Stress::RunSeed(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  size_t driverBlocks = DriverBlocks();
  std::vector<Lane> lanes(2);
  for (size_t i = 0; i < lanes.size(); ++i) {
    Lane& lane = lanes[i];
    lane.sensor = NewSensor();
    // The same two sensors every seed, so a long soak does not use up the
    // machine's COM numbers.
    lane.plugged = &Plug(lane.sensor, "ORVS000" + std::to_string(i + 1));
    ASSERT_EQ(lane.plugged->arrival.addDevice, STATUS_SUCCESS);
    ASSERT_EQ(lane.plugged->arrival.start, STATUS_SUCCESS);
    ASSERT_NE(lane.plugged->Port(), nullptr);
    lane.baseRequests = InterlockedCompareExchange(&lane.plugged->Port()->PendingRequests, 0, 0);
    lane.baseDpcs = InterlockedCompareExchange(&lane.plugged->Port()->OutstandingDpcs, 0, 0);
    emu::OpenResult open = Open(*lane.plugged);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    lane.file = std::move(open.file);
    // Eight data bits, so the sensor's bytes above 0x7F arrive whole.
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    ASSERT_EQ(lane.file.DeviceControl(IOCTL_SERIAL_SET_LINE_CONTROL, emu::BytesOf(line)).status,
              STATUS_SUCCESS);
  }
  for (int step = 0; step < kSteps; ++step) {
    Lane& lane = lanes[random() % lanes.size()];
    Step(lane, random);
    emu::WaitForIdle();
  }

  size_t bytesBack = 0;
  for (auto& lane : lanes) {
    lane.file.Close();
    // Every byte the application offered, in order: what comes back is a
    // copy of it with gaps (purges, timeouts and cancels lose bytes, nothing
    // may reorder or invent them).
    std::vector<uint8_t> offered, received, receivedInjected;
    for (auto& request : lane.requests) {
      auto result = request->io.WaitFor(60000 * kMillisecond);
      ASSERT_TRUE(result.has_value()) << "a request never ended";
      emu::WaitForIdle();
      EXPECT_EQ(*request->completions, 1) << "a request did not end exactly once";
      if (request->isWrite) {
        offered.insert(offered.end(), request->input.begin(), request->input.end());
      }
      if (request->isRead) {
        for (size_t i = 0; i < result->information; ++i) {
          uint8_t byte = request->output[i];
          (byte < 0x80 ? received : receivedInjected).push_back(byte);
        }
      }
    }
    bytesBack += received.size() + receivedInjected.size();
    EXPECT_TRUE(IsSubsequence(received, offered)) << "echoed bytes out of order or invented";
    EXPECT_TRUE(IsSubsequence(receivedInjected, lane.injected)) << "line bytes out of order or invented";
    PPORT_RECORD port = lane.plugged->Port();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(InterlockedCompareExchange(&port->PendingRequests, 0, 0), lane.baseRequests);
    EXPECT_EQ(InterlockedCompareExchange(&port->OutstandingDpcs, 0, 0), lane.baseDpcs);
  }
  // The order check means something only when data flowed.
  EXPECT_GT(bytesBack, 0u);
  for (auto& lane : lanes) EXPECT_EQ(Rig().Remove(*lane.plugged), STATUS_SUCCESS);
  EXPECT_EQ(DriverBlocks(), driverBlocks) << "driver pool left after the sensors went";
  EXPECT_TRUE(emu::TakeVerifierReports().empty());
}

TEST_F(Stress, SeededRunsEndCleanAndKeepTheByteOrder) {
  uint32_t first = 1, count = 6;
  if (const char* one = std::getenv("ORV_STRESS_SEED")) {
    first = uint32_t(std::strtoul(one, nullptr, 10));
    count = 1;
  } else if (const char* soak = std::getenv("ORV_STRESS_SEEDS")) {
    count = uint32_t(std::strtoul(soak, nullptr, 10));
  }
  for (uint32_t seed = first; seed < first + count; ++seed) {
    RunSeed(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace reliability
