// Flow control and purge as an application sees them on an open port: DTR,
// RTS and the XON/XOFF characters on the wire, and what each purge bit
// empties or ends.
#include "emu/kernel/debug_output.h"
#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

class FlowPurgeTest : public TransmitPortTest {
 protected:
  void SetUp() override {
    TransmitPortTest::SetUp();
    file_ = Open();
  }
  void TearDown() override {
    if (file_.IsOpen()) file_.Close();
    TransmitPortTest::TearDown();
  }

  SERIAL_STATUS CommStatus() {
    SERIAL_STATUS status{};
    EXPECT_EQ(file_.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, emu::WritableBytesOf(status))
                  .status,
              STATUS_SUCCESS);
    return status;
  }
  void ReadNow(size_t count) {
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXULONG;
    file_.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
    std::vector<uint8_t> buffer(count);
    EXPECT_EQ(file_.Read(buffer).information, count);
  }
  void Purge(ULONG mask) {
    EXPECT_EQ(file_.DeviceControl(IOCTL_SERIAL_PURGE, emu::BytesOf(mask)).status, STATUS_SUCCESS);
  }
  size_t ControlLineRequests() {
    return Bus().Wire().Requests(devices::kSetControlLineState).size();
  }
  bool RtsUp() { return (UartReadMcr(Port()) & UART_MCR_RTS) != 0; }
  bool DtrUp() { return (UartReadMcr(Port()) & UART_MCR_DTR) != 0; }
  ULONG RxHolds() {
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    ULONG holds = Port()->RxHoldReasons;
    KeReleaseSpinLock(&Port()->PortLock, irql);
    return holds;
  }
  ULONG TxHolds() {
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    ULONG holds = Port()->TxHoldReasons;
    KeReleaseSpinLock(&Port()->PortLock, irql);
    return holds;
  }

  emu::DeviceFile file_;
};

TEST_F(FlowPurgeTest, DtrHandshakeHoldsAboveTheXoffLimitAndReleasesAtTheXonLimit) {
  ASSERT_EQ(Port()->RxBufferSize, 65536u);
  SetFlow(file_, SERIAL_DTR_CONTROL, 0, 32768, 1024);
  Sensor().InjectReceived(std::vector<uint8_t>(60000, 'd'));
  AdvanceMs(200);
  ASSERT_EQ(CommStatus().AmountInInQueue, 60000u);

  size_t before = ControlLineRequests();
  SetFlow(file_, SERIAL_DTR_HANDSHAKE, 0, 32768, 8192);
  EXPECT_NE(RxHolds() & RX_HOLD_DTR, 0u);
  EXPECT_FALSE(DtrUp());
  EXPECT_EQ(ControlLineRequests(), before + 1);
  EXPECT_EQ(Sensor().ControlLineState() & 0x01, 0) << "DTR went down on the wire";

  // The same handflow again changes nothing.
  SetFlow(file_, SERIAL_DTR_HANDSHAKE, 0, 32768, 8192);
  EXPECT_EQ(ControlLineRequests(), before + 1);
  EXPECT_NE(RxHolds() & RX_HOLD_DTR, 0u);

  ReadNow(60000 - 32769);
  EXPECT_NE(RxHolds() & RX_HOLD_DTR, 0u) << "32769 bytes left is above XonLimit";
  ReadNow(1);
  EXPECT_EQ(RxHolds() & RX_HOLD_DTR, 0u);
  EXPECT_TRUE(DtrUp());
}

TEST_F(FlowPurgeTest, TurningAutoReceiveOffWhileXoffIsInForceSendsXon) {
  // XOFF once ten characters are buffered.
  SetFlow(file_, SERIAL_DTR_CONTROL, SERIAL_AUTO_RECEIVE, 0, 65536 - 10);
  Sensor().InjectReceived(std::vector<uint8_t>(20, 'r'));
  Settle();
  AdvanceMs(10);
  EXPECT_EQ(SentBytes(), std::vector<uint8_t>{0x13});
  EXPECT_NE(RxHolds() & RX_HOLD_XOFF, 0u);

  SetFlow(file_, SERIAL_DTR_CONTROL, 0, 0, 65536 - 10);
  AdvanceMs(10);
  EXPECT_EQ(SentBytes(), (std::vector<uint8_t>{0x13, 0x11}));
  EXPECT_EQ(RxHolds() & RX_HOLD_XOFF, 0u);
  EXPECT_EQ(TxHolds(), 0u);
}

TEST_F(FlowPurgeTest, TurningAutoTransmitOffEndsAnXoffHoldAndSendsXon) {
  SetFlow(file_, SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT);
  Sensor().InjectReceived(std::vector<uint8_t>{0x13});
  Settle();
  ASSERT_EQ(TxHolds(), TX_HOLD_XOFF);
  AsyncWrite write(file_, Pattern(10, 3));
  AdvanceMs(10);
  EXPECT_FALSE(write.io.Done());

  SetFlow(file_, SERIAL_DTR_CONTROL, 0);
  Settle();
  EXPECT_EQ(TxHolds(), 0u);
  EXPECT_EQ(write.io.Wait().status, STATUS_SUCCESS);
  AdvanceMs(10);
  std::vector<uint8_t> expected{0x11};
  std::vector<uint8_t> data = Pattern(10, 3);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(SentBytes(), expected);
}

class TransmitToggleTest : public FlowPurgeTest {
 protected:
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.timerResolution = 1;  // 100 ns, to see one character time exactly
    return options;
  }
};

TEST_F(TransmitToggleTest, RtsComesDownOneCharacterTimeAfterTheLastByteUnlessABreakIsOn) {
  SetFlow(file_, SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE);
  EXPECT_FALSE(RtsUp()) << "nothing to send";

  std::vector<uint8_t> data = Pattern(40, 5);
  EXPECT_EQ(file_.Write(data).status, STATUS_SUCCESS);
  Settle();
  EXPECT_TRUE(RtsUp());
  // 19200 baud, 8 data bits, no parity, one stop bit: 10 bits of 521 units.
  emu::AdvanceClock(5209);
  EXPECT_TRUE(RtsUp());
  emu::AdvanceClock(1);
  EXPECT_FALSE(RtsUp());

  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
  EXPECT_TRUE(RtsUp());
  AdvanceMs(20);
  EXPECT_TRUE(RtsUp()) << "a break keeps RTS up";
  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
  EXPECT_FALSE(RtsUp());
}

TEST_F(FlowPurgeTest, ReceiveClearLeavesADirectlyFilledReadAndTheReceiveRingAlone) {
  SERIAL_TIMEOUTS timeouts{};  // a read waits for all its characters
  file_.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
  std::vector<uint8_t> buffer(10);
  emu::PendingIo read = file_.ReadAsync(buffer);
  Sensor().InjectReceived(std::vector<uint8_t>{0, 1, 2, 3});
  Settle();
  EXPECT_FALSE(read.Done());

  // Bytes the USB side has taken in but the service has not seen yet.
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  const UCHAR waiting[] = {4, 5, 6};
  RingPut(&Link()->RxRing, waiting, 3);
  KeReleaseSpinLock(&Port()->PortLock, irql);

  Purge(SERIAL_PURGE_RXCLEAR);
  EXPECT_FALSE(read.Done());
  Sensor().InjectReceived(std::vector<uint8_t>{7, 8, 9});
  Settle();
  ASSERT_TRUE(read.Done());
  EXPECT_EQ(read.Wait().information, 10u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(FlowPurgeTest, TransmitClearEmptiesTheRingAndRaisesCtsAgain) {
  Sensor().SetTakingBulkOut(false);
  AsyncWrite write(file_, Pattern(5000, 8));
  Settle();
  ASSERT_EQ(Msr() & 0x10, 0) << "the full ring dropped CTS";

  Purge(SERIAL_PURGE_TXCLEAR);
  Settle();
  ULONG modem = 0;
  file_.DeviceControl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, emu::WritableBytesOf(modem));
  EXPECT_NE(modem & 0x10, 0u);
  Sensor().SetTakingBulkOut(true);
  AdvanceMs(30);
  EXPECT_EQ(write.io.Wait().status, STATUS_SUCCESS);
  EXPECT_LT(SentBytes().size(), 5000u) << "what the ring held was discarded";
}

TEST_F(FlowPurgeTest, AbortPurgeCancelsEverythingAndReturnsOnceTheCurrentWriteHasEnded) {
  Sensor().SetTakingBulkOut(false);
  SERIAL_TIMEOUTS timeouts{};
  file_.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
  AsyncWrite current(file_, Pattern(6000, 1));
  AsyncWrite queued(file_, Pattern(100, 2));
  std::vector<uint8_t> r1(10), r2(10);
  emu::PendingIo read1 = file_.ReadAsync(r1);
  emu::PendingIo read2 = file_.ReadAsync(r2);
  Settle();
  emu::ClearDebugOutput();

  Purge(SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT);
  // The last holder of the write may still be inside its completion on another
  // processor when the purge returns; no machine time may pass before it ends.
  int64_t returned = emu::ElapsedTime();
  emu::WaitForIdle();
  ASSERT_EQ(emu::ElapsedTime(), returned);
  ASSERT_TRUE(current.io.Done()) << "the purge returned before the aborted write ended";
  EXPECT_EQ(current.io.Wait().status, STATUS_CANCELLED);
  for (emu::PendingIo* io : {&queued.io, &read1, &read2}) {
    ASSERT_TRUE(io->Done());
    EXPECT_EQ(io->Wait().status, STATUS_CANCELLED);
  }
  EXPECT_EQ(Port()->QueuedOutputChars, 0u);
  EXPECT_EQ(Link()->TxShut, 0);
  // The one line the driver writes: a write ended while transmission was shut.
  EXPECT_EQ(emu::DebugOutputText(), " " + std::string(49, '!') + "\n");

  // Output works again afterwards.
  Sensor().SetTakingBulkOut(true);
  std::vector<uint8_t> after = Pattern(50, 3);
  EXPECT_EQ(file_.Write(after).status, STATUS_SUCCESS);
}

// A write held by flow control never reaches the transmit pass that would end
// it through its completion; the abort must end it all the same.
TEST_F(FlowPurgeTest, AbortPurgeEndsAHeldWriteInsteadOfWaitingForEver) {
  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
  AsyncWrite held(file_, Pattern(20, 4));
  AdvanceMs(10);
  ASSERT_FALSE(held.io.Done());
  Purge(SERIAL_PURGE_TXABORT);
  ASSERT_TRUE(held.io.Done());
  EXPECT_EQ(held.io.Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(Link()->TxShut, 0);

  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_XON).status, STATUS_SUCCESS);
  std::vector<uint8_t> next = Pattern(30, 6);
  EXPECT_EQ(file_.Write(next).status, STATUS_SUCCESS);
  AdvanceMs(10);
  EXPECT_EQ(SentBytes(), next);
}

TEST_F(FlowPurgeTest, CloseAfterThisSideSentXoffHandsOneXonToTheRing) {
  SetFlow(file_, SERIAL_DTR_CONTROL, SERIAL_AUTO_RECEIVE, 0, 65536 - 10);
  Sensor().InjectReceived(std::vector<uint8_t>(20, 'c'));
  Settle();
  AdvanceMs(10);
  ASSERT_NE(RxHolds() & RX_HOLD_XOFF, 0u);
  ULONG transmitted = Port()->PerfStats.TransmittedCount;
  file_.Close();
  Settle();
  EXPECT_EQ(Port()->PerfStats.TransmittedCount, transmitted + 1);
}

TEST_F(FlowPurgeTest, CloseWithBytesInTheRingPausesFiveMilliseconds) {
  for (bool bytesLeft : {false, true}) {
    SCOPED_TRACE(bytesLeft);
    if (!file_.IsOpen()) file_ = Open();
    if (bytesLeft) {
      Sensor().SetTakingBulkOut(false);
      std::vector<uint8_t> data = Pattern(3000, 7);
      file_.Write(data);
      Settle();
      ASSERT_GT(RingCount(), 0u);
    }
    int64_t start = emu::ElapsedTime();
    file_.Close();
    int64_t took = emu::ElapsedTime() - start;
    if (bytesLeft) {
      EXPECT_GE(took, 5 * kMillisecond);
    } else {
      EXPECT_LT(took, 5 * kMillisecond);
    }
    Sensor().SetTakingBulkOut(true);
  }
}

}  // namespace
}  // namespace transmit_test
