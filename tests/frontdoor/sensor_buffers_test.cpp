// What the loopback sensor keeps: a small receive buffer that NAKs bulk OUT
// while it is full (so a writer with no reader is held back, as by real
// hardware, instead of the sensor growing without end), and bounded records
// of what it was sent and of what crossed its wire.
#include <gtest/gtest.h>

#include <vector>

#include "application_fixture.h"

namespace frontdoor_test {
namespace {

std::vector<uint8_t> Pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return bytes;
}

TEST_F(Application, AWriterWithNoReaderIsHeldBackByTheSensorsFullBufferAndLosesNothing) {
  OpenPort();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(port_, &dcb));
  ASSERT_TRUE(SetCommState(port_, &dcb));  // 8-bit data from here on
  // Reads return at once with what is there; a write gives up after 2 s.
  SetTimeouts(MAXDWORD, 0, 0, 0, 2000);
  const std::vector<uint8_t> data = Pattern(1 << 20);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  // The port's receive buffer, the sensor's buffer and the transmit ring hold
  // far less than a mebibyte: the write ends at its timeout with a short count.
  EXPECT_LT(written, data.size() / 2);
  EXPECT_GT(written, 0u);
  EXPECT_LE(sensor_->ReceivedCount(), written);

  // Everything the write took comes back, in order, once it is read.
  std::vector<uint8_t> back;
  std::vector<uint8_t> buffer(65536);
  for (int round = 0; round < 200 && back.size() < written; ++round) {
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr));
    back.insert(back.end(), buffer.begin(), buffer.begin() + got);
    if (got == 0) Settle();
  }
  ASSERT_EQ(back.size(), written);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

// The interrupt service both hands output to the transmit ring and takes in
// what the sensor sends. While it waits for room in the ring it must go on
// taking in: a loopback sensor with more to send than the port's receive ring
// holds takes no output until the host has read it, so a service deaf to
// reception while it waited would hold the write, and every flush behind it,
// for good.
TEST_F(Application, AWriteWaitingForRingRoomLetsTheSensorsDataInAndThenEnds) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(port_, &dcb));
  ASSERT_TRUE(SetCommState(port_, &dcb));  // 8-bit data from here on
  SetTimeouts(MAXDWORD, 0, 0);              // no write timeout

  // The sensor takes nothing for now: the write fills the transmit ring and
  // the service waits for room.
  sensor_->SetTakingData(false);
  const std::vector<uint8_t> data = Pattern(8000);
  Overlapped write;
  DWORD written = 0;
  ASSERT_FALSE(WriteFile(port_, data.data(), DWORD(data.size()), &written, write.get()));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  for (int i = 0; i < 5; ++i) Settle();
  ASSERT_FALSE(write.Signalled());

  // More arrives from the line than the receive ring holds, then the sensor
  // takes output again, once it has sent what it holds.
  std::vector<uint8_t> burst(40000);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = uint8_t(i * 13 + 5);
  sensor_->InjectReceived(burst);
  for (int i = 0; i < 5; ++i) Settle();
  sensor_->SetTakingData(true);

  for (int i = 0; i < 300 && !write.Signalled(); ++i) Settle();
  ASSERT_TRUE(write.Signalled()) << "the write is still waiting for room";
  ASSERT_TRUE(GetOverlappedResult(port_, write.get(), &written, FALSE));
  EXPECT_EQ(written, data.size());

  // The line's bytes, then the looped-back write, all of them, in order.
  std::vector<uint8_t> expected = burst;
  expected.insert(expected.end(), data.begin(), data.end());
  std::vector<uint8_t> back, buffer(65536);
  for (int round = 0; round < 200 && back.size() < expected.size(); ++round) {
    Overlapped read;
    DWORD got = 0;
    if (!ReadFile(port_, buffer.data(), DWORD(buffer.size()), &got, read.get())) {
      ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
      ASSERT_TRUE(GetOverlappedResult(port_, read.get(), &got, TRUE));
    }
    back.insert(back.end(), buffer.begin(), buffer.begin() + got);
    if (got == 0) Settle();
  }
  EXPECT_EQ(back, expected);
}

class BoundedRecords : public Application {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<emu::machine::Machine>();
    ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
    emu::machine::SensorSpec plan;
    plan.receivedRecordLimit = 3000;
    plan.wireRetention = 4096;
    sensor_ = &machine_->Plug(plan);
    ASSERT_EQ(sensor_->StartStatus(), STATUS_SUCCESS);
    portName_ = sensor_->PortName();
  }
};

TEST_F(BoundedRecords, KeepTheNewestBytesWhileTheWireLogsSinkSeesEveryEvent) {
  size_t streamedBulkOut = 0;
  sensor_->Wire().SetSink([&](const emu::usb::WireEvent& event) {
    if (event.kind == emu::usb::WireKind::Bulk && (event.endpoint & 0x80) == 0) streamedBulkOut += event.data.size();
  });
  OpenPort();
  SetTimeouts(MAXDWORD, 0, 0, 0, 0);
  const std::vector<uint8_t> data = Pattern(10000);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  ASSERT_EQ(written, data.size());
  // Once the write has returned, what is left in the ring leaves one chunk
  // per transmit poll.
  for (int i = 0; i < 3; ++i) Settle();
  ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
  sensor_->Wire().SetSink({});

  EXPECT_EQ(sensor_->ReceivedCount(), data.size());
  std::vector<uint8_t> kept = sensor_->ReceivedFromHost();
  ASSERT_EQ(kept.size(), 3000u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), data.end() - 3000));

  EXPECT_EQ(streamedBulkOut, data.size());
  size_t retained = 0;
  for (const emu::usb::WireEvent& event : sensor_->Wire().Events()) retained += event.data.size();
  EXPECT_LE(retained, 4096u + 1024u);  // the limit, or the one newest event beyond it
  EXPECT_GT(sensor_->Wire().Dropped(), 0u);
}

}  // namespace
}  // namespace frontdoor_test
