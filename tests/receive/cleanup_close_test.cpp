// Cleanup and close with output in flight: what cleanup cancels and what it
// leaves to finish, and the XON a close owes the other side.
#include "started_port_fixture.h"

namespace receive_test {
namespace {

using CleanupClose = StartedPortTest;

// Drives an open port into states where requests cannot complete, then runs cleanup or close and
// looks at how each request ends. SetAllTimeouts() sets the write constant alone and zeroes the
// other timeouts, so reads have no time limit and only output can time out. Emulated time moves
// when a test advances it, which lets a test assert that a request is still pending before it
// triggers the end. Requests are held as pending objects and inspected after Settle().
void SetAllTimeouts(emu::DeviceFile& file, ULONG writeConstant) {
  SERIAL_TIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutConstant = writeConstant;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts)).status,
            STATUS_SUCCESS);
}

TEST_F(CleanupClose, CleanupCancelsReadsWritesAndTheWaitButLetsTheImmediateCharacterFinish) {
  emu::DeviceFile file = Open();
  SetAllTimeouts(file, 200);
  // Break holds transmission, so output stays where it is.
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);

  // With two reads and two writes, one of each is current and the other waits in the queue, so
  // cleanup is tested on both places.
  AsyncRead currentRead(file, 8);
  AsyncRead queuedRead(file, 8);
  std::vector<uint8_t> data(10, 'w');
  emu::PendingIo currentWrite = file.WriteAsync(data);
  emu::PendingIo queuedWrite = file.WriteAsync(data);
  // No event character arrives in this test, so the wait has nothing to complete it before the
  // cleanup.
  ULONG mask = SERIAL_EV_RXFLAG;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, emu::BytesOf(mask)).status,
            STATUS_SUCCESS);
  ULONG events = 0;
  emu::PendingIo wait =
      file.DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, emu::WritableBytesOf(events));
  UCHAR immediate = '!';
  emu::PendingIo immediateChar =
      file.DeviceControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, emu::BytesOf(immediate));
  Settle();
  // If a request had already finished here, its status below would say nothing about cleanup.
  for (emu::PendingIo* io : {&currentRead.io, &queuedRead.io, &currentWrite, &queuedWrite, &wait,
                             &immediateChar}) {
    ASSERT_FALSE(io->Done());
  }

  EXPECT_EQ(file.Cleanup().status, STATUS_SUCCESS);
  Settle();
  for (emu::PendingIo* io : {&currentRead.io, &queuedRead.io, &currentWrite, &queuedWrite, &wait}) {
    ASSERT_TRUE(io->Done());
    EXPECT_EQ(io->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(io->Wait().information, 0u);
  }
  EXPECT_FALSE(immediateChar.Done()) << "an immediate character is left to finish";
  // Break is still on, so the character cannot be sent. The write constant of 200 ms ends it with
  // a timeout, not a cancellation.
  AdvancePastMs(200);
  ASSERT_TRUE(immediateChar.Done());
  EXPECT_EQ(immediateChar.Wait().status, STATUS_TIMEOUT);
}

TEST_F(CleanupClose, CleanupLeavesACountingXoffCounterToFinish) {
  emu::DeviceFile file = Open();
  // A write constant of 0 sets no time limit on output, leaving the counter's own timeout of 1000
  // ms as the one that applies.
  SetAllTimeouts(file, 0);
  SERIAL_XOFF_COUNTER counter{};
  counter.Timeout = 1000;
  counter.Counter = 3;
  counter.XoffChar = 0x13;
  emu::PendingIo xoff = file.DeviceControlAsync(IOCTL_SERIAL_XOFF_COUNTER, emu::BytesOf(counter));
  // Ten milliseconds are enough for the XOFF to go out and far below the 1000 ms timeout.
  AdvanceMs(10);
  ASSERT_FALSE(xoff.Done());
  ASSERT_NE(Port()->CurrentXoffCounter, nullptr) << "its XOFF has gone out and it counts";

  EXPECT_EQ(file.Cleanup().status, STATUS_SUCCESS);
  Settle();
  EXPECT_FALSE(xoff.Done());
  // The characters it counts arrive: it ends with success.
  Receive({'a', 'b', 'c'});
  // Three characters bring the count of 3 to its end, so success shows that the counter kept
  // working after the cleanup.
  ASSERT_TRUE(xoff.Done());
  EXPECT_EQ(xoff.Wait().status, STATUS_SUCCESS);
}

// A counter that cleanup left to finish by its timer must not outlive the
// handle's close: still counting at the next open, it would count that
// open's characters and complete from them. The close ends it, and the next
// open starts with no count running and every byte its own.
TEST_F(CleanupClose, ACounterLeftCountingAtCloseCountsNothingOfTheNextOpen) {
  emu::PendingIo xoff;
  {
    emu::DeviceFile file = Open();
    SetAllTimeouts(file, 0);
    SERIAL_XOFF_COUNTER counter{};
    counter.Timeout = 1000;
    counter.Counter = 3;
    counter.XoffChar = 0x13;
    xoff = file.DeviceControlAsync(IOCTL_SERIAL_XOFF_COUNTER, emu::BytesOf(counter));
    AdvanceMs(10);
    ASSERT_NE(Port()->CurrentXoffCounter, nullptr) << "its XOFF has gone out and it counts";
    file.Close();
  }
  Settle();
  ASSERT_TRUE(xoff.Done());
  EXPECT_EQ(xoff.Wait().status, STATUS_CANCELLED);

  emu::DeviceFile file = Open();
  EXPECT_EQ(Port()->XoffCountdown, 0);
  EXPECT_EQ(Port()->CurrentXoffCounter, nullptr);
  Receive({'a', 'b', 'c'});
  std::vector<uint8_t> buffer(3);
  emu::IoResult read = file.Read(buffer);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(CleanupClose, CloseAfterThisSideSentXoffSendsAnXon) {
  {
    emu::DeviceFile file = Open();
    // Ten free bytes: the buffer reaches its XOFF threshold at once.
    SetFlow(file, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE, 0,
            LONG(Port()->RxBufferSize - 10));
    // The limit is compared with the free space. In a 64 KiB buffer it is 65526, and 20 unread
    // bytes leave 65516 free, which is below it.
    Receive(std::vector<uint8_t>(20, 'r'));
    AdvancePolls(2);
    ASSERT_NE(Port()->RxHoldReasons & RX_HOLD_XOFF, 0u);
    std::vector<uint8_t> sent = Sensor().ReceivedFromHost();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 0x13) << "the XOFF went out";
    file.Close();
  }
  // The XON is sent on the way out, so the device's record is read again after the port has
  // settled.
  Settle();
  std::vector<uint8_t> sent = Sensor().ReceivedFromHost();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), 0x11) << "close hands an XON to the transmitter before it stops";
  EXPECT_EQ(Port()->RxHoldReasons, 0u);
}

}  // namespace
}  // namespace receive_test
