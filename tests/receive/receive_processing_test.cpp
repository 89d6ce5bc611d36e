// What the interrupt service does with received characters, line status and
// modem status: null stripping, XON/XOFF, LSR/MSR insertion, the receive
// buffer's thresholds and overrun, error and break marking, DSR sensitivity,
// and a closed port that only consumes its interrupt sources.
#include "driver/core/control_requests.h"
#include "started_port_fixture.h"

namespace receive_test {
namespace {

constexpr ULONG kMax = 0xFFFFFFFF;

std::vector<uint8_t> Pattern(size_t count, size_t offset = 0) {
  // Printable bytes, none of them a flow-control or null character.
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(0x20 + (offset + i) % 90);
  return bytes;
}

class ReceiveProcessing : public StartedPortTest {
 protected:
  void SetWaitMask(ULONG mask) {
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    Port()->WaitMask = mask;
    Port()->EventHistory = 0;
    KeReleaseSpinLock(&Port()->PortLock, irql);
  }
  ULONG TakeEvents() {
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    ULONG events = Port()->EventHistory;
    Port()->EventHistory = 0;
    KeReleaseSpinLock(&Port()->PortLock, irql);
    return events;
  }
  // Reads what the receive buffer holds, up to max bytes.
  std::vector<uint8_t> ReadBuffered(emu::DeviceFile& file, size_t max) {
    SetTimeouts(file, kMax, 0, 0);
    std::vector<uint8_t> buffer(max);
    emu::IoResult result = file.Read(buffer);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    buffer.resize(result.information);
    Settle();
    return buffer;
  }
  void EightDataBits(emu::DeviceFile& file) {
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_LINE_CONTROL, emu::BytesOf(line)).status,
              STATUS_SUCCESS);
  }
};

TEST_F(ReceiveProcessing, NullsAreStrippedButCounted) {
  emu::DeviceFile file = Open();
  SetFlow(file, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_NULL_STRIPPING);
  SetWaitMask(SERIAL_EV_RXCHAR);
  Receive({0});
  EXPECT_EQ(Port()->PerfStats.ReceivedCount, 1u);
  EXPECT_TRUE(Buffered().empty());
  EXPECT_EQ(TakeEvents(), 0u);
  Receive({'a', 0, 'b'});
  EXPECT_EQ(Port()->PerfStats.ReceivedCount, 4u);
  EXPECT_EQ(Buffered(), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(TakeEvents(), ULONG(SERIAL_EV_RXCHAR));
}

TEST_F(ReceiveProcessing, FlowCharactersAreConsumedUnderAutoTransmit) {
  struct {
    const char* what;
    UCHAR xon, xoff;
    std::vector<uint8_t> bytes;
    bool held;
  } const cases[] = {
      {"XOFF holds transmission", 0x11, 0x13, {0x13}, true},
      {"XON releases it", 0x11, 0x13, {0x13, 0x11}, false},
      {"a character that is both acts as XOFF", 0x13, 0x13, {0x13}, true},
  };
  emu::DeviceFile file = Open();
  SetFlow(file, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT);
  SetWaitMask(SERIAL_EV_RXCHAR);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SERIAL_CHARS chars{};
    chars.XonChar = c.xon;
    chars.XoffChar = c.xoff;
    SetChars(file, chars);
    Receive(c.bytes);
    EXPECT_EQ((Port()->TxHoldReasons & TX_HOLD_XOFF) != 0, c.held);
    EXPECT_TRUE(Buffered().empty());
    EXPECT_EQ(TakeEvents(), 0u);
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    Port()->TxHoldReasons = 0;
    KeReleaseSpinLock(&Port()->PortLock, irql);
  }
}

TEST_F(ReceiveProcessing, LineAndModemStatusAreInsertedIntoTheData) {
  emu::DeviceFile file = Open();
  EightDataBits(file);
  UCHAR escape = 0xFF;
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_LSRMST_INSERT, emu::BytesOf(escape)).status,
            STATUS_SUCCESS);

  Receive({'a', 0xFF, 'b'});
  EXPECT_EQ(ReadBuffered(file, 16), (std::vector<uint8_t>{'a', 0xFF, SERIAL_LSRMST_ESCAPE, 'b'}));

  // A parity error with a byte waiting: the LSR value, then the byte.
  RaiseLineStatus(0x04, {'A'});
  EXPECT_EQ(ReadBuffered(file, 16),
            (std::vector<uint8_t>{0xFF, SERIAL_LSRMST_LSR_DATA, 0x65, 'A'}));
  EXPECT_EQ(Port()->PerfStats.ParityErrorCount, 1u);
  EXPECT_NE(Port()->LineErrors & SERIAL_ERROR_PARITY, 0u);

  // A change of CTS (the emulated CTS is up since the open).
  RaiseModemStatus(0x01);
  EXPECT_EQ(ReadBuffered(file, 16), (std::vector<uint8_t>{0xFF, SERIAL_LSRMST_MST, 0x11}));

  // An error found in the middle of a run of received bytes ends the run
  // after its insertion; the bytes behind it still follow without new data
  // from the sensor.
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  const UCHAR waiting[] = {'w', 'x', 'y', 'z'};
  RingPut(&Link()->RxRing, waiting, sizeof waiting);
  Link()->Lsr |= 0x04 | UART_LSR_DATA_READY;
  Link()->PendingInterrupts |= UART_SOURCE_RECEIVED_DATA;
  KeReleaseSpinLock(&Port()->PortLock, irql);
  KeSetEvent(&Link()->InterruptEvent, IO_NO_INCREMENT, FALSE);
  Settle();
  EXPECT_EQ(ReadBuffered(file, 16),
            (std::vector<uint8_t>{'w', 0xFF, SERIAL_LSRMST_LSR_DATA, 0x65, 'x', 'y', 'z'}));
}

TEST_F(ReceiveProcessing, XoffThresholdHoldsReceptionUntilTheBufferDrains) {
  emu::DeviceFile file = Open();
  ASSERT_EQ(Port()->RxBufferSize, 65536u);
  ASSERT_EQ(Port()->Rx80Mark, 53248u);
  SetWaitMask(SERIAL_EV_RX80FULL);
  std::vector<uint8_t> sent;
  std::vector<uint8_t> read;
  auto send = [&](size_t count) {
    std::vector<uint8_t> bytes = Pattern(count, sent.size());
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    Receive(bytes);
  };
  auto take = [&](size_t count) {
    std::vector<uint8_t> bytes = ReadBuffered(file, count);
    EXPECT_EQ(bytes.size(), count);
    read.insert(read.end(), bytes.begin(), bytes.end());
  };

  send(53247);
  EXPECT_EQ(TakeEvents(), 0u);
  send(1);
  EXPECT_EQ(TakeEvents(), ULONG(SERIAL_EV_RX80FULL)) << "the count became 53248";
  send(100);
  EXPECT_EQ(TakeEvents(), 0u) << "passing the mark again without falling below";
  take(200);
  send(100);
  EXPECT_EQ(TakeEvents(), ULONG(SERIAL_EV_RX80FULL)) << "back at the mark after falling below";

  send(4095);
  EXPECT_EQ(Port()->RxBufferCount, 57343u);
  EXPECT_EQ(Port()->RxHoldReasons & RX_HOLD_RTS, 0u);
  send(1);
  EXPECT_EQ(Port()->RxBufferCount, 57344u);
  EXPECT_NE(Port()->RxHoldReasons & RX_HOLD_RTS, 0u);
  EXPECT_EQ(Link()->Mcr & UART_MCR_RTS, 0);

  // Held: the service leaves new bytes in RxRing and the bulk read pauses.
  send(10);
  EXPECT_EQ(Port()->RxBufferCount, 57344u);
  EXPECT_EQ(Link()->RxRing.Count, 10u);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u);
  EXPECT_EQ(Link()->ReadHeld, 1);

  // Draining to the resume level raises RTS, which delivers the waiting
  // bytes; the bulk read is posted again 3 ms later.
  take(30000);
  EXPECT_EQ(Port()->RxHoldReasons & RX_HOLD_RTS, 0u);
  EXPECT_EQ(Link()->RxRing.Count, 0u);
  EXPECT_EQ(Port()->RxBufferCount, 27354u);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u);
  AdvanceMs(2);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u) << "not before 3 ms";
  AdvancePastMs(1);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 1u) << "by the tick after";

  std::vector<uint8_t> rest = ReadBuffered(file, 65536);
  read.insert(read.end(), rest.begin(), rest.end());
  EXPECT_TRUE(read == sent) << "every byte arrives once and in order";
}

// With no receive hold configured the service stops taking bytes at the
// threshold; bytes left in RxRing then move on as soon as a read makes room,
// not only when the device sends more.
TEST_F(ReceiveProcessing, BytesLeftAtTheThresholdWithoutHoldsFollowOnceThereIsRoom) {
  emu::DeviceFile file = Open();
  SetFlow(file, SERIAL_DTR_CONTROL, 0);
  std::vector<uint8_t> sent = Pattern(57344 + 4096);
  Receive(sent);
  ASSERT_GE(Port()->RxBufferCount, 57344u);
  ASSERT_GT(Link()->RxRing.Count, 0u) << "the fixture must leave bytes in the ring";

  std::vector<uint8_t> read = ReadBuffered(file, 8192);
  AdvancePolls(2);
  EXPECT_EQ(Link()->RxRing.Count, 0u);
  std::vector<uint8_t> rest = ReadBuffered(file, 65536);
  read.insert(read.end(), rest.begin(), rest.end());
  EXPECT_TRUE(read == sent);
}

TEST_F(ReceiveProcessing, OverrunReplacesTheLastStoredByteWithTheErrorCharacter) {
  emu::DeviceFile file = Open();
  // No holds and no free bytes kept: the buffer fills to the last byte.
  SetFlow(file, SERIAL_DTR_CONTROL, SERIAL_ERROR_CHAR, 0, 0);
  SERIAL_CHARS chars{};
  chars.XonChar = 0x11;
  chars.XoffChar = 0x13;
  chars.ErrorChar = 'E';
  SetChars(file, chars);

  // Filled from the start: the next free slot is the ring's start again, so
  // the byte replaced is the ring's last.
  Receive(Pattern(65536));
  ASSERT_EQ(Port()->RxBufferCount, 65536u);
  ASSERT_EQ(Port()->FillPointer, Port()->RxBuffer);
  Receive({'!'});
  EXPECT_EQ(Port()->RxBufferCount, 65536u);
  EXPECT_EQ(Port()->RxBuffer[65535], 'E');
  EXPECT_EQ(Port()->PerfStats.BufferOverrunErrorCount, 1u);
  EXPECT_NE(Port()->LineErrors & SERIAL_ERROR_QUEUEOVERRUN, 0u);

  // Filled after the ring wrapped: the byte before the next free slot.
  EXPECT_EQ(ReadBuffered(file, 10).size(), 10u);
  Receive({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  ASSERT_EQ(Port()->FillPointer, Port()->RxBuffer + 10);
  Receive({'!'});
  EXPECT_EQ(Port()->RxBuffer[9], 'E');
  EXPECT_EQ(Port()->RxBuffer[8], '8');
  EXPECT_EQ(Port()->PerfStats.BufferOverrunErrorCount, 2u);
}

TEST_F(ReceiveProcessing, ErrorsAreMarkedInTheDataAsAsked) {
  emu::DeviceFile file = Open();
  SetFlow(file, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR | SERIAL_BREAK_CHAR);
  SERIAL_CHARS chars{};
  chars.XonChar = 0x11;
  chars.XoffChar = 0x13;
  chars.ErrorChar = 'E';
  chars.BreakChar = 'B';
  SetChars(file, chars);
  SetWaitMask(SERIAL_EV_ERR | SERIAL_EV_BREAK);

  // Break with framing error, as the sensor reports it: only the break.
  Sensor().SendSerialState(devices::kStateDsr | devices::kStateBreak | devices::kStateFraming);
  Settle();
  EXPECT_EQ(Buffered(), std::vector<uint8_t>{'B'});
  EXPECT_EQ(Port()->LineErrors, ULONG(SERIAL_ERROR_BREAK));
  EXPECT_EQ(Port()->PerfStats.FrameErrorCount, 0u);
  EXPECT_EQ(TakeEvents(), ULONG(SERIAL_EV_BREAK | SERIAL_EV_ERR));
  ReadBuffered(file, 4);

  // Parity error with the byte waiting: ErrorChar stands in for it.
  RaiseLineStatus(0x04, {'x'});
  EXPECT_EQ(Buffered(), std::vector<uint8_t>{'E'});
  EXPECT_EQ(Port()->PerfStats.ParityErrorCount, 1u);
  EXPECT_EQ(Port()->PerfStats.ReceivedCount, 1u);
  EXPECT_EQ(Link()->RxRing.Count, 0u);
  EXPECT_EQ(TakeEvents(), ULONG(SERIAL_EV_ERR));
}

TEST_F(ReceiveProcessing, ErrorAbortCancelsReadsUntilTheErrorsAreRead) {
  emu::DeviceFile file = Open();
  SetFlow(file, SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL);
  SetTimeouts(file, 0, 0, 0);
  AsyncRead current(file, 8);
  AsyncRead queued(file, 8);
  Settle();
  Sensor().SendSerialState(devices::kStateFraming);
  Settle();
  ASSERT_TRUE(current.io.Done());
  ASSERT_TRUE(queued.io.Done());
  EXPECT_EQ(current.io.Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(queued.io.Wait().status, STATUS_CANCELLED);

  std::vector<uint8_t> buffer(4);
  EXPECT_EQ(file.Read(buffer).status, STATUS_CANCELLED) << "refused while the error stands";
  SERIAL_STATUS status{};
  ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, emu::WritableBytesOf(status)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(status.Errors, ULONG(SERIAL_ERROR_FRAMING));
  SetTimeouts(file, kMax, 0, 0);
  Receive({'k'});
  emu::IoResult after = file.Read(buffer);
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(after.information, 1u);
}

TEST_F(ReceiveProcessing, DsrSensitivityDropsBytesWhileDsrIsLow) {
  emu::DeviceFile file = Open();
  SetFlow(file, SERIAL_DTR_CONTROL | SERIAL_DSR_SENSITIVITY, SERIAL_RTS_CONTROL);
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  Port()->XoffCountdown = 5;
  KeReleaseSpinLock(&Port()->PortLock, irql);

  Receive({'a'});
  EXPECT_EQ(Port()->PerfStats.ReceivedCount, 1u);
  EXPECT_TRUE(Buffered().empty());
  EXPECT_EQ(Port()->XoffCountdown, 5) << "dropped before the XOFF countdown";
  EXPECT_NE(Port()->RxHoldReasons & RX_HOLD_DSR, 0u);

  Sensor().SendSerialState(devices::kStateDsr);
  Settle();
  Receive({'b'});
  EXPECT_EQ(Buffered(), std::vector<uint8_t>{'b'});
  EXPECT_EQ(Port()->XoffCountdown, 4);
  EXPECT_EQ(Port()->RxHoldReasons & RX_HOLD_DSR, 0u);

  KeAcquireSpinLock(&Port()->PortLock, &irql);
  Port()->XoffCountdown = 0;
  KeReleaseSpinLock(&Port()->PortLock, irql);
}

TEST_F(ReceiveProcessing, AClosedPortOnlyConsumesItsInterruptSources) {
  PUSB_LINK link = Link();
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  const UCHAR bytes[] = {'q', 'r'};
  RingPut(&link->RxRing, bytes, 2);
  link->Lsr |= 0x05;
  link->Msr |= 0x22;
  link->PendingInterrupts = 0x0F;
  KeReleaseSpinLock(&Port()->PortLock, irql);

  EXPECT_TRUE(ServiceInterrupt(nullptr, Port()));
  EXPECT_EQ(link->PendingInterrupts, 0);
  EXPECT_EQ(link->RxRing.Count, 2u);
  EXPECT_EQ(link->Lsr & 0x04, 0x04) << "error bits stay for the next LSR read";
  EXPECT_EQ(link->Msr & 0x02, 0x02) << "delta bits stay for the next MSR read";
  EXPECT_EQ(Port()->PerfStats.ReceivedCount, 0u);
  EXPECT_EQ(Port()->LineErrors, 0u);
  EXPECT_EQ(Port()->OutstandingDpcs, 1);
  EXPECT_FALSE(ServiceInterrupt(nullptr, Port())) << "nothing pending";

  KeAcquireSpinLock(&Port()->PortLock, &irql);
  RingReset(&link->RxRing);
  KeReleaseSpinLock(&Port()->PortLock, irql);
}

TEST_F(ReceiveProcessing, SetQueueSizeGrowsTheBufferKeepingItsBytes) {
  emu::DeviceFile file = Open();
  std::vector<uint8_t> sent = Pattern(1000);
  Receive(sent);
  SERIAL_QUEUE_SIZE size{131072, 4096};
  EXPECT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_QUEUE_SIZE, emu::BytesOf(size)).status,
            STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(Port()->RxBufferSize, 131072u);
  EXPECT_EQ(Port()->Handflow.XonLimit, 65536);
  EXPECT_EQ(Port()->Handflow.XoffLimit, 16384);
  EXPECT_EQ(Port()->Rx80Mark, 106496u);
  std::vector<uint8_t> more = Pattern(10, 1000);
  Receive(more);
  sent.insert(sent.end(), more.begin(), more.end());
  EXPECT_EQ(ReadBuffered(file, 2000), sent);

  // Asking for less than the buffer has changes nothing.
  SERIAL_QUEUE_SIZE smaller{4096, 4096};
  EXPECT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_QUEUE_SIZE, emu::BytesOf(smaller)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Port()->RxBufferSize, 131072u);
}

}  // namespace
}  // namespace receive_test
