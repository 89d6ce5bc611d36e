// The telnet serial-port control protocol as a client meets it: options
// agreed once, data with its escapes, settings answered with what is in force.
#include "tools/orv/rfc2217.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

class FakePort : public orv::PortControl {
 public:
  uint32_t SetBaudRate(uint32_t rate) override {
    if (rate != 0) baud = rate;
    return baud;
  }
  uint8_t SetDataSize(uint8_t bits) override {
    if (bits != 0) size = bits;
    return size;
  }
  uint8_t SetParity(uint8_t value) override {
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

struct Exchange {
  Bytes data;
  Bytes reply;
};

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
  EXPECT_EQ(port.baud, 115455u);
  EXPECT_EQ(port.size, 7);
  EXPECT_EQ(port.controls, (Bytes{3}));
  EXPECT_EQ(port.purged, (Bytes{3}));
}

}  // namespace
