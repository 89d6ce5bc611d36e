// Wait-on-mask requests as an application sees them: which events complete a
// WAIT_ON_MASK, when, and with what mask.
#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

class WaitMaskTest : public TransmitPortTest {
 protected:
  void SetUp() override {
    TransmitPortTest::SetUp();
    file_ = Open();
  }
  void TearDown() override {
    if (file_.IsOpen()) file_.Close();
    TransmitPortTest::TearDown();
  }

  void SetMask(ULONG mask) {
    ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, emu::BytesOf(mask)).status,
              STATUS_SUCCESS);
  }
  std::unique_ptr<AsyncControl> Wait() {
    auto wait = std::make_unique<AsyncControl>(file_, IOCTL_SERIAL_WAIT_ON_MASK,
                                               std::vector<uint8_t>{}, sizeof(ULONG));
    Settle();
    return wait;
  }
  // The sensor's CTS line changes, as a serial-state notification would tell.
  void CtsChanges() {
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    Link()->Msr ^= 0x10;
    Link()->Msr |= 0x01;
    Link()->PendingInterrupts |= UART_SOURCE_MODEM_STATUS;
    KeReleaseSpinLock(&Port()->PortLock, irql);
    KeSetEvent(&Link()->InterruptEvent, IO_NO_INCREMENT, FALSE);
    Settle();
  }

  emu::DeviceFile file_;
};

TEST_F(WaitMaskTest, WaitBeforeAnyMaskIsRefused) {
  auto wait = Wait();
  ASSERT_TRUE(wait->io.Done());
  EXPECT_EQ(wait->io.Wait().status, STATUS_INVALID_PARAMETER);
}

TEST_F(WaitMaskTest, EventsSeenBeforeTheWaitAreReportedAtOnceAndTogether) {
  SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_CTS);
  Sensor().InjectReceived(std::vector<uint8_t>{'x'});
  Settle();
  CtsChanges();
  auto wait = Wait();
  ASSERT_TRUE(wait->io.Done());
  EXPECT_EQ(wait->io.Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(wait->io.Wait().information, 4u);
  EXPECT_EQ(wait->Answer(), 0x0009u);

  // The history was reported: the next wait waits for a new event.
  auto next = Wait();
  EXPECT_FALSE(next->io.Done());
  Sensor().InjectReceived(std::vector<uint8_t>{'y'});
  Settle();
  ASSERT_TRUE(next->io.Done());
  EXPECT_EQ(next->Answer(), SERIAL_EV_RXCHAR);
}

TEST_F(WaitMaskTest, NewMaskAnswersTheWaitWithNoEventsAndDropsHistoryOutsideIt) {
  SetMask(SERIAL_EV_RXCHAR);
  auto wait = Wait();
  EXPECT_FALSE(wait->io.Done());
  SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_CTS);
  Settle();
  ASSERT_TRUE(wait->io.Done());
  EXPECT_EQ(wait->io.Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(wait->io.Wait().information, 4u);
  EXPECT_EQ(wait->Answer(), 0u);

  CtsChanges();  // recorded, no wait armed
  SetMask(SERIAL_EV_RXCHAR);
  auto after = Wait();
  EXPECT_FALSE(after->io.Done()) << "the CTS event went with the old mask";
  after->io.Cancel();
  EXPECT_EQ(after->io.Wait().status, STATUS_CANCELLED);
}

TEST_F(WaitMaskTest, SecondWaitIsRefusedAndTheFirstWaitsOnUntilCancelled) {
  SetMask(SERIAL_EV_RXCHAR);
  auto first = Wait();
  auto second = Wait();
  ASSERT_TRUE(second->io.Done());
  EXPECT_EQ(second->io.Wait().status, STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(first->io.Done());
  first->io.Cancel();
  emu::IoResult result = first->io.Wait();
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  EXPECT_EQ(result.information, 0u);
}

TEST_F(WaitMaskTest, TransmitEmptyFollowsTheLastOutputOnlyForAWaitArmedBeforeIt) {
  SetMask(SERIAL_EV_TXEMPTY);
  auto wait = Wait();
  std::vector<uint8_t> data = Pattern(600, 9);
  // Output is held until both writes are queued: otherwise the first could be
  // handed over with nothing queued behind it, a transmit-empty of its own.
  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
  AsyncWrite first(file_, data);
  AsyncWrite second(file_, data);
  Settle();
  ASSERT_FALSE(wait->io.Done());
  ASSERT_EQ(file_.DeviceControl(IOCTL_SERIAL_SET_XON).status, STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(second.io.Wait().status, STATUS_SUCCESS);
  ASSERT_TRUE(wait->io.Done());
  EXPECT_EQ(wait->Answer(), SERIAL_EV_TXEMPTY);

  // An immediate character is output too.
  auto afterWrite = Wait();
  UCHAR ch = 'i';
  file_.DeviceControl(IOCTL_SERIAL_IMMEDIATE_CHAR, std::span<const uint8_t>(&ch, 1));
  Settle();
  ASSERT_TRUE(afterWrite->io.Done());
  EXPECT_EQ(afterWrite->Answer(), SERIAL_EV_TXEMPTY);

  // Armed after the output had gone: nothing to report.
  auto late = Wait();
  AdvanceMs(20);
  EXPECT_FALSE(late->io.Done()) << "answered with events " << late->Answer();
  late->io.Cancel();
  EXPECT_EQ(late->io.Wait().status, STATUS_CANCELLED);
}

TEST_F(WaitMaskTest, EventsThatAreNeverRaisedNeverCompleteAWait) {
  SetMask(SERIAL_EV_PERR | SERIAL_EV_EVENT1 | SERIAL_EV_EVENT2);
  auto wait = Wait();
  Sensor().InjectReceived(std::vector<uint8_t>{'a', 'b'});
  CtsChanges();
  std::vector<uint8_t> data = Pattern(10, 1);
  file_.Write(data);
  AdvanceMs(20);
  EXPECT_FALSE(wait->io.Done());
  wait->io.Cancel();
  EXPECT_EQ(wait->io.Wait().status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace transmit_test
