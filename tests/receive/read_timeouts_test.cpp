// Reads as an application sees them under each combination of read timeouts:
// when they return, with which status and with how many bytes, in virtual
// time with the bytes coming from the simulated sensor.
#include "started_port_fixture.h"

namespace receive_test {
namespace {

// MAXULONG in a timeout field selects a mode rather than a length of time; the tests below use it
// as interval, as multiplier and as constant.
constexpr ULONG kMax = 0xFFFFFFFF;

// Cycles through 90 consecutive values, 0x20 to 0x79 by default, so neighbouring bytes differ and
// a lost or swapped one shows up in a comparison.
std::vector<uint8_t> Sequence(size_t count, uint8_t first = 0x20) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(first + i % 90);
  return bytes;
}

using ReadTimeouts = StartedPortTest;

TEST_F(ReadTimeouts, ZeroLengthReadCompletesAtOnceWithoutTheQueue) {
  emu::DeviceFile file = Open();
  SetTimeouts(file, 0, 0, 0);
  // With all timeouts zero this read stays pending on an empty buffer. An empty read that had to
  // queue behind it could not complete, so the checks below show that it goes around.
  AsyncRead waiting(file, 4);
  Settle();
  std::vector<uint8_t> none;
  emu::IoResult empty = file.Read(none);
  EXPECT_EQ(empty.status, STATUS_SUCCESS);
  EXPECT_EQ(empty.information, 0u);
  EXPECT_FALSE(waiting.io.Done());
}

struct AtOnceCase {
  const char* what;
  ULONG interval, multiplier, constant;
  size_t length, buffered;
};

// Reads that return at once with what the receive buffer holds.
TEST_F(ReadTimeouts, ReadsThatReturnWhatIsBufferedAtOnce) {
  const AtOnceCase cases[] = {
      {"interval MAXULONG, totals 0", kMax, 0, 0, 10, 3},
      {"interval MAXULONG, totals 0, nothing buffered", kMax, 0, 0, 10, 0},
      {"MAXULONG/MAXULONG/500 with bytes buffered", kMax, kMax, 500, 10, 3},
      {"MAXULONG/MAXULONG/0 with bytes buffered", kMax, kMax, 0, 10, 2},
      {"MAXULONG/10/0 with bytes buffered", kMax, 10, 0, 100, 5},
      {"buffer holds more than asked", kMax, kMax, 500, 4, 6},
  };
  emu::DeviceFile file = Open();
  for (const AtOnceCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetTimeouts(file, c.interval, c.multiplier, c.constant);
    std::vector<uint8_t> sent = Sequence(c.buffered);
    // The bytes must arrive before the read is issued; otherwise the read would start on an empty
    // buffer and follow the waiting rules instead.
    Receive(sent);
    AsyncRead read(file, c.length);
    Settle();
    ASSERT_TRUE(read.io.Done());
    // The smaller side limits the read: 10 asked with 3 buffered gives 3, while 4 asked with 6
    // buffered gives 4 and leaves 2 behind.
    size_t expected = std::min(c.length, c.buffered);
    EXPECT_EQ(read.io.Wait().status, STATUS_SUCCESS);
    ASSERT_EQ(read.io.Wait().information, expected);
    EXPECT_EQ(read.Data(expected), std::vector<uint8_t>(sent.begin(), sent.begin() + long(expected)));
    // Leave nothing behind for the next case.
    SetTimeouts(file, kMax, 0, 0);
    // 64 is more than any case can leave over, and the timeouts just set make this read return
    // even when the buffer is already empty.
    std::vector<uint8_t> rest(64);
    file.Read(rest);
  }
}

struct TotalCase {
  const char* what;
  ULONG interval, multiplier, constant;
  size_t length;
  // Multiplier times length plus constant: 10 * 100 + 50 = 1050. With a multiplier of MAXULONG the
  // constant alone counts, hence 500 for a read of 10 bytes.
  int64_t timeoutMs;
};

// Reads on an empty buffer that end on their total timeout, at the moment the
// timeouts give and not a tick before.
TEST_F(ReadTimeouts, TotalTimeoutEndsAnEmptyReadAtItsDueTime) {
  const TotalCase cases[] = {
      {"MAXULONG/MAXULONG/500 waits 500 ms for one byte", kMax, kMax, 500, 10, 500},
      {"MAXULONG/10/0 of 100 bytes waits 1000 ms", kMax, 10, 0, 100, 1000},
      {"0/10/50 of 100 bytes: 1050 ms", 0, 10, 50, 100, 1050},
      {"MAXULONG/MAXULONG/0 expires at once", kMax, kMax, 0, 10, 0},
  };
  emu::DeviceFile file = Open();
  for (const TotalCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetTimeouts(file, c.interval, c.multiplier, c.constant);
    AsyncRead read(file, c.length);
    Settle();
    // A due time of 0 has no moment before it to check, and the subtraction below would give -1.
    if (c.timeoutMs > 0) {
      AdvanceMs(c.timeoutMs - 1);
      EXPECT_FALSE(read.io.Done()) << "not before its due time";
    }
    AdvancePastMs(1);
    ASSERT_TRUE(read.io.Done()) << "by the first tick after it";
    EXPECT_EQ(read.io.Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(read.io.Wait().information, 0u);
  }
}

TEST_F(ReadTimeouts, TotalTimeoutReportsTheBytesDeliveredSoFar) {
  emu::DeviceFile file = Open();
  SetTimeouts(file, 0, 10, 50);
  AsyncRead read(file, 100);
  Settle();
  AdvanceMs(300);
  Receive({'o', 'k'});
  // The total is 10 * 100 + 50 = 1050 ms from the start of the read. 300 + 749 = 1049 leaves it
  // pending, so the two bytes that came at 300 ms neither ended nor restarted it.
  AdvanceMs(749);
  EXPECT_FALSE(read.io.Done());
  AdvancePastMs(1);
  ASSERT_TRUE(read.io.Done());
  EXPECT_EQ(read.io.Wait().status, STATUS_TIMEOUT);
  ASSERT_EQ(read.io.Wait().information, 2u);
  EXPECT_EQ(read.Data(2), (std::vector<uint8_t>{'o', 'k'}));
  // Once the read is over, filling must point at the port's own buffer again and no longer at the
  // memory of a finished request.
  EXPECT_EQ(Port()->FillBuffer, Port()->RxBuffer);
}

TEST_F(ReadTimeouts, WithMultiplierMaxulongTheReadReturnsTheFirstByteAlone) {
  emu::DeviceFile file = Open();
  SetTimeouts(file, kMax, kMax, 500);
  AsyncRead read(file, 10);
  Settle();
  AdvanceMs(100);
  EXPECT_FALSE(read.io.Done());
  // Both bytes arrive together, yet the waiting read takes only the first and succeeds with 1 of
  // 10. A read that finds bytes already buffered takes as many as fit instead.
  Receive({'1', '2'});
  ASSERT_TRUE(read.io.Done());
  EXPECT_EQ(read.io.Wait().status, STATUS_SUCCESS);
  ASSERT_EQ(read.io.Wait().information, 1u);
  EXPECT_EQ(read.buffer[0], '1');
  EXPECT_EQ(Buffered(), std::vector<uint8_t>{'2'});
}

// No timeout at all: the read waits until it is full, however long that takes.
TEST_F(ReadTimeouts, ReadsWithoutTimeoutWaitUntilFull) {
  struct {
    const char* what;
    // A constant of MAXULONG switches the total off despite the multiplier. Added up in 32 bits, 7
    // * 4 + 0xFFFFFFFF would wrap to 27 ms, and the 30 second wait below would expose that.
    ULONG interval, multiplier, constant;
  } const cases[] = {{"constant MAXULONG", kMax, 7, kMax}, {"all zero", 0, 0, 0}};
  emu::DeviceFile file = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetTimeouts(file, c.interval, c.multiplier, c.constant);
    AsyncRead read(file, 4);
    Receive({'a', 'b'});
    AdvanceMs(30000);
    EXPECT_FALSE(read.io.Done());
    // The burst crosses the end of the read: two bytes were still wanted and three come.
    Receive({'c', 'd', 'e'});
    ASSERT_TRUE(read.io.Done());
    EXPECT_EQ(read.io.Wait().status, STATUS_SUCCESS);
    ASSERT_EQ(read.io.Wait().information, 4u);
    EXPECT_EQ(read.Data(4), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    // The byte after the full read goes to the receive buffer.
    EXPECT_EQ(Buffered(), std::vector<uint8_t>{'e'});
    EXPECT_EQ(Port()->FillBuffer, Port()->RxBuffer);
    // The leftover byte must go, or the next case would begin with it already buffered.
    SetTimeouts(file, kMax, 0, 0);
    std::vector<uint8_t> rest(8);
    file.Read(rest);
  }
}

TEST_F(ReadTimeouts, IntervalRunsOnlyAfterTheFirstByte) {
  emu::DeviceFile file = Open();
  SetTimeouts(file, 100, 0, 0);
  AsyncRead read(file, 10);
  Settle();
  AdvanceMs(5000);
  EXPECT_FALSE(read.io.Done()) << "no interval timeout before the first byte";

  Receive({'a'});
  AdvanceMs(60);
  Receive({'b', 'c'});  // a new byte inside the interval starts it again
  // This is 150 ms after the first byte but only 90 after the last, so the read is still pending.
  // The next step passes 110 ms after the last byte, beyond the interval of 100.
  AdvanceMs(90);
  EXPECT_FALSE(read.io.Done());
  AdvancePastMs(20);
  ASSERT_TRUE(read.io.Done());
  EXPECT_EQ(read.io.Wait().status, STATUS_TIMEOUT);
  ASSERT_EQ(read.io.Wait().information, 3u);
  EXPECT_EQ(read.Data(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(ReadTimeouts, IntervalOfAReadStartingWithBufferedBytesRunsFromItsStart) {
  emu::DeviceFile file = Open();
  SetTimeouts(file, 100, 0, 0);
  Receive({'x', 'y'});
  AdvanceMs(500);  // the bytes are old when the read starts
  AsyncRead read(file, 10);
  // Counted from the arrival of the bytes, 500 ms ago, the interval would already be over here.
  // Counted from the start of the read, it is pending at 99 ms and over by 101.
  Settle();
  EXPECT_FALSE(read.io.Done());
  AdvanceMs(99);
  EXPECT_FALSE(read.io.Done());
  AdvancePastMs(2);
  ASSERT_TRUE(read.io.Done());
  EXPECT_EQ(read.io.Wait().status, STATUS_TIMEOUT);
  EXPECT_EQ(read.io.Wait().information, 2u);
}

TEST_F(ReadTimeouts, LongIntervalsArePolledOncePerSecond) {
  emu::DeviceFile file = Open();
  // 20000 ms is the smallest interval that gets the long polling period; 19999 further down still
  // gets the short one.
  SetTimeouts(file, 20000, 0, 0);
  AsyncRead read(file, 10);
  Settle();
  EXPECT_EQ(Port()->IntervalPeriod, &Port()->LongIntervalPeriod);
  AdvanceMs(400);
  Receive({'z'});
  // The byte came at 400 ms, so the interval is over at 20400. The read is pending at 20300 and
  // must be done at 21500, which leaves room for a poll up to a second late.
  AdvanceMs(19900);
  EXPECT_FALSE(read.io.Done());
  AdvanceMs(1200);
  ASSERT_TRUE(read.io.Done()) << "ends at most one second late";
  EXPECT_EQ(read.io.Wait().status, STATUS_TIMEOUT);
  EXPECT_EQ(read.io.Wait().information, 1u);

  SetTimeouts(file, 19999, 0, 0);
  AsyncRead shortPoll(file, 10);
  Settle();
  EXPECT_EQ(Port()->IntervalPeriod, &Port()->ShortIntervalPeriod);
  // With no byte received and no total timeout this read would not end by itself, so it is
  // cancelled before the test leaves.
  shortPoll.io.Cancel();
  Settle();
}

TEST_F(ReadTimeouts, ACancelledReadReportsNoBytes) {
  emu::DeviceFile file = Open();
  SetTimeouts(file, 0, 0, 0);
  AsyncRead read(file, 10);
  Receive({'1', '2', '3', '4'});
  EXPECT_FALSE(read.io.Done());
  EXPECT_TRUE(read.io.Cancel());
  Settle();
  ASSERT_TRUE(read.io.Done());
  EXPECT_EQ(read.io.Wait().status, STATUS_CANCELLED);
  // Four bytes had reached the read before the cancel, but the count reported is still 0.
  EXPECT_EQ(read.io.Wait().information, 0u);
  // The next read starts on the receive buffer again.
  SetTimeouts(file, kMax, 0, 0);
  Receive({'5'});
  std::vector<uint8_t> buffer(4);
  emu::IoResult next = file.Read(buffer);
  // A count of 1 also shows that the four bytes of the cancelled read were not put back: the
  // buffer here has room for four, and '1' would have come first.
  EXPECT_EQ(next.information, 1u);
  EXPECT_EQ(buffer[0], '5');
}

TEST_F(ReadTimeouts, QueuedReadsRunInOrderBehindTheCurrentOne) {
  emu::DeviceFile file = Open();
  SetTimeouts(file, 0, 0, 0);
  AsyncRead first(file, 3);
  AsyncRead second(file, 2);
  // One burst fills both reads: three bytes complete the first and the other two must go on to the
  // second without new input. Without timeouts, only a full count completes either.
  Receive({'a', 'b', 'c', 'd', 'e'});
  ASSERT_TRUE(first.io.Done());
  ASSERT_TRUE(second.io.Done());
  EXPECT_EQ(first.Data(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(second.Data(2), (std::vector<uint8_t>{'d', 'e'}));
}

}  // namespace
}  // namespace receive_test
