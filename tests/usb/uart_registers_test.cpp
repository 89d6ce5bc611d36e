// The emulated line control and modem control registers, as the sensor sees
// them on its control interface.
#include <gtest/gtest.h>

#include <vector>

#include "emu/kernel/fault_injection.h"
#include "usb_port_fixture.h"

namespace usb_test {
namespace {

using devices::LineCoding;

class UartRegisters : public UsbPortTest {
 protected:
  // Leaves the port configured and the wire log empty, so a test counts only the requests it
  // causes itself.
  void SetUp() override {
    UsbPortTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // configuration would run on a port or link that may not exist.
    if (HasFatalFailure()) return;
    ConfigureQuietly();
  }
  std::vector<emu::usb::WireEvent> Requests(uint8_t code) { return Wire().Requests(code); }
};

// Bits 0-1 of the register hold the data bits less five, bit 2 the longer stop and bits 3-5 the
// parity. So 0x1B gives 3 + 5 = 8 data bits, one stop bit and parity 2 (even). With 0x08 clear,
// 0x10 or 0x30 leaves the earlier parity standing, which is why those two rows write twice.
TEST_F(UartRegisters, LineControlBecomesTheLineCodingTheSensorGets) {
  struct Case {
    const char* name;
    std::vector<UCHAR> writes;  // the last one is checked
    uint8_t dataBits, parity, charFormat;
  } cases[] = {
      {"8 data, even, 1 stop", {0x1B}, 8, 2, 0},
      {"5 data, 1.5 stop", {0x04}, 5, 0, 1},
      {"8 data, 2 stop", {0x07}, 8, 0, 2},
      {"7 data, mark", {0x2A}, 7, 3, 0},
      {"parity bits 0x10 keep odd", {0x0B, 0x13}, 8, 1, 0},
      {"parity bits 0x30 keep space", {0x3B, 0x32}, 7, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set directly, which sends nothing. Otherwise the parity of one case could carry over into
    // the next.
    Link()->Lcr = 0x03;
    Link()->LineCoding = {};
    Wire().Clear();
    for (UCHAR lcr : c.writes) EXPECT_EQ(UartWriteLcr(Port(), lcr), STATUS_SUCCESS);
    auto sent = Requests(devices::kSetLineCoding);
    // Each write in the table differs from the register value before it, so each must give exactly
    // one request.
    ASSERT_EQ(sent.size(), c.writes.size());
    const auto& last = sent.back();
    // Class request to an interface, host to device; wIndex names the interface.
    EXPECT_EQ(last.setup.bmRequestType, 0x21);
    EXPECT_EQ(last.setup.wValue, 0);
    EXPECT_EQ(last.setup.wIndex, Link()->InterfaceNumber);
    // Four bytes of rate come first, then stop bits, parity and data bits. The size is asserted
    // because the lines below index into the data.
    ASSERT_EQ(last.data.size(), 7u);
    EXPECT_EQ(last.data[4], c.charFormat);
    EXPECT_EQ(last.data[5], c.parity);
    EXPECT_EQ(last.data[6], c.dataBits);
    EXPECT_EQ(Link()->Lcr, c.writes.back());
    EXPECT_EQ(Sensor().CurrentLineCoding().dataBits, c.dataBits);
  }
}

TEST_F(UartRegisters, BreakBitAloneIsNeitherSentNorRemembered) {
  ASSERT_EQ(UartWriteLcr(Port(), 0x1B), STATUS_SUCCESS);
  Wire().Clear();
  // Only a bit above the six format bits differs from the 0x1B already held, so there is no new
  // line coding to send.
  EXPECT_EQ(UartWriteLcr(Port(), 0x1B | 0x40), STATUS_SUCCESS);
  EXPECT_EQ(UartWriteLcr(Port(), 0x1B | 0x80), STATUS_SUCCESS);
  EXPECT_TRUE(Wire().Events().empty());

  // Reading asks the sensor and rebuilds the register from its answer.
  EXPECT_EQ(UartReadLcr(Port()), 0x1B);
  auto reads = Requests(devices::kGetLineCoding);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].setup.bmRequestType, 0xA1);
  EXPECT_EQ(reads[0].setup.wLength, 7);
  // The GET is the only traffic: rebuilding the register must not set off a SET.
  EXPECT_EQ(Wire().Events().size(), 1u);
}

TEST_F(UartRegisters, OnlyDtrAndRtsChangesReachTheSensor) {
  const UCHAR bytes[] = {0x55};
  RingPut(&Link()->RxRing, bytes, 1);  // would be delivered if RTS went up
  struct Step {
    UCHAR mcr;
    bool sent;
    USHORT lines;
  } steps[] = {
      {0x08, false, 0},  // OUT2
      {0x18, false, 0},  // loopback
      {0x19, true, 1},   // DTR
      {0x08, true, 0},   // DTR off; the loopback change beside it is ignored
      {0x01, true, 1},
  };
  // The steps build on each other, so their order matters. Going from 0x18 to 0x19 changes DTR
  // alone and sends 1; going from 0x19 to 0x08 drops DTR together with 0x10 and sends a single 0.
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.mcr));
    Wire().Clear();
    UartWriteMcr(Port(), s.mcr);
    EXPECT_EQ(UartReadMcr(Port()), s.mcr);
    auto sent = Requests(devices::kSetControlLineState);
    ASSERT_EQ(sent.size(), s.sent ? 1u : 0u);
    if (s.sent) {
      EXPECT_EQ(sent[0].setup.bmRequestType, 0x21);
      EXPECT_EQ(sent[0].setup.wValue, s.lines);
      EXPECT_EQ(sent[0].setup.wLength, 0);
    }
    EXPECT_EQ(Sensor().ControlLineState(), s.lines);
    // No step sets RTS (0x02), so the byte in the ring must stay unannounced throughout.
    EXPECT_EQ(Link()->PendingInterrupts, 0);
  }
}

TEST_F(UartRegisters, RaisingRtsHandsWaitingBytesToTheService) {
  for (bool bytesWaiting : {false, true}) {
    SCOPED_TRACE(bytesWaiting);
    // The second pass starts with RTS still up from the first. It has to drop here, or the write
    // of 0x02 below would not be a rise. The state is reset after this write, so nothing it does
    // can count.
    UartWriteMcr(Port(), 0x00);
    RingReset(&Link()->RxRing);
    Link()->PendingInterrupts = 0;
    Link()->Lsr = 0x60;
    KeClearEvent(&Link()->InterruptEvent);
    if (bytesWaiting) {
      const UCHAR bytes[] = {1, 2, 3};
      RingPut(&Link()->RxRing, bytes, 3);
    }
    UartWriteMcr(Port(), 0x02);
    EXPECT_EQ(Sensor().ControlLineState(), 0x02);
    EXPECT_EQ(Link()->PendingInterrupts, bytesWaiting ? 0x04 : 0x00);
    // Waiting bytes add the data-ready bit to the idle value: 0x60 | 0x01 = 0x61.
    EXPECT_EQ(Link()->Lsr, bytesWaiting ? 0x61 : 0x60);
    EXPECT_EQ(KeReadStateEvent(&Link()->InterruptEvent), bytesWaiting ? 1 : 0);
  }
}

TEST_F(UartRegisters, RtsRaisedUnderPortLockIsKeptButNotSent) {
  const UCHAR bytes[] = {7};
  RingPut(&Link()->RxRing, bytes, 1);
  KIRQL old;
  // Holding the spin lock raises the IRQL to DISPATCH_LEVEL, where a thread must not block until a
  // control transfer ends. The new line state is therefore only stored, while the waiting byte is
  // still announced.
  KeAcquireSpinLock(&Port()->PortLock, &old);
  UartWriteMcr(Port(), 0x02);
  KeReleaseSpinLock(&Port()->PortLock, old);
  EXPECT_TRUE(Wire().Events().empty());
  EXPECT_EQ(Link()->ControlLineState, 0x02);
  EXPECT_EQ(Link()->PendingInterrupts, 0x04);
}

TEST_F(UartRegisters, RefusedBaudRateLeavesWhatTheSensorHolds) {
  Sensor().SetLineCoding({.dteRate = 9600, .charFormat = 0, .parityType = 0, .dataBits = 8});
  Sensor().RefuseBaudRate(12345);
  BAUD_SETTING refused{Port(), 12345};
  UartSetBaudRate(&refused);
  auto sets = Requests(devices::kSetLineCoding);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets[0].stalled);
  // The refused SET is followed by one GET, whose answer puts 9600 back in place of 12345 in the
  // link.
  EXPECT_EQ(Requests(devices::kGetLineCoding).size(), 1u);
  EXPECT_EQ(Link()->LineCoding.dwDTERate, 9600u);
  EXPECT_EQ(Link()->LineCoding.bDataBits, 8);
  EXPECT_EQ(Link()->Lcr, 0x03);

  Wire().Clear();
  BAUD_SETTING accepted{Port(), 115200};
  UartSetBaudRate(&accepted);
  EXPECT_EQ(Requests(devices::kSetLineCoding).size(), 1u);
  // An accepted rate needs no reading back.
  EXPECT_TRUE(Requests(devices::kGetLineCoding).empty());
  EXPECT_EQ(Sensor().CurrentLineCoding().dteRate, 115200u);
}

// Until a GET_LINE_CODING succeeds, the line coding the first SET sends must
// be the one the register shows (8 data bits, no parity, 1 stop bit), which a
// communications-class device accepts.
TEST_F(UartRegisters, WithoutAnAnsweredGetTheFirstSetCarriesTheRegistersCoding) {
  struct Case {
    const char* name;
    devices::Behaviour get;
  } cases[] = {
      {"refused", {.answer = emu::usb::Answer::Stall}},
      {"later than the driver waits", {.answer = emu::usb::Answer::Ack, .delay = 20000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a link that has had no answered GET, so the fixture is rebuilt by hand. The
    // framework's own TearDown then pairs with the last SetUp.
    TearDown();
    SetUp();
    Sensor().SetRequestBehaviour(devices::kGetLineCoding, c.get);
    EXPECT_EQ(UartReadLcr(Port()), 0x03);
    // Drops the traffic of the failed read, leaving only what the rate change sends.
    Wire().Clear();
    BAUD_SETTING rate{Port(), 57600};
    UartSetBaudRate(&rate);
    auto sets = Requests(devices::kSetLineCoding);
    ASSERT_FALSE(sets.empty());
    EXPECT_FALSE(sets[0].stalled);
    LineCoding sent = LineCoding::FromBytes(sets[0].data);
    EXPECT_EQ(sent, (LineCoding{.dteRate = 57600, .charFormat = 0, .parityType = 0, .dataBits = 8}));
    EXPECT_EQ(Sensor().CurrentLineCoding(), sent);
  }
}

TEST_F(UartRegisters, RefusedLineControlKeepsTheOldRegister) {
  Sensor().SetRequestBehaviour(devices::kSetLineCoding, {.answer = emu::usb::Answer::Stall});
  EXPECT_NE(UartWriteLcr(Port(), 0x1B), STATUS_SUCCESS);
  // After a stall the two records disagree: the register still says no parity, while the line
  // coding already holds the even parity of 0x1B.
  EXPECT_EQ(Link()->Lcr, 0x03);
  EXPECT_EQ(Link()->LineCoding.bParityType, 2);  // the new fields stay
}

TEST_F(UartRegisters, ShortLineCodingAnswerChangesOnlyTheBytesItCarries) {
  ASSERT_EQ(UartWriteLcr(Port(), 0x1B), STATUS_SUCCESS);  // 8 data, even, 1 stop
  // Stop bits, parity and data bits all differ from what the link holds, so a field taken from
  // beyond the four bytes received would show.
  Sensor().SetLineCoding({.dteRate = 57600, .charFormat = 2, .parityType = 1, .dataBits = 7});
  Sensor().SetLineCodingAnswerLength(4);
  EXPECT_EQ(SendGetLineCoding(Port()), STATUS_SUCCESS);
  EXPECT_EQ(Link()->LineCoding.dwDTERate, 57600u);
  EXPECT_EQ(Link()->LineCoding.bCharFormat, 0);
  EXPECT_EQ(Link()->LineCoding.bParityType, 2);
  EXPECT_EQ(Link()->LineCoding.bDataBits, 8);
  EXPECT_EQ(Link()->Lcr, 0x1B);
}

TEST_F(UartRegisters, ClassRequestWithoutMemorySendsNothing) {
  // Set only now because the link and its rings come from the same pool tag and were allocated in
  // SetUp.
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .tag = kComx});
  EXPECT_EQ(UartWriteLcr(Port(), 0x1B), STATUS_INSUFFICIENT_RESOURCES);
  BAUD_SETTING rate{Port(), 38400};
  UartSetBaudRate(&rate);
  EXPECT_EQ(SendControlLineState(Port()), STATUS_INSUFFICIENT_RESOURCES);
  emu::ClearFaults();
  EXPECT_TRUE(Wire().Events().empty());
  EXPECT_EQ(Link()->Lcr, 0x03);
  EXPECT_EQ(Link()->LineCoding.bParityType, 2);
  // UartSetBaudRate returns no status here, so its failure shows only as a stored rate with
  // nothing on the wire.
  EXPECT_EQ(Link()->LineCoding.dwDTERate, 38400u);
}

// Skips the configuration step that UartRegisters adds.
class UnconfiguredUart : public UsbPortTest {};

TEST_F(UnconfiguredUart, WritesSucceedAndAreKeptWithoutTraffic) {
  EXPECT_EQ(UartWriteLcr(Port(), 0x1B), STATUS_SUCCESS);
  EXPECT_EQ(Link()->Lcr, 0x1B);
  // Answered from the stored register; on a configured port the same read sends a GET.
  EXPECT_EQ(UartReadLcr(Port()), 0x1B);
  UartWriteMcr(Port(), 0x03);
  EXPECT_EQ(Link()->ControlLineState, 0x03);
  BAUD_SETTING rate{Port(), 19200};
  UartSetBaudRate(&rate);
  EXPECT_EQ(Link()->LineCoding.dwDTERate, 19200u);
  // The log was not cleared in this test, so this also shows that creating the link sends nothing.
  EXPECT_TRUE(Wire().Events().empty());
}

}  // namespace
}  // namespace usb_test
