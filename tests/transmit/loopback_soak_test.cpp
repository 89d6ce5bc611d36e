// A long run through the sensor in loopback: an application thread writes a
// pseudo-random stream in writes of random sizes while the test reads it back
// with random read sizes and timeouts; every byte must come back, in order.
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kDefaultSoakMebibytes = 2;  // keeps the sanitizer runs of CI short
#else
constexpr size_t kDefaultSoakMebibytes = 64;
#endif

// ORV_SOAK_MIB sets the length of the run (for example 64 under the thread
// sanitizer for the full soak, or more for a longer one on demand).
size_t SoakBytes() {
  const char* text = std::getenv("ORV_SOAK_MIB");
  size_t mebibytes = text ? std::strtoul(text, nullptr, 10) : kDefaultSoakMebibytes;
  return (mebibytes == 0 ? kDefaultSoakMebibytes : mebibytes) << 20;
}

const size_t kSoakBytes = SoakBytes();

uint8_t StreamByte(size_t at) {
  uint32_t x = uint32_t(at) * 2654435761u;
  return uint8_t((x >> 24) ^ (x >> 11) ^ uint32_t(at >> 20));
}

using LoopbackSoakTest = TransmitPortTest;

TEST_F(LoopbackSoakTest, SixtyFourMebibytesComeBackByteExact) {
  Sensor().SetLoopback(true);
  emu::DeviceFile file = Open();
  // Eight data bits, so received bytes are not masked to seven.
  SERIAL_LINE_CONTROL line{};
  line.WordLength = 8;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_LINE_CONTROL, emu::BytesOf(line)).status,
            STATUS_SUCCESS);
  std::mt19937 readRandom(20261218);
  std::atomic<bool> failed{false};

  std::thread writer([&file, &failed] {
    emu::AttachedThread attached("soak writer");
    std::mt19937 random(7);
    std::vector<uint8_t> chunk;
    size_t at = 0;
    while (at < kSoakBytes && !failed) {
      size_t length = std::min<size_t>(1 + random() % 8192, kSoakBytes - at);
      chunk.resize(length);
      for (size_t i = 0; i < length; ++i) chunk[i] = StreamByte(at + i);
      emu::IoResult result = file.Write(chunk);
      if (result.status != STATUS_SUCCESS || result.information != length) {
        ADD_FAILURE() << "write of " << length << " at " << at << ": " << std::hex
                      << result.status;
        failed = true;
      }
      at += length;
    }
  });

  std::vector<uint8_t> buffer;
  size_t at = 0;
  size_t mismatches = 0;
  while (at < kSoakBytes && !failed) {
    SERIAL_TIMEOUTS timeouts{};
    switch (readRandom() % 3) {
      case 0:  // whatever is there
        timeouts.ReadIntervalTimeout = MAXULONG;
        break;
      case 1:  // a gap between characters ends it
        timeouts.ReadIntervalTimeout = 1 + readRandom() % 5;
        break;
      default:  // a total limit
        timeouts.ReadTotalTimeoutMultiplier = readRandom() % 2;
        timeouts.ReadTotalTimeoutConstant = 1 + readRandom() % 20;
        break;
    }
    file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
    buffer.resize(1 + readRandom() % 16384);
    emu::IoResult result = file.Read(buffer);
    if (result.status != STATUS_SUCCESS && result.status != STATUS_TIMEOUT) {
      ADD_FAILURE() << "read at " << at << ": " << std::hex << result.status;
      failed = true;
    }
    for (size_t i = 0; i < result.information; ++i) {
      if (buffer[i] != StreamByte(at + i)) ++mismatches;
    }
    if (mismatches != 0) {
      ADD_FAILURE() << mismatches << " wrong bytes within " << result.information
                    << " bytes read at " << at;
      failed = true;
    }
    at += result.information;
    if (result.information == 0) emu::AdvanceClock(kMillisecond);
  }
  writer.join();
  EXPECT_EQ(at, kSoakBytes);
  EXPECT_EQ(SentBytes().size(), kSoakBytes);
  file.Close();
}

}  // namespace
}  // namespace transmit_test
