// The transmit thread: the ring leaves in bulk-OUT transfers of at most 1024
// bytes, the emulated CTS rises again as the ring drains, the 3 ms poll, and
// the stop.
#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

using TransmitPumpTest = TransmitPortTest;

TEST_F(TransmitPumpTest, RingLeavesInTransfersOfAtMost1024Bytes) {
  OpenByHand(true);
  FillRing(2000);
  KeSetEvent(&Link()->TxKickEvent, 1, FALSE);
  Settle();
  AdvanceMs(10);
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
  AdvanceMs(20);
  EXPECT_EQ(OutTransfers(), (std::vector<size_t>{1024, 1024, 1024, 228}));
  EXPECT_EQ(Msr() & 0x11, 0x11) << "CTS up with its delta once 228 bytes were left";
  EXPECT_NE(PendingSources() & UART_SOURCE_MODEM_STATUS, 0);
}

TEST_F(TransmitPumpTest, EmptyRingIsPolledEveryThreeMillisecondsAndNothingIsSent) {
  OpenByHand(true);
  AdvanceMs(30);
  EXPECT_TRUE(OutTransfers().empty());

  // A few bytes wake nobody: they leave with the next poll.
  FillRing(10);
  AdvanceMs(2);
  EXPECT_TRUE(OutTransfers().empty());
  AdvanceMs(1);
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

// The sensor refuses the bulk-OUT data: the write whose bytes were lost with
// the refused transfer must not be reported as written, and the port writes
// again once the sensor takes data.
TEST_F(TransmitPumpTest, AWriteWhoseTransferFailsEndsCancelledInsteadOfWritten) {
  emu::DeviceFile file = Open();
  Sensor().SetEndpointBehaviour(devices::kBulkOutEndpoint, emu::usb::Answer::Stall);
  std::vector<uint8_t> data(6000, 0x5A);  // more than the ring holds
  AsyncWrite write(file, data);
  Settle();
  AdvanceMs(20);
  ASSERT_TRUE(write.io.Done());
  EXPECT_EQ(write.io.Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(Link()->TxShut, 0);
  file.Close();
}

}  // namespace
}  // namespace transmit_test
