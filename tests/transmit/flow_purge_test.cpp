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
  AdvancePolls(2);
  EXPECT_EQ(SentBytes(), std::vector<uint8_t>{0x13});
  EXPECT_NE(RxHolds() & RX_HOLD_XOFF, 0u);

  SetFlow(file_, SERIAL_DTR_CONTROL, 0, 0, 65536 - 10);
  AdvancePolls(2);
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

// Under transmit toggling the device sees RTS go up before the first byte of
// a write and down only after the last one has reached it; a break keeps RTS
// up.
TEST_F(TransmitToggleTest, RtsGoesUpOnTheWireBeforeTheBytesAndDownAfterThem) {
  SetFlow(file_, SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE);
  AdvanceMs(10);
  EXPECT_FALSE(RtsUp()) << "nothing to send";
  for (size_t length : {40u, 3000u}) {
    SCOPED_TRACE(length);
    Bus().Wire().Clear();
    std::vector<uint8_t> data = Pattern(length, 5);
    EXPECT_EQ(file_.Write(data).status, STATUS_SUCCESS);
    AdvanceMs(20);
    EXPECT_FALSE(RtsUp());

    // What the device saw, in order: RTS up, every byte, RTS down.
    std::vector<int> rts;  // 1 up, 0 down, 2 a bulk-OUT transfer
    for (const auto& e : Bus().Wire().Events()) {
      if (e.kind == emu::usb::WireKind::Control &&
          e.setup.bRequest == devices::kSetControlLineState) {
        rts.push_back((e.setup.wValue & 0x02) ? 1 : 0);
      } else if (e.kind == emu::usb::WireKind::Bulk && e.endpoint == kBulkOutEndpoint) {
        if (rts.empty() || rts.back() != 2) rts.push_back(2);
      }
    }
    EXPECT_EQ(rts, (std::vector<int>{1, 2, 0}));
  }

  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
  EXPECT_TRUE(RtsUp());
  AdvanceMs(20);
  EXPECT_TRUE(RtsUp()) << "a break keeps RTS up";
  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
  AdvanceMs(10);
  EXPECT_FALSE(RtsUp());
  EXPECT_EQ(Sensor().ControlLineState() & 0x02, 0) << "RTS still up on the wire";
}

// Under the CTS handshake a flow character waits while CTS is low; once CTS
// rises it goes out, with no write queued to carry it along.
TEST_F(FlowPurgeTest, AnXonHeldByCtsGoesOutWhenCtsRises) {
  SetFlow(file_, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE,
          SERIAL_AUTO_RECEIVE | SERIAL_XOFF_CONTINUE, 0, 65536 - 10);
  Sensor().InjectReceived(std::vector<uint8_t>(10, 'x'));
  AdvanceMs(20);
  ASSERT_EQ(SentBytes(), std::vector<uint8_t>{0x13});

  // The sensor takes nothing: a first write's transfer waits, and a second
  // write's last chunk fills the ring past 80 %, which drops CTS; both writes
  // are in the ring and done, nothing else is queued.
  Sensor().SetTakingBulkOut(false);
  std::vector<uint8_t> first = Pattern(200, 1);
  EXPECT_EQ(file_.Write(first).status, STATUS_SUCCESS);
  AdvanceMs(20);
  ASSERT_TRUE(Link()->TxBusy);
  std::vector<uint8_t> second = Pattern(3300, 2);
  EXPECT_EQ(file_.Write(second).status, STATUS_SUCCESS);
  AdvanceMs(20);
  ASSERT_NE(TxHolds() & TX_HOLD_CTS, 0u);

  ReadNow(10);  // the receive buffer drains: an XON is due, held by CTS
  AdvanceMs(20);
  Sensor().SetTakingBulkOut(true);
  AdvanceMs(50);
  std::vector<uint8_t> expected{0x13};
  expected.insert(expected.end(), first.begin(), first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  expected.push_back(0x11);
  EXPECT_EQ(SentBytes(), expected);
  EXPECT_EQ(RxHolds() & RX_HOLD_XOFF, 0u);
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

// Transmit-abort purges from several application threads while writes come
// and go: every purge returns once the write it shut has ended, whether a
// write is current or not when it looks and whether the sensor takes data.
TEST_F(FlowPurgeTest, TransmitAbortPurgesFromSeveralCallersAllReturn) {
  struct Case {
    const char* name;
    int purgers;
    int purgesEach;
    bool writer;           // a thread writing 20-byte writes back to back
    int stopTakingAfter;   // purges after which the sensor takes nothing (-1 never)
  } const cases[] = {
      {"two purges abort one held write", 2, 1, false, 0},
      {"300 purges against back-to-back writes", 1, 300, true, -1},
      {"300 purges, the sensor stops taking data", 1, 300, true, 100},
      {"three purgers against back-to-back writes", 3, 60, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!file_.IsOpen()) file_ = Open();
    SERIAL_TIMEOUTS none{};
    file_.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(none));
    std::unique_ptr<AsyncWrite> held;
    if (c.stopTakingAfter == 0) {
      Sensor().SetTakingBulkOut(false);
      held = std::make_unique<AsyncWrite>(file_, Pattern(6000, 1));
      Settle();
    }

    std::atomic<bool> stop{false};
    std::atomic<int> purgesReturned{0}, writesOk{0}, writesCancelled{0}, writesOther{0};
    Callers writers;
    if (c.writer) {
      writers.Start("writer", [&] {
        std::vector<uint8_t> data = Pattern(20, 9);
        // Bounded, so that machine time moves again even if a purge is stuck.
        for (int i = 0; i < 20000 && !stop; ++i) {
          NTSTATUS status = file_.Write(data).status;
          (status == STATUS_SUCCESS     ? writesOk
           : status == STATUS_CANCELLED ? writesCancelled
                                        : writesOther)++;
        }
      });
    }

    Callers callers;
    for (int p = 0; p < c.purgers; ++p) {
      callers.Start("purger " + std::to_string(p), [&, p] {
        // The purges begin once the writes flow.
        while (c.writer && writesOk + writesCancelled + writesOther == 0) {
          emu::AdvanceClock(kMillisecond);
        }
        for (int i = 0; i < c.purgesEach; ++i) {
          if (p == 0 && i == c.stopTakingAfter && c.stopTakingAfter > 0) {
            Sensor().SetTakingBulkOut(false);
          }
          ULONG mask = SERIAL_PURGE_TXABORT;
          if (file_.DeviceControl(IOCTL_SERIAL_PURGE, emu::BytesOf(mask)).status ==
              STATUS_SUCCESS) {
            purgesReturned++;
          }
        }
      });
    }
    bool returned = callers.Finish(60000);
    EXPECT_TRUE(returned) << purgesReturned << " of " << c.purgers * c.purgesEach
                          << " purges returned";
    if (!returned) {
      callers.Rescue([&] { KeSetEvent(&Link()->TxShutClearedEvent, IO_NO_INCREMENT, FALSE); });
    }
    stop = true;
    Sensor().SetTakingBulkOut(true);
    EXPECT_TRUE(writers.Finish(10000));
    writers.Rescue([&] { KeSetEvent(&Link()->TxShutClearedEvent, IO_NO_INCREMENT, FALSE); });
    if (held) {
      ASSERT_TRUE(held->io.Done());
      EXPECT_EQ(held->io.Wait().status, STATUS_CANCELLED);
    }
    EXPECT_EQ(writesOther, 0);
    if (c.writer) {
      EXPECT_GT(writesOk + writesCancelled, 0);
    }
    EXPECT_EQ(Link()->TxShut, 0);
    EXPECT_EQ(Port()->QueuedOutputChars, 0u);
    file_.Close();
  }
}

// A held write is purged with transmit abort and clear, then the sensor takes
// data again: not one byte of the purged write reaches it, round after round,
// and what is written next arrives whole.
TEST_F(FlowPurgeTest, PurgedOutputNeverReachesTheDevice) {
  SERIAL_TIMEOUTS none{};
  file_.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(none));
  std::vector<uint8_t> expected;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Sensor().SetTakingBulkOut(false);
    AsyncWrite purged(file_, std::vector<uint8_t>(6000, uint8_t(0x80 | (round & 0x7F))));
    Settle();
    Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR);
    EXPECT_EQ(purged.io.Wait().status, STATUS_CANCELLED);
    Sensor().SetTakingBulkOut(true);
    AdvanceMs(20);
    ASSERT_EQ(SentBytes(), expected) << "purged output was sent";

    std::vector<uint8_t> next = Pattern(300, uint8_t(round));
    for (uint8_t& b : next) b &= 0x7F;  // never a byte of a purged write
    EXPECT_EQ(file_.Write(next).status, STATUS_SUCCESS);
    AdvanceMs(20);
    expected.insert(expected.end(), next.begin(), next.end());
    ASSERT_EQ(SentBytes(), expected);
  }
}

TEST_F(FlowPurgeTest, TransmitAbortCancelsAWaitingXoffCounter) {
  SERIAL_XOFF_COUNTER request{};
  request.Counter = 5;
  request.XoffChar = 0x13;
  AsyncControl counter(file_, IOCTL_SERIAL_XOFF_COUNTER, Bytes(request), 0);
  AdvancePolls(2);
  ASSERT_EQ(SentBytes(), std::vector<uint8_t>{0x13});
  ASSERT_FALSE(counter.io.Done()) << "it counts received characters";
  Purge(SERIAL_PURGE_TXABORT);
  ASSERT_TRUE(counter.io.Done());
  EXPECT_EQ(counter.io.Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(Port()->CurrentXoffCounter, nullptr);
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

// Close after this side sent XOFF, at the machine's clock tick and at 1 ms:
// the XON that takes the XOFF back reaches a device that takes data, and a
// device that takes nothing, with writers of several threads waiting for room
// in a full ring, does not keep the close from returning.
class CloseXonTest : public FlowPurgeTest, public testing::WithParamInterface<int64_t> {
 protected:
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.timerResolution = GetParam();
    return options;
  }
  void SendXoff() {
    // XOFF_CONTINUE: this side's own output goes on after its XOFF.
    SetFlow(file_, SERIAL_DTR_CONTROL, SERIAL_AUTO_RECEIVE | SERIAL_XOFF_CONTINUE, 0, 65536 - 10);
    Sensor().InjectReceived(std::vector<uint8_t>(20, 'c'));
    AdvanceMs(50);
    ASSERT_EQ(SentBytes(), std::vector<uint8_t>{0x13});
    ASSERT_NE(RxHolds() & RX_HOLD_XOFF, 0u);
  }
};

TEST_P(CloseXonTest, TheXonLeavesBeforeTheTransmitSideStops) {
  SendXoff();
  file_.Close();
  EXPECT_EQ(SentBytes(), (std::vector<uint8_t>{0x13, 0x11}));
}

TEST_P(CloseXonTest, CloseReturnsWhenTheDeviceTakesNothingAndTheRingIsFull) {
  SendXoff();
  Sensor().SetTakingBulkOut(false);
  Callers writers;
  for (int w = 0; w < 3; ++w) {
    writers.Start("writer " + std::to_string(w), [this, w] {
      std::vector<uint8_t> data = Pattern(6000, uint8_t(w));
      file_.Write(data);
    });
  }
  AdvanceMs(50);
  ASSERT_GE(RingCount(), Link()->TxRing.Size - TX_CHUNK_SIZE) << "the ring is full";
  ASSERT_EQ(writers.Running(), 3u);
  // Smaller writes before would have left it with no room for one byte.
  FillRing(Link()->TxRing.Size - 1 - RingCount());

  Callers closer;
  closer.Start("closer", [this] { file_.Close(); });
  EXPECT_TRUE(closer.Finish(5000)) << "close did not return";
  EXPECT_TRUE(writers.Finish(10)) << "the writes did not end with the handle";
  Sensor().SetTakingBulkOut(true);
  closer.Rescue([] {});
  writers.Rescue([] {});
  AdvanceMs(50);
  EXPECT_EQ(SentBytes(), std::vector<uint8_t>{0x13}) << "a closed port sent output";
  EXPECT_EQ(emu::RunningSystemThreadCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ticks, CloseXonTest, testing::Values(10000, 156250),
                         [](const testing::TestParamInfo<int64_t>& info) {
                           return info.param == 10000 ? std::string("OneMillisecond")
                                                      : std::string("FifteenMilliseconds");
                         });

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
