// Write requests, flushes and XOFF counters as an application sees them on an
// open port, checked against what the sensor received.
#include <algorithm>

#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

class WriteRequestTest : public TransmitPortTest {
 protected:
  void SetUp() override {
    TransmitPortTest::SetUp();
    file_ = Open();
  }
  void TearDown() override {
    if (file_.IsOpen()) file_.Close();
    TransmitPortTest::TearDown();
  }

  void HoldOutput() {
    ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
  }
  void ReleaseOutput() {
    ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_XON).status, STATUS_SUCCESS);
  }
  std::unique_ptr<AsyncControl> XoffCounter(ULONG timeout, LONG counter, UCHAR xoffChar = 0x13) {
    SERIAL_XOFF_COUNTER request{};
    request.Timeout = timeout;
    request.Counter = counter;
    request.XoffChar = xoffChar;
    return std::make_unique<AsyncControl>(file_, IOCTL_SERIAL_XOFF_COUNTER, Bytes(request), 0);
  }
  ULONG QueuedOutput() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG count = Port()->QueuedOutputChars;
    IoReleaseCancelSpinLock(irql);
    return count;
  }

  emu::DeviceFile file_;
};

TEST_F(WriteRequestTest, WriteOfLengthZeroCompletesAtOnce) {
  std::vector<uint8_t> none;
  emu::IoResult result = file_.Write(none);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 0u);
}

TEST_F(WriteRequestTest, WriteReachesTheSensorAndCompletesWithItsLength) {
  std::vector<uint8_t> data = Pattern(3000, 1);
  emu::IoResult result = file_.Write(data);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 3000u);
  // The transmit thread takes each chunk when it is told of it or at its 3 ms
  // poll, whichever it meets first; the poll runs at a clock tick, so the
  // four chunks have gone by the fourth poll at the latest.
  AdvancePolls(4);
  EXPECT_EQ(SentBytes(), data);
  EXPECT_EQ(QueuedOutput(), 0u);
}

TEST_F(WriteRequestTest, TotalTimeoutCountsEachCharacterOfTheRequest) {
  struct Case {
    const char* name;
    bool xoffCounter;
    int64_t dueMs;
  } const cases[] = {{"50-byte write", false, 200}, {"XOFF counter", true, 102}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWriteTimeouts(file_, 2, 100);
    HoldOutput();
    std::unique_ptr<AsyncWrite> write;
    std::unique_ptr<AsyncControl> counter;
    emu::PendingIo* io;
    if (c.xoffCounter) {
      counter = XoffCounter(0, 5);
      io = &counter->io;
    } else {
      write = std::make_unique<AsyncWrite>(file_, Pattern(50, 2));
      io = &write->io;
    }
    AdvanceMs(c.dueMs - 1);
    EXPECT_FALSE(io->Done()) << "not before its due time";
    AdvancePastMs(1);
    ASSERT_TRUE(io->Done()) << "by the first tick after it";
    EXPECT_EQ(io->Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(io->Wait().information, 0u);
    ReleaseOutput();
    SetWriteTimeouts(file_, 0, 0);
    EXPECT_EQ(QueuedOutput(), 0u);
  }
  AdvanceMs(10);
  EXPECT_TRUE(SentBytes().empty());
}

TEST_F(WriteRequestTest, XoffCounterEndsByCountByNextWriteOrByItsTimeout) {
  enum class End { Count, NextWrite, Timeout };
  struct Case {
    const char* name;
    End end;
    NTSTATUS status;
  } const cases[] = {{"five characters received", End::Count, STATUS_SUCCESS},
                     {"a following write", End::NextWrite, STATUS_SERIAL_MORE_WRITES},
                     {"its 300 ms timeout", End::Timeout, STATUS_SERIAL_COUNTER_TIMEOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus().Wire().Clear();
    size_t sentBefore = SentBytes().size();
    const int64_t start = emu::ElapsedTime();
    auto counter = XoffCounter(c.end == End::Timeout ? 300 : 0, 5, 0x7E);
    AdvancePolls(2);
    ASSERT_EQ(SentBytes().size(), sentBefore + 1);
    EXPECT_EQ(SentBytes().back(), 0x7E) << "the counter's XOFF character goes out first";
    EXPECT_FALSE(counter->io.Done()) << "then it counts received characters";

    switch (c.end) {
      case End::Count: {
        Sensor().InjectReceived(std::vector<uint8_t>(4, 'a'));
        AdvancePolls(2);
        EXPECT_FALSE(counter->io.Done());
        Sensor().InjectReceived(std::vector<uint8_t>(1, 'b'));
        Settle();
        break;
      }
      case End::NextWrite: {
        AsyncWrite write(file_, Pattern(10, 3));
        Settle();
        EXPECT_EQ(write.io.Wait().status, STATUS_SUCCESS);
        break;
      }
      case End::Timeout:
        AdvanceToMs(start, 299);
        EXPECT_FALSE(counter->io.Done()) << "not before its due time";
        AdvancePastMs(1);
        break;
    }
    ASSERT_TRUE(counter->io.Done());
    EXPECT_EQ(counter->io.Wait().status, c.status);
    EXPECT_EQ(counter->io.Wait().information, 0u);
    EXPECT_EQ(Port()->CurrentXoffCounter, nullptr);
    EXPECT_EQ(QueuedOutput(), 0u);
    // Whatever was received is read away for the next case.
    std::vector<uint8_t> drain(64);
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXULONG;
    file_.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
    file_.Read(drain);
    AdvanceMs(10);
  }
}

TEST_F(WriteRequestTest, FlushCompletesWhenEveryEarlierWriteIsHandedOver) {
  HoldOutput();
  AsyncWrite first(file_, Pattern(100, 4));
  AsyncWrite second(file_, Pattern(100, 5));
  emu::PendingIo flush = file_.FlushAsync();
  AdvanceMs(10);
  EXPECT_FALSE(flush.Done());
  ReleaseOutput();
  Settle();
  EXPECT_EQ(first.io.Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(second.io.Wait().status, STATUS_SUCCESS);
  ASSERT_TRUE(flush.Done());
  EXPECT_EQ(flush.Wait().status, STATUS_SUCCESS);

  // Behind an XOFF counter the flush waits only for its XOFF character.
  auto counter = XoffCounter(0, 3);
  emu::PendingIo flush2 = file_.FlushAsync();
  Settle();
  ASSERT_TRUE(flush2.Done());
  EXPECT_EQ(flush2.Wait().status, STATUS_SUCCESS);
  EXPECT_FALSE(counter->io.Done());
  EXPECT_EQ(QueuedOutput(), 0u);
  counter->io.Cancel();
  EXPECT_EQ(counter->io.Wait().status, STATUS_CANCELLED);
}

TEST_F(WriteRequestTest, CancelledWriteEndsWithNothingCountedAndItsHandedOverBytesStillLeave) {
  Sensor().SetTakingBulkOut(false);
  std::vector<uint8_t> data = Pattern(8000, 6);
  AsyncWrite write(file_, data);
  Settle();
  // One chunk travels, the ring is full, the service waits for room.
  EXPECT_TRUE(Link()->WriterWaiting);
  ULONG handedOver = ULONG(data.size()) - Port()->WriteRemaining;
  EXPECT_GT(handedOver, 3000u);
  EXPECT_LT(handedOver, 8000u);

  write.io.Cancel();
  emu::IoResult result = write.io.Wait();
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  EXPECT_EQ(result.information, 0u);
  EXPECT_EQ(QueuedOutput(), 0u);

  Sensor().SetTakingBulkOut(true);
  AdvancePolls(8);
  std::vector<uint8_t> sent = SentBytes();
  EXPECT_EQ(sent.size(), handedOver);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), data.begin()));
}

// A write taken back while the service waits for room in the ring must not
// have one more byte read from its buffer, which its completion frees: the
// writes here end by cancel and by timeout in the middle of that wait, and
// the next write is handed over at once behind each of them.
TEST_F(WriteRequestTest, NothingIsReadFromAWriteTakenBackWhileTheServiceWaitsForRoom) {
  Sensor().SetTakingBulkOut(false);
  std::vector<std::unique_ptr<AsyncWrite>> writes;
  for (int round = 0; round < 6; ++round) {
    bool byTimeout = round % 2 == 1;
    SetWriteTimeouts(file_, 0, byTimeout ? 50 : 0);
    writes.push_back(std::make_unique<AsyncWrite>(file_, Pattern(6000, uint8_t(round * 40))));
    writes.push_back(std::make_unique<AsyncWrite>(file_, Pattern(300, uint8_t(round * 40 + 9))));
    Settle();
    auto& taken = writes[writes.size() - 2];
    if (byTimeout) {
      AdvanceMs(50);
    } else {
      taken->io.Cancel();
    }
    EXPECT_EQ(taken->io.Wait().status, byTimeout ? STATUS_TIMEOUT : STATUS_CANCELLED);
    // Let the ring drain so the short write behind goes through.
    Sensor().SetTakingBulkOut(true);
    AdvanceMs(30);
    EXPECT_EQ(writes.back()->io.Wait().status, STATUS_SUCCESS);
    Sensor().SetTakingBulkOut(false);
  }
  Sensor().SetTakingBulkOut(true);
  AdvanceMs(30);

  // What reached the sensor is, per round, a prefix of the taken-back write
  // and then the whole short write.
  std::vector<uint8_t> sent = SentBytes();
  size_t at = 0;
  for (size_t i = 0; i < writes.size(); i += 2) {
    const std::vector<uint8_t>& longOne = writes[i]->data;
    const std::vector<uint8_t>& shortOne = writes[i + 1]->data;
    size_t prefix = 0;
    while (at + prefix < sent.size() && prefix < longOne.size() &&
           sent[at + prefix] == longOne[prefix]) {
      ++prefix;
    }
    // Chunks go whole; the short write may begin like the long one.
    while (prefix % 256 != 0 && prefix > 0) --prefix;
    at += prefix;
    ASSERT_LE(at + shortOne.size(), sent.size()) << "round " << i / 2;
    EXPECT_TRUE(std::equal(shortOne.begin(), shortOne.end(), sent.begin() + long(at)))
        << "round " << i / 2;
    at += shortOne.size();
  }
  EXPECT_EQ(at, sent.size());
  EXPECT_EQ(QueuedOutput(), 0u);
}

// An immediate character that waits for room in a full ring is still the
// application's: its timeout or cancel ends it, and it is never sent later.
TEST_F(WriteRequestTest, AnImmediateCharacterWaitingForRoomEndsByItsTimeoutOrCancel) {
  struct Case {
    const char* name;
    ULONG timeoutMs;
    NTSTATUS status;
  } const cases[] = {{"its 100 ms timeout", 100, STATUS_TIMEOUT},
                     {"a cancel", 0, STATUS_CANCELLED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sensor().SetTakingBulkOut(false);
    FillRing(200);
    AdvancePolls(2);
    ASSERT_TRUE(Link()->TxBusy) << "a transfer the sensor does not take";
    FillRing(TX_RING_SIZE);  // the ring is full
    SetWriteTimeouts(file_, 0, c.timeoutMs);
    std::vector<uint8_t> ch{0x55};
    AsyncControl immediate(file_, IOCTL_SERIAL_IMMEDIATE_CHAR, ch, 0);
    AdvanceMs(50);
    ASSERT_FALSE(immediate.io.Done());
    if (c.timeoutMs == 0) {
      immediate.io.Cancel();
    } else {
      AdvancePastMs(c.timeoutMs);
    }
    ASSERT_TRUE(immediate.io.Done());
    EXPECT_EQ(immediate.io.Wait().status, c.status);
    Sensor().SetTakingBulkOut(true);
    AdvancePolls(8);  // the full ring leaves one chunk per poll
    std::vector<uint8_t> sent = SentBytes();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x55), 0) << "sent after it ended";
    EXPECT_EQ(QueuedOutput(), 0u);
    SetWriteTimeouts(file_, 0, 0);
  }
}

// Cleanup of the handle: an immediate character or XOFF counter that nothing
// bounds (held by a break without a write timeout; counting without a
// timeout) is cancelled, or it would keep the handle open for ever; one with
// a timer is left to end by itself.
TEST_F(WriteRequestTest, CleanupCancelsOutputCharactersThatNothingElseWouldEnd) {
  struct Case {
    const char* name;
    bool counter;
    ULONG timeoutMs;
    NTSTATUS status;
  } const cases[] = {
      {"immediate character, no write timeout", false, 0, STATUS_CANCELLED},
      {"immediate character with a write timeout", false, 300, STATUS_TIMEOUT},
      {"XOFF counter without a timeout", true, 0, STATUS_CANCELLED},
      {"XOFF counter with a timeout", true, 300, STATUS_SERIAL_COUNTER_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!file_.IsOpen()) file_ = Open();
    std::unique_ptr<AsyncControl> request;
    if (c.counter) {
      request = XoffCounter(c.timeoutMs, 5);
      AdvanceMs(10);
      ASSERT_EQ(Port()->CurrentXoffCounter, request->io.Irp()) << "it counts";
    } else {
      SetWriteTimeouts(file_, 0, c.timeoutMs);
      ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
      std::vector<uint8_t> ch{0x55};
      request = std::make_unique<AsyncControl>(file_, IOCTL_SERIAL_IMMEDIATE_CHAR, ch, 0);
      AdvanceMs(10);
    }
    ASSERT_FALSE(request->io.Done());
    file_.Cleanup();
    Settle();
    EXPECT_EQ(request->io.Done(), c.timeoutMs == 0);
    AdvanceMs(c.timeoutMs + 20);
    ASSERT_TRUE(request->io.Done());
    EXPECT_EQ(request->io.Wait().status, c.status);
    file_.Close();
  }
}

// The count of one XOFF counter ends while its completion is still queued,
// and the next counter takes the slot in between: each request ends once,
// with its own status, and the late completion leaves the new counter alone.
TEST_F(WriteRequestTest, ANewXoffCounterDoesNotTakeTheSlotOfOneStillCompleting) {
  auto first = XoffCounter(0, 5);
  AdvanceMs(10);
  ASSERT_EQ(Port()->CurrentXoffCounter, first->io.Irp());
  // Its count ends as the service ends it (status set, completion due), but
  // the completion has not run yet.
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  Port()->XoffCountdown = 0;
  first->io.Irp()->IoStatus.Status = STATUS_SUCCESS;
  KeReleaseSpinLock(&Port()->PortLock, irql);

  auto second = XoffCounter(0, 3);
  AdvanceMs(10);
  ASSERT_TRUE(first->io.Done()) << "the first counter was never completed";
  EXPECT_EQ(first->io.Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->CurrentXoffCounter, second->io.Irp());

  // The late completion of the first one runs now.
  QueuePortDpc(&Port()->XoffCounterCompleteDpc, nullptr, nullptr, Port());
  Settle();
  EXPECT_FALSE(second->io.Done()) << "the late completion ended the new counter";
  Sensor().InjectReceived(std::vector<uint8_t>(3, 'x'));
  Settle();
  ASSERT_TRUE(second->io.Done());
  EXPECT_EQ(second->io.Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(QueuedOutput(), 0u);
}

// A write that ends by its total timeout reports as written exactly the bytes
// already in the ring, and exactly those reach the device.
TEST_F(WriteRequestTest, ATimedOutWriteReportsExactlyTheBytesThatWillLeave) {
  Sensor().SetTakingBulkOut(false);
  std::vector<uint8_t> data = Pattern(9000, 4);
  SetWriteTimeouts(file_, 0, 100);
  AsyncWrite write(file_, data);
  AdvanceMs(150);
  ASSERT_TRUE(write.io.Done());
  emu::IoResult result = write.io.Wait();
  EXPECT_EQ(result.status, STATUS_TIMEOUT);
  EXPECT_GT(result.information, 0u);
  Sensor().SetTakingBulkOut(true);
  AdvanceMs(50);
  std::vector<uint8_t> sent = SentBytes();
  ASSERT_EQ(sent.size(), result.information);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), data.begin()));
}

TEST_F(WriteRequestTest, ImmediateCharacterGoesAheadOfHeldWriteData) {
  HoldOutput();
  AsyncWrite write(file_, Pattern(20, 7));
  UCHAR ch = 0x55;
  emu::IoResult immediate =
      file_.DeviceControl(IOCTL_SERIAL_IMMEDIATE_CHAR, std::span<const uint8_t>(&ch, 1));
  EXPECT_EQ(immediate.status, STATUS_SUCCESS);
  AdvancePolls(2);
  EXPECT_EQ(SentBytes(), std::vector<uint8_t>{0x55});
  EXPECT_FALSE(write.io.Done());
  ReleaseOutput();
  Settle();
  EXPECT_EQ(write.io.Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(QueuedOutput(), 0u);
}

}  // namespace
}  // namespace transmit_test
