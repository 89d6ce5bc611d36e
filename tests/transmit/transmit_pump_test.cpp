// The transmit thread: the ring leaves in bulk-OUT transfers of at most 1024
// bytes, the emulated CTS rises again as the ring drains, the 3 ms poll, and
// the stop.
#include <algorithm>

#include "emu/kernel/pool.h"
#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

using TransmitPumpTest = TransmitPortTest;

TEST_F(TransmitPumpTest, RingLeavesInTransfersOfAtMost1024Bytes) {
  OpenByHand(true);
  FillRing(2000);
  KeSetEvent(&Link()->TxKickEvent, 1, FALSE);
  Settle();
  AdvancePolls(2);
  EXPECT_EQ(OutTransfers(), (std::vector<size_t>{1024, 976}));
  EXPECT_EQ(SentBytes().size(), 2000u);
  EXPECT_EQ(RingCount(), 0u);
}

TEST_F(TransmitPumpTest, CtsDropsAtEightyPercentAndRisesOnlyBelowTwentyPercent) {
  OpenByHand(true);
  ASSERT_NE(Msr() & 0x10, 0);
  Sensor().SetTakingBulkOut(false);
  std::vector<UCHAR> bytes(3300, 0x44);
  UartWriteThr(Port(), bytes.data(), ULONG(bytes.size()));
  Settle();
  // The writer dropped CTS; the thread took one chunk and waits for the device.
  EXPECT_EQ(RingCount(), 2276u);
  EXPECT_EQ(Msr() & 0x11, 0x01) << "CTS stays off with 2276 bytes left";

  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  Link()->Msr &= 0xF0;  // the service read the delta
  Link()->PendingInterrupts = 0;
  KeReleaseSpinLock(&Port()->PortLock, irql);

  Sensor().SetTakingBulkOut(true);
  Settle();
  AdvancePolls(5);
  EXPECT_EQ(OutTransfers(), (std::vector<size_t>{1024, 1024, 1024, 228}));
  EXPECT_EQ(Msr() & 0x11, 0x11) << "CTS up with its delta once 228 bytes were left";
  EXPECT_NE(PendingSources() & UART_SOURCE_MODEM_STATUS, 0);
}

TEST_F(TransmitPumpTest, EmptyRingIsPolledEveryThreeMillisecondsAndNothingIsSent) {
  OpenByHand(true);
  AdvanceMs(30);
  EXPECT_TRUE(OutTransfers().empty());

  // A few bytes wake nobody: they leave with the next poll, which runs 3 ms
  // after the last one, at the first tick at or after that.
  FillRing(10);
  Settle();
  EXPECT_TRUE(OutTransfers().empty());
  AdvancePolls(1);
  EXPECT_EQ(OutTransfers(), (std::vector<size_t>{10}));
}

TEST_F(TransmitPumpTest, StopDropsOneChunkAndSendsNothingMore) {
  OpenByHand(true);
  FillRing(3000);
  KeSetEvent(&Link()->InterruptExitedEvent, IO_NO_INCREMENT, FALSE);
  UsbLinkStop(Port());
  Settle();
  AdvanceMs(20);
  EXPECT_TRUE(OutTransfers().empty());
  EXPECT_EQ(RingCount(), 1976u);
}

TEST_F(TransmitPumpTest, StopEndsATransferTheDeviceNeverTakes) {
  OpenByHand(true);
  Sensor().SetTakingBulkOut(false);
  FillRing(200);
  KeSetEvent(&Link()->TxKickEvent, 1, FALSE);
  Settle();
  ASSERT_TRUE(Link()->TxBusy);
  KeSetEvent(&Link()->InterruptExitedEvent, IO_NO_INCREMENT, FALSE);
  UsbLinkStop(Port());
  EXPECT_FALSE(Link()->TxBusy);
  EXPECT_EQ(Bus().Wire().Count(emu::usb::WireKind::Abort), 1u);
  Settle();
  EXPECT_EQ(emu::RunningSystemThreadCount(), 0u);
}

// The sensor refuses bulk-OUT data. A write still being handed over when its
// bytes are lost ends with a device error instead of reporting them written;
// when the lost bytes belonged to a write already reported written, the next
// write ends with the device error instead of being sent. Once the sensor
// takes data again the port writes as before.
TEST_F(TransmitPumpTest, OutputLostOnTheWayIsReportedToTheApplication) {
  emu::DeviceFile file = Open();
  struct Case {
    const char* name;
    size_t length;
    NTSTATUS status;
  } const cases[] = {{"more than the ring holds", 6000, STATUS_IO_DEVICE_ERROR},
                     {"a write handed over in one chunk", 100, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus().Wire().Clear();
    Sensor().SetEndpointBehaviour(devices::kBulkOutEndpoint, emu::usb::Answer::Stall);
    std::vector<uint8_t> data(c.length, 0x5A);
    AsyncWrite write(file, data);
    AdvanceMs(20);
    ASSERT_TRUE(write.io.Done());
    EXPECT_EQ(write.io.Wait().status, c.status);
    EXPECT_EQ(Link()->TxShut, 0);
    if (c.status == STATUS_SUCCESS) {
      std::vector<uint8_t> next(300, 0x07);  // a value the writes around it lack
      emu::IoResult told = file.Write(next);
      EXPECT_EQ(told.status, STATUS_IO_DEVICE_ERROR) << "the loss was never reported";
      EXPECT_EQ(told.information, 0u);
    }
    // The sensor takes data again once its halted endpoint is reset; what
    // the ring still held behind the lost chunks goes first.
    Sensor().SetEndpointBehaviour(devices::kBulkOutEndpoint, emu::usb::Answer::Ack);
    EXPECT_EQ(ResetPipe(Port(), &Link()->BulkOutPipe), STATUS_SUCCESS);
    AdvancePolls(8);  // what the ring held leaves one chunk per poll
    size_t before = SentBytes().size();
    std::vector<uint8_t> after = Pattern(200, 3);
    EXPECT_EQ(file.Write(after).status, STATUS_SUCCESS);
    AdvancePolls(2);
    std::vector<uint8_t> sent = SentBytes();
    ASSERT_EQ(sent.size(), before + after.size());
    EXPECT_TRUE(std::equal(after.begin(), after.end(), sent.begin() + long(before)));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x07), 0) << "a refused write was sent";
  }
  file.Close();
}

// A purge aborts the bulk-OUT pipe while the chunk it discarded is still
// travelling; that chunk can end just before the abort reaches the bus, and
// the thread's next chunk, bytes nobody purged, is then what the abort ends.
// Here the abort comes straight to the pipe while such a chunk travels: its
// bytes still reach the device, and neither their write nor the next one is
// told of output lost.
TEST_F(TransmitPumpTest, AnAbortMeantForAnEarlierChunkDoesNotLoseTheNextOne) {
  emu::DeviceFile file = Open();
  Sensor().SetTakingBulkOut(false);
  std::vector<uint8_t> first = Pattern(100, 1);
  ASSERT_EQ(file.Write(first).status, STATUS_SUCCESS);
  AdvancePolls(1);
  ASSERT_TRUE(Link()->TxBusy) << "the chunk is not on its way";

  EXPECT_EQ(AbortPipe(Port(), &Link()->BulkOutPipe), STATUS_SUCCESS);
  Settle();
  Sensor().SetTakingBulkOut(true);
  AdvancePolls(2);
  EXPECT_EQ(SentBytes(), first);

  std::vector<uint8_t> second = Pattern(50, 9);
  EXPECT_EQ(file.Write(second).status, STATUS_SUCCESS);
  AdvancePolls(2);
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(SentBytes(), both);
  file.Close();
}

// SET_QUEUE_SIZE gives the transmit ring new storage of the asked size, at
// least 1024 bytes; a size beyond what one port may take of non-paged pool is
// refused, and the ring and the pool stay as they were.
TEST_F(TransmitPumpTest, QueueSizeResizesTheTransmitRingWithinItsBound) {
  emu::DeviceFile file = Open();
  struct Case {
    ULONG outSize;
    NTSTATUS status;
    ULONG ringSize;
  } const cases[] = {
      {0, STATUS_SUCCESS, 1024},
      {8192, STATUS_SUCCESS, 8192},
      {1u << 20, STATUS_SUCCESS, 1u << 20},
      {(1u << 20) + 1, STATUS_INSUFFICIENT_RESOURCES, 1u << 20},
      {0xE8000000u, STATUS_INSUFFICIENT_RESOURCES, 1u << 20},
  };
  const uint32_t comx = 0x584D4F43;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outSize);
    size_t poolBefore = emu::PoolBytesInUse(comx);
    SERIAL_QUEUE_SIZE sizes{};
    sizes.OutSize = c.outSize;
    ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_QUEUE_SIZE, emu::BytesOf(sizes)).status,
              c.status);
    EXPECT_EQ(Link()->TxRing.Size, c.ringSize);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(emu::PoolBytesInUse(comx), poolBefore);
    }
  }
  std::vector<uint8_t> data = Pattern(3000, 8);
  EXPECT_EQ(file.Write(data).status, STATUS_SUCCESS);
  // The transmit thread may take a first chunk while the write is still
  // filling the ring; what is left goes one chunk per 3 ms poll, which runs
  // at a clock tick: four chunks at most, gone by the fourth poll.
  AdvancePolls(4);
  EXPECT_EQ(SentBytes(), data);
  file.Close();
}

}  // namespace
}  // namespace transmit_test
