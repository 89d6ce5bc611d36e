// Reception as an application sees it when the port is closed with data
// unread, when the receive buffer is purged while the sensor still has more to
// send, and when the sensor stalls a bulk pipe once: the stream goes on intact,
// with nothing lost but what the application discarded.
#include <algorithm>
#include <string>
#include <vector>

#include "application_fixture.h"
#include "devices/orv_sensor.h"

namespace frontdoor_test {
namespace {

// The n-th byte the sensor sends, never 0: a zeroed, lost or repeated byte
// breaks the sequence.
uint8_t NumberedByte(size_t n) { return uint8_t(1 + n % 251); }

std::vector<uint8_t> Numbered(size_t count, size_t from = 0) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = NumberedByte(from + i);
  return bytes;
}

// Each byte follows the one before it; returns the index of the first that
// does not, or the size when all do.
size_t FirstBreak(const std::vector<uint8_t>& bytes, size_t from) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != NumberedByte(from + i)) return i;
  }
  return bytes.size();
}

class Reception : public Application {
 protected:
  // Opens the fixture's handle with eight data bits, so every byte value
  // passes unmasked.
  void OpenPort() {
    Application::OpenPort();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_TRUE(SetCommState(port_, &dcb)) << GetLastError();
  }
  void SetHandshake(DWORD rtsControl, DWORD dtrControl) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    dcb.fRtsControl = rtsControl;
    dcb.fDtrControl = dtrControl;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    ASSERT_TRUE(SetCommState(port_, &dcb)) << GetLastError();
  }

  // Everything the port delivers until it has nothing more to give, in
  // reads of at most `chunk` bytes; the most bulk reads seen outstanding at
  // once along the way go to `mostReads`.
  std::vector<uint8_t> ReadAll(size_t chunk = 70000, size_t* mostReads = nullptr) {
    SetTimeouts(MAXDWORD, 0, 0);
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(chunk);
    for (int quiet = 0; quiet < 3;) {
      DWORD count = 0;
      EXPECT_TRUE(ReadFile(port_, buffer.data(), DWORD(buffer.size()), &count, nullptr));
      all.insert(all.end(), buffer.begin(), buffer.begin() + count);
      quiet = count == 0 ? quiet + 1 : 0;
      Settle();
      if (mostReads != nullptr) *mostReads = std::max(*mostReads, BulkReadsOutstanding());
    }
    return all;
  }

  // What the receive buffer holds.
  size_t InQueue() {
    DWORD errors = 0;
    COMSTAT status{};
    EXPECT_TRUE(ClearCommError(port_, &errors, &status));
    return status.cbInQue;
  }
  size_t BulkReadsOutstanding() { return sensor_->Bus().OutstandingTransfers(devices::kBulkInEndpoint); }
  size_t PendingAtSensor() { return sensor_->Device().PendingToHost(); }
};

// Closed with more unread than the receive buffer's XOFF threshold, so the
// bulk read was paused at the close: the next open must run one bulk read,
// not two on the same buffer.
TEST_F(Reception, AReopenAfterACloseWithUnreadDataDeliversTheStreamIntact) {
  OpenPort();
  // Up to the threshold: RTS is lowered and reception held. How many clock
  // ticks the bytes take to get there depends on the tick (each time RxRing
  // fills, the read waits for its restart timer), so the test waits for the
  // receive buffer itself to reach the threshold.
  sensor_->InjectReceived(Numbered(57344 + 100));
  for (int i = 0; i < 50 && InQueue() < 57344; ++i) Settle();
  ASSERT_GE(InQueue(), 57344u) << "the receive buffer reached its threshold";
  // The hold is in place: the read that takes what arrives now pauses.
  sensor_->InjectReceived(Numbered(50, 57344 + 100));
  for (int i = 0; i < 50 && BulkReadsOutstanding() != 0; ++i) Settle();
  ASSERT_EQ(BulkReadsOutstanding(), 0u) << "the bulk read paused";
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  Settle();
  // Still at the sensor, delivered after the next open.
  size_t left = PendingAtSensor();

  OpenPort();
  size_t mostReads = BulkReadsOutstanding();
  size_t sent = 57344 + 150;
  std::vector<uint8_t> got;
  // Trickled in, so that reads stand idle at the bus between the bursts.
  for (size_t i = 0; i < 20; ++i) {
    sensor_->InjectReceived(Numbered(1000, sent + i * 1000));
    Settle();
    mostReads = std::max(mostReads, BulkReadsOutstanding());
    std::vector<uint8_t> now = ReadAll(3000, &mostReads);
    got.insert(got.end(), now.begin(), now.end());
  }
  EXPECT_EQ(mostReads, 1u) << "one bulk read per port";
  EXPECT_EQ(got.size(), left + 20000u);
  EXPECT_EQ(FirstBreak(got, sent - left), got.size());
}

// Without any receive hold the service stops at the threshold, RxRing fills
// and the bulk read pauses. A purge of the receive buffer must not leave the
// port deaf: what RxRing holds and what the sensor still has come after it.
TEST_F(Reception, APurgeWhileTheBulkReadIsPausedKeepsTheRestOfTheStream) {
  struct Case {
    const char* name;
    DWORD rts;
    DWORD dtr;
  } const cases[] = {{"RTS off", RTS_CONTROL_DISABLE, DTR_CONTROL_ENABLE},
                     {"DTR handshake only", RTS_CONTROL_DISABLE, DTR_CONTROL_HANDSHAKE}};
  OpenPort();
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHandshake(c.rts, c.dtr);
    sensor_->InjectReceived(Numbered(80000, sent));
    for (int i = 0; i < 5; ++i) Settle();
    ASSERT_GT(PendingAtSensor(), 0u) << "the bulk read paused";
    DWORD errors = 0;
    COMSTAT status{};
    ASSERT_TRUE(ClearCommError(port_, &errors, &status));
    size_t buffered = status.cbInQue;
    ASSERT_GE(buffered, 57344u) << "the receive buffer reached its threshold";
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
    std::vector<uint8_t> got = ReadAll();
    // What the receive buffer held is gone, nothing else.
    EXPECT_EQ(got.size(), 80000u - buffered);
    EXPECT_EQ(FirstBreak(got, sent + buffered), got.size());
    sent += 80000;
  }
}

// The sensor stalls its bulk-IN endpoint once. Reception goes on after the
// driver has reset the pipe, and the next open works too.
TEST_F(Reception, AStallOfTheBulkInPipeIsRecovered) {
  OpenPort();
  sensor_->InjectReceived(Numbered(100));
  EXPECT_EQ(ReadAll(), Numbered(100));

  sensor_->StallEndpoint(devices::kBulkInEndpoint);
  Settle();
  sensor_->InjectReceived(Numbered(5000, 100));
  std::vector<uint8_t> got = ReadAll();
  EXPECT_EQ(got, Numbered(5000, 100));

  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  OpenPort();
  sensor_->InjectReceived(Numbered(300, 5100));
  EXPECT_EQ(ReadAll(), Numbered(300, 5100));
}

// A stall of the bulk-IN pipe while the port is closed shows at the next
// open's first read; that open and the ones after it still work.
TEST_F(Reception, AStallWhileClosedIsRecoveredByTheNextOpen) {
  OpenPort();
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  sensor_->StallEndpoint(devices::kBulkInEndpoint);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OpenPort();
    sensor_->InjectReceived(Numbered(700, size_t(round) * 700));
    EXPECT_EQ(ReadAll(), Numbered(700, size_t(round) * 700));
    ASSERT_TRUE(CloseHandle(port_));
    port_ = INVALID_HANDLE_VALUE;
  }
}

// The sensor stalls its bulk-OUT endpoint once: later writes reach it again.
TEST_F(Reception, AStallOfTheBulkOutPipeIsRecovered) {
  OpenPort();
  SetTimeouts(MAXDWORD, 0, 0, 0, 1000);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_, "one", 3, &written, nullptr));
  Settle();
  sensor_->StallEndpoint(devices::kBulkOutEndpoint);
  // Whatever this write reports (the stall lost its bytes), the port goes on.
  WriteFile(port_, "lost", 4, &written, nullptr);
  for (int i = 0; i < 3; ++i) Settle();
  // A loss after the write was reported written is told on the next write,
  // which is not sent; the one after it goes.
  if (!WriteFile(port_, "two", 3, &written, nullptr)) {
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_DEVICE));
    ASSERT_TRUE(WriteFile(port_, "two", 3, &written, nullptr));
  }
  for (int i = 0; i < 3; ++i) Settle();
  std::vector<uint8_t> at = sensor_->ReceivedFromHost();
  std::string seen(at.begin(), at.end());
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen.substr(0, 3), "one");
  EXPECT_EQ(seen.substr(seen.size() - 3), "two");

  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  OpenPort();
  SetTimeouts(MAXDWORD, 0, 0, 0, 1000);
  ASSERT_TRUE(WriteFile(port_, "three", 5, &written, nullptr));
  for (int i = 0; i < 3; ++i) Settle();
  at = sensor_->ReceivedFromHost();
  ASSERT_GE(at.size(), 5u);
  EXPECT_EQ(std::string(at.end() - 5, at.end()), "three");
}

// Every Plug and Play start gives the port its default line settings: eight
// data bits, and every received byte kept whole, as the line control reports
// (a mask of seven bits with a word length of eight took the top bit off
// each byte of an application that kept the defaults).
TEST_F(Reception, AfterAStartReceivedBytesArriveWholeWithTheDefaultEightBits) {
  const std::vector<uint8_t> high{0xFE, 0x80, 0xC1};
  OpenPort();  // eight data bits
  sensor_->InjectReceived(high);
  EXPECT_EQ(ReadAll(), high);
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;

  ASSERT_EQ(machine_->Restart(*sensor_), STATUS_SUCCESS);
  Application::OpenPort();  // the defaults, untouched
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  EXPECT_EQ(dcb.ByteSize, 8);
  sensor_->InjectReceived(high);
  EXPECT_EQ(ReadAll(), high);
}

// The sensor still holds the echo of what one open wrote when that open
// closes (its bulk IN answers nothing, so the bulk read waits at the bus and
// the close aborts it). The next open's reader gets that echo once, ahead of
// the echo of its own bytes: nothing of the aborted read is delivered again,
// and nothing is lost.
TEST_F(Reception, EchoTheSensorHeldAtACloseReachesTheNextOpenOnceAheadOfItsOwn) {
  const std::vector<uint8_t> first = Numbered(600), second = Numbered(400, 600);
  OpenPort();
  SetTimeouts(MAXDWORD, 0, 0, 0, 1000);
  sensor_->Device().SetEndpointBehaviour(devices::kBulkInEndpoint, emu::usb::Answer::Nak);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_, first.data(), DWORD(first.size()), &written, nullptr));
  for (int i = 0; i < 20 && PendingAtSensor() < first.size(); ++i) Settle();
  ASSERT_EQ(PendingAtSensor(), first.size()) << "the echo waits at the sensor";
  ASSERT_EQ(BulkReadsOutstanding(), 1u) << "a bulk read waits at the bus";
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  sensor_->Device().SetEndpointBehaviour(devices::kBulkInEndpoint, emu::usb::Answer::Ack);
  EXPECT_EQ(sensor_->Device().HeldForHost(), first);

  OpenPort();
  SetTimeouts(MAXDWORD, 0, 0, 0, 1000);
  ASSERT_TRUE(WriteFile(port_, second.data(), DWORD(second.size()), &written, nullptr));
  std::vector<uint8_t> got = ReadAll();
  EXPECT_EQ(got.size(), first.size() + second.size());
  EXPECT_EQ(FirstBreak(got, 0), got.size());
  std::vector<uint8_t> wire = sensor_->ReceivedFromHost();
  EXPECT_EQ(FirstBreak(wire, 0), first.size() + second.size()) << "each byte on the wire once";
}

}  // namespace
}  // namespace frontdoor_test
