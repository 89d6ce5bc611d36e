// The USB side of reception: serial-state notifications turned into the
// emulated MSR and LSR with their interrupt sources, the length of each bulk
// read, and a bulk read that is cancelled or paused and started again.
#include "emu/kernel/fault_injection.h"
#include "started_port_fixture.h"

namespace receive_test {
namespace {

using devices::kStateDcd;
using devices::kStateDsr;
using devices::kStateBreak;
using devices::kStateOverrun;
using devices::kStateParity;
using devices::kStateRing;

class ReceivePump : public StartedPortTest {
 protected:
  // What the service would find, taken away so the next notification starts
  // from no pending source.
  UCHAR TakePending() {
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    UCHAR pending = Link()->PendingInterrupts;
    Link()->PendingInterrupts = 0;
    KeReleaseSpinLock(&Port()->PortLock, irql);
    return pending;
  }
  void Notify(uint16_t state) {
    Sensor().SendSerialState(state);
    Settle();
  }
  size_t BulkReadsOutstanding() { return Bus().OutstandingTransfers(devices::kBulkInEndpoint); }
};

TEST_F(ReceivePump, BulkReadAsksForWhatTheRingCanTake) {
  struct {
    ULONG count;
    ULONG length;
  } const cases[] = {{0, 4096}, {12000, 4096}, {12288, 4096}, {13000, 3328}, {16320, 64},
                     {16350, 0}, {16384, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(BulkReadLength(c.count), c.length);
  }
}

// The port is closed here, so the images keep what the notifications made of
// them.
TEST_F(ReceivePump, NotificationsSetModemAndLineStatusWithTheirSources) {
  Notify(kStateDcd | kStateDsr);
  EXPECT_EQ(Link()->Msr, 0xA0 | 0x02 | 0x08);
  EXPECT_EQ(Link()->SerialState, kStateDcd | kStateDsr);
  EXPECT_EQ(TakePending(), UART_SOURCE_MODEM_STATUS);

  // The same state again without an MSR read: the deltas stay until the
  // read, and nothing changed, so nothing is raised.
  Notify(kStateDcd | kStateDsr);
  EXPECT_EQ(Link()->Msr, 0xA0 | 0x02 | 0x08);
  EXPECT_EQ(TakePending(), 0);

  // A change before the read adds its delta to those still unread.
  Notify(kStateDcd | kStateDsr | kStateRing);
  EXPECT_EQ(Link()->Msr, 0xE0 | 0x02 | 0x04 | 0x08);
  EXPECT_EQ(TakePending(), UART_SOURCE_MODEM_STATUS);

  // After an MSR read (it clears the deltas) only the new change shows.
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  EXPECT_EQ(UartReadMsr(Port()), 0xE0 | 0x02 | 0x04 | 0x08);
  KeReleaseSpinLock(&Port()->PortLock, irql);
  Notify(kStateDcd);
  EXPECT_EQ(Link()->Msr, 0x80 | 0x02 | 0x04);
  EXPECT_EQ(TakePending(), UART_SOURCE_MODEM_STATUS);

  // Errors are one-shot events: a notification without them does not take
  // back those not read yet, and another adds its own. (DCD stays as it is.)
  TakePending();
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  UartReadMsr(Port());
  KeReleaseSpinLock(&Port()->PortLock, irql);
  Notify(kStateDcd | kStateOverrun);
  EXPECT_EQ(Link()->Lsr & 0x1E, 0x02);
  EXPECT_EQ(TakePending(), UART_SOURCE_LINE_STATUS);
  Notify(kStateDcd);
  EXPECT_EQ(Link()->Lsr & 0x1E, 0x02);
  EXPECT_EQ(TakePending(), 0);
  Notify(kStateDcd | kStateBreak);
  EXPECT_EQ(Link()->Lsr & 0x1E, 0x12);
  EXPECT_EQ(TakePending(), UART_SOURCE_LINE_STATUS);
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  EXPECT_EQ(UartReadLsr(Port()) & 0x1E, 0x12);
  KeReleaseSpinLock(&Port()->PortLock, irql);
  Notify(kStateDcd | kStateParity);
  EXPECT_EQ(Link()->Lsr & 0x1E, 0x04);
  EXPECT_EQ(TakePending(), UART_SOURCE_LINE_STATUS);
}

TEST_F(ReceivePump, NotificationChainEndsWithTheAbortOfItsPipe) {
  EXPECT_EQ(Port()->PendingRequests, kIdlePendingRequests);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  // A start while the chain stands (a power-up after an abort the chain
  // outlived) adds no second read on the same buffer.
  EXPECT_TRUE(NT_SUCCESS(StartNotificationRead(Port())));
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kNotifyEndpoint), 1u);
  EXPECT_EQ(Port()->PendingRequests, kIdlePendingRequests);
  AbortPipe(Port(), &Link()->InterruptPipe);
  Settle();
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kNotifyEndpoint), 0u);
  EXPECT_EQ(Port()->PendingRequests, kIdlePendingRequests - 1);
  // Line state changes no longer reach the images.
  Notify(kStateDsr);
  EXPECT_EQ(Link()->Msr & 0x20, 0);
  ASSERT_EQ(StartNotificationRead(Port()), STATUS_PENDING);
  Settle();
  EXPECT_EQ(Link()->Msr & 0x20, 0x20);
}

TEST_F(ReceivePump, ABulkReadCancelledWhileOpenIsPostedAgainAfterThreeMilliseconds) {
  {
    emu::DeviceFile file = Open();
    ASSERT_EQ(BulkReadsOutstanding(), 1u);
    AbortPipe(Port(), &Link()->BulkInPipe);
    Settle();
    EXPECT_EQ(BulkReadsOutstanding(), 0u);
    AdvanceMs(2);
    EXPECT_EQ(BulkReadsOutstanding(), 0u) << "not before 3 ms";
    AdvancePastMs(1);
    EXPECT_EQ(BulkReadsOutstanding(), 1u) << "by the tick after";
    Receive({'o', 'k'});
    EXPECT_EQ(Buffered(), (std::vector<uint8_t>{'o', 'k'}));
  }
  // Closed: the abort of the close ends the read for good.
  Settle();
  AdvanceMs(20);
  EXPECT_EQ(BulkReadsOutstanding(), 0u);
  EXPECT_EQ(Link()->ReadActive, 0);
}

TEST_F(ReceivePump, ARestartMeetingAnOutstandingReadAbortsItOnce) {
  emu::DeviceFile file = Open();
  ASSERT_EQ(BulkReadsOutstanding(), 1u);
  // The restart timer expires with no retry asked for while a read stands,
  // as when an open meets a pending restart.
  Link()->ReadRetry = 0;
  LARGE_INTEGER due;
  due.QuadPart = -30000;
  KeSetTimer(&Link()->ReadRestartTimer, due, &Link()->ReadRestartDpc);
  AdvancePastMs(3);
  EXPECT_EQ(Bus().Wire().Count(emu::usb::WireKind::Abort), 1u);
  EXPECT_EQ(Link()->ReadRestartWorkItem, nullptr);
  AdvancePolls(1);
  EXPECT_EQ(BulkReadsOutstanding(), 1u);
  Receive({'z'});
  EXPECT_EQ(Buffered(), std::vector<uint8_t>{'z'});
}

TEST_F(ReceivePump, APausedBulkReadResumesThreeMillisecondsAfterTheServiceMadeRoom) {
  emu::DeviceFile file = Open();
  // No receive hold: the service stops at the buffer's threshold, the ring
  // fills behind it and the bulk read pauses for lack of room.
  SetFlow(file, SERIAL_DTR_CONTROL, 0);
  Receive(std::vector<uint8_t>(57344 + RX_RING_SIZE + 5000, 'p'));
  ASSERT_GT(Sensor().PendingToHost(), 0u);
  ASSERT_EQ(BulkReadLength(Link()->RxRing.Count), 0u);
  EXPECT_EQ(BulkReadsOutstanding(), 0u);

  // A read makes room; the service empties the ring into the buffer.
  SetTimeouts(file, 0xFFFFFFFF, 0, 0);
  std::vector<uint8_t> buffer(30000);
  EXPECT_EQ(file.Read(buffer).information, 30000u);
  Settle();
  EXPECT_EQ(Link()->RxRing.Count, 0u);
  size_t waiting = Sensor().PendingToHost();
  EXPECT_EQ(BulkReadsOutstanding(), 0u);
  AdvanceMs(2);
  EXPECT_EQ(Sensor().PendingToHost(), waiting) << "not before 3 ms";
  AdvancePastMs(1);
  EXPECT_LT(Sensor().PendingToHost(), waiting) << "a read of the whole buffer size was posted";
}

// No memory for the next read's URB, for a while: the chain ends, and the
// restarts that cannot build theirs either keep trying until one can.
TEST_F(ReceivePump, AReadThatCannotBePostedForLackOfMemoryIsTriedAgain) {
  emu::DeviceFile file = Open();
  emu::SetFaultRule({.site = emu::FaultSite::Pool,
                     .tag = emu::PoolTag("COMX"),
                     .size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)});
  Sensor().InjectReceived(std::vector<uint8_t>{'a', 'b'});
  Settle();
  AdvanceMs(20);
  EXPECT_EQ(BulkReadsOutstanding(), 0u);
  EXPECT_GT(emu::FaultsInjected(emu::FaultSite::Pool), 1u) << "tried again";
  emu::ClearFaults();
  AdvanceMs(20);
  EXPECT_EQ(BulkReadsOutstanding(), 1u);
  Receive({'c', 'd'});
  EXPECT_EQ(Buffered(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
}

TEST_F(ReceivePump, BurstsLargerThanTheRingArriveWholeAndInOrder) {
  emu::DeviceFile file = Open();
  // Twice the ring: the bulk read pauses on a full ring and resumes 3 ms after
  // the service has emptied it.
  std::vector<uint8_t> sent(2 * RX_RING_SIZE + 123);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(0x20 + i % 91);
  Receive(sent);
  EXPECT_EQ(Sensor().PendingToHost(), 0u);
  EXPECT_EQ(Buffered(), sent);
  EXPECT_EQ(Port()->PerfStats.ReceivedCount, sent.size());
}

}  // namespace
}  // namespace receive_test
