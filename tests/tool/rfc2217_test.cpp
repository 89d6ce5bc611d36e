// The telnet serial-port control protocol as a client meets it: options
// agreed once, data with its escapes, settings answered with what is in force.
#include "tools/orv/rfc2217.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Telnet command bytes, written out so that the expected traffic below is spelled in raw values.
// IAC starts a command, so a data byte of 255 has to be sent as two of them.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

// A port that keeps its settings in plain fields. Each setter returns the value in force
// afterwards rather than the one asked for, and the session's answers are checked against that.
class FakePort : public orv::PortControl {
 public:
  uint32_t SetBaudRate(uint32_t rate) override {
    // Zero is a question, not a rate: the stored rate stays and is returned.
    if (rate != 0) baud = rate;
    return baud;
  }
  uint8_t SetDataSize(uint8_t bits) override {
    if (bits != 0) size = bits;
    return size;
  }
  uint8_t SetParity(uint8_t value) override {
    // Both the question (0) and the refused value (4) fall through to the old parity, so after
    // even parity (3) a request for 4 is answered with 3.
    if (value != 0 && value != 4) parity = value;  // this port refuses mark parity
    return parity;
  }
  uint8_t SetStopSize(uint8_t value) override { return value; }
  uint8_t SetControl(uint8_t value) override {
    controls.push_back(value);
    return value;
  }
  void Purge(uint8_t which) override { purged.push_back(which); }
  uint8_t ModemState() override { return 0x30; }
  uint32_t baud = 9600;
  uint8_t size = 8;
  uint8_t parity = 1;
  std::vector<uint8_t> controls;
  std::vector<uint8_t> purged;
};

// The two outputs of one Receive: `data` is what would go on to the serial port, `reply` what goes
// back to the client.
struct Exchange {
  Bytes data;
  Bytes reply;
};

// Feeds the bytes whole or one per call. The same two vectors go into every call, so both ways
// must give the same result, and the session has to keep a half-read command between calls. The
// result of Receive is dropped here; the test of the endless subnegotiation checks it directly.
Exchange Send(orv::Rfc2217Session& session, const Bytes& bytes, bool oneByteAtATime = false) {
  Exchange out;
  if (oneByteAtATime) {
    for (uint8_t byte : bytes) session.Receive(&byte, 1, &out.data, &out.reply);
  } else {
    session.Receive(bytes.data(), bytes.size(), &out.data, &out.reply);
  }
  return out;
}

TEST(Rfc2217Session, OptionsAreAgreedOnceAndUnknownOnesRefused) {
  FakePort port;
  orv::Rfc2217Session session(port);
  Bytes greeting = session.Greeting();
  EXPECT_EQ(greeting, (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, DO, 44}));
  struct Case {
    const char* name;
    Bytes in;
    Bytes reply;
  };
  // The rows share one session and depend on their order. The greeting already said WILL 0, DO 0
  // and DO 44, so the first row only confirms and gets no reply. It never offered WILL 44, so DO
  // 44 is answered once and then met with silence, which keeps two peers from acknowledging each
  // other forever.
  const Case cases[] = {
      {"the client agrees to what the greeting asked", {IAC, WILL, 44, IAC, DO, 0, IAC, WILL, 0}, {}},
      {"the client also wants the server's port option", {IAC, DO, 44}, {IAC, WILL, 44}},
      {"asked again: no answer, no loop", {IAC, DO, 44}, {}},
      {"echo is not offered", {IAC, DO, 1}, {IAC, WONT, 1}},
      {"an unknown option of the client's is declined", {IAC, WILL, 24}, {IAC, DONT, 24}},
      {"the client withdraws binary", {IAC, WONT, 0}, {IAC, DONT, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange got = Send(session, c.in);
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_TRUE(got.data.empty());
  }
}

TEST(Rfc2217Session, DataKeepsEveryByteValue) {
  FakePort port;
  orv::Rfc2217Session session(port);
  // Eight bytes in, five out: the doubled IAC becomes one 0xFF, IAC 241 disappears, and the zero
  // passes through untouched.
  Exchange got = Send(session, {'a', IAC, IAC, 0, 'b', IAC, 241 /* no-operation */, 'c'});
  EXPECT_EQ(got.data, (Bytes{'a', 0xFF, 0, 'b', 'c'}));
  Bytes escaped;
  const uint8_t raw[] = {1, 0xFF, 2};
  orv::Rfc2217Session::Escape(raw, sizeof raw, &escaped);
  EXPECT_EQ(escaped, (Bytes{1, 0xFF, 0xFF, 2}));
}

TEST(Rfc2217Session, SettingsAreAnsweredWithWhatIsInForce) {
  FakePort port;
  orv::Rfc2217Session session(port);
  struct Case {
    const char* name;
    Bytes in;
    Bytes reply;
    bool oneByteAtATime;
  };
  // The answer code is the request code plus 100, so 1 comes back as 101 and 12 as 112. All rows
  // use one port and one session: "speed asked for" expects the 115455 set by the row before it,
  // and the refused mark parity expects the 3 of the even parity row. Reordering the rows changes
  // the expected answers.
  const Case cases[] = {
      {"speed", {IAC, SB, 44, 1, 0, 0, 0x25, 0x80, IAC, SE}, {IAC, SB, 44, 101, 0, 0, 0x25, 0x80, IAC, SE}, false},
      // 115455 is 00 01 C2 FF: the 0xFF travels doubled both ways.
      {"speed with an escaped byte, arriving piecemeal", {IAC, SB, 44, 1, 0, 1, 0xC2, IAC, IAC, IAC, SE},
       {IAC, SB, 44, 101, 0, 1, 0xC2, IAC, IAC, IAC, SE}, true},
      {"speed asked for", {IAC, SB, 44, 1, 0, 0, 0, 0, IAC, SE}, {IAC, SB, 44, 101, 0, 1, 0xC2, IAC, IAC, IAC, SE}, false},
      {"character size", {IAC, SB, 44, 2, 7, IAC, SE}, {IAC, SB, 44, 102, 7, IAC, SE}, false},
      {"even parity", {IAC, SB, 44, 3, 3, IAC, SE}, {IAC, SB, 44, 103, 3, IAC, SE}, false},
      {"refused mark parity: the even parity still in force", {IAC, SB, 44, 3, 4, IAC, SE},
       {IAC, SB, 44, 103, 3, IAC, SE}, false},
      {"hardware flow control", {IAC, SB, 44, 5, 3, IAC, SE}, {IAC, SB, 44, 105, 3, IAC, SE}, false},
      {"purge both buffers", {IAC, SB, 44, 12, 3, IAC, SE}, {IAC, SB, 44, 112, 3, IAC, SE}, false},
      {"modem state", {IAC, SB, 44, 7, IAC, SE}, {IAC, SB, 44, 107, 0x30, IAC, SE}, false},
      {"a value missing: nothing done", {IAC, SB, 44, 2, IAC, SE}, {}, false},
      {"another option's subnegotiation is ignored", {IAC, SB, 24, 1, IAC, SE}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange got = Send(session, c.in, c.oneByteAtATime);
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_TRUE(got.data.empty());
  }
  // The state left after all rows. Size 7 shows that the request without a value did not reach the
  // port as a zero or a new size, and the single entries in the two lists show that no other row
  // called SetControl or Purge.
  EXPECT_EQ(port.baud, 115455u);
  EXPECT_EQ(port.size, 7);
  EXPECT_EQ(port.controls, (Bytes{3}));
  EXPECT_EQ(port.purged, (Bytes{3}));
}

TEST(Rfc2217Session, ModemAndLineStateReachTheClientAsItsMasksAllow) {
  FakePort port;
  orv::Rfc2217Session session(port);
  // The greeting sends DO 44, so the later WILL 44 is the client's consent. Lines reported before
  // that are dropped, yet the first step still expects them to be told in full.
  session.Greeting();
  Bytes early;
  session.ReportModemLines(0x30, &early);
  EXPECT_TRUE(early.empty()) << "told before the client spoke the port option";
  Send(session, {IAC, WILL, 44});

  // The value is not escaped, which is enough because no value used here is 0xFF.
  auto notify = [](uint8_t code, uint8_t value) { return Bytes{IAC, SB, 44, code, value, IAC, SE}; };
  struct Step {
    const char* name;
    Bytes fromClient;  // sent first, its answer expected in `reply`
    int modemLines;    // reported next, unless -1
    int lineEvents;    // reported next, unless -1
    Bytes reply;
  };
  // The upper four bits are the lines, the lower four their changes. From 0x30 to 0x10 bit 0x20
  // drops and its delta is 0x20 >> 4 = 0x02, giving 0x12. A ring sets its delta only when it ends:
  // 0x50 to 0x10 gives 0x14. Each step compares with the lines of the one before, so the order
  // matters. With the mask 0x80 a fall from 0x10 to 0x00 is silent, and a carrier rise loses its
  // delta bit too. A direct request ignores the mask and returns the port's own 0x30.
  const Step steps[] = {
      {"the lines on connection, no deltas", {}, 0x30, -1, notify(107, 0x30)},
      {"no change, no news", {}, 0x30, -1, {}},
      {"DSR drops: its delta with it", {}, 0x10, -1, notify(107, 0x12)},
      {"a ring starts", {}, 0x50, -1, notify(107, 0x50)},
      {"the ring ends: its trailing edge", {}, 0x10, -1, notify(107, 0x14)},
      {"line events are off until the client asks", {}, -1, 0x14, {}},
      {"the client asks for carrier only", {IAC, SB, 44, 11, 0x80, IAC, SE}, 0x00, -1, notify(111, 0x80)},
      {"carrier rises", {}, 0x80, -1, notify(107, 0x80)},
      {"break and parity asked for; a framing error is not", {IAC, SB, 44, 10, 0x14, IAC, SE}, -1, 0x1C,
       [&] {
         // The mask is confirmed first, then the event arrives filtered by it: 0x1C & 0x14 = 0x14.
         Bytes both = notify(110, 0x14);
         Bytes event = notify(106, 0x14);
         both.insert(both.end(), event.begin(), event.end());
         return both;
       }()},
      {"the client asks for the lines", {IAC, SB, 44, 7, IAC, SE}, -1, -1, notify(107, 0x30)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Exchange got = Send(session, step.fromClient);
    // Reports append to the answer already in `reply`, so one step can expect both in sequence.
    if (step.modemLines >= 0) session.ReportModemLines(uint8_t(step.modemLines), &got.reply);
    if (step.lineEvents >= 0) session.ReportLineEvents(uint8_t(step.lineEvents), &got.reply);
    EXPECT_EQ(got.reply, step.reply);
  }
}

TEST(Rfc2217Session, ASubnegotiationThatNeverEndsIsAProtocolError) {
  FakePort port;
  orv::Rfc2217Session session(port);
  Bytes data, reply;
  const Bytes start{IAC, SB, 44, 0};
  EXPECT_TRUE(session.Receive(start.data(), start.size(), &data, &reply));
  // The 44 and the 0 sent in `start` count towards the limit, hence the minus two: this fills it
  // exactly, over two calls, and is still accepted.
  const Bytes text(orv::Rfc2217Session::kMaxSubnegotiation - 2, 'x');
  EXPECT_TRUE(session.Receive(text.data(), text.size(), &data, &reply)) << "the longest allowed";
  const Bytes more(10, 'y');
  EXPECT_FALSE(session.Receive(more.data(), more.size(), &data, &reply));
  // Unfinished subnegotiation bytes must not turn up as serial data, even when the limit is
  // passed.
  EXPECT_TRUE(data.empty());
}

}  // namespace
