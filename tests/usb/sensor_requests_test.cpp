// The simulated sensor as a communications-class device: which class requests
// it takes and which it stalls, asked directly, without a host in between.
#include <gtest/gtest.h>

#include <vector>

#include "devices/orv_sensor.h"

namespace usb_test {
namespace {

using devices::LineCoding;
using emu::usb::Answer;
using emu::usb::SetupPacket;

// Sends SET_LINE_CODING straight to the sensor. The request type 0x21 means host to device, class,
// interface, and wLength 7 is the size of a line coding: four bytes of rate, then one each for
// stop format, parity and data bits.
emu::usb::ControlReply SetCoding(devices::OrvSensor& sensor, const LineCoding& coding,
                                 uint16_t wIndex = 0) {
  auto bytes = coding.Bytes();
  SetupPacket setup{.bmRequestType = 0x21, .bRequest = devices::kSetLineCoding, .wIndex = wIndex,
                    .wLength = 7};
  return sensor.Control(setup, bytes);
}

TEST(SensorRequests, LineCodingsTheLineCannotCarryAreStalledAndChangeNothing) {
  // The rate differs from the 57600 asked for below, so even the 8N1 case shows whether the coding
  // was replaced.
  const LineCoding held{.dteRate = 9600, .charFormat = 0, .parityType = 0, .dataBits = 8};
  struct Case {
    const char* name;
    uint8_t dataBits, parityType, charFormat;
    bool taken;
  } cases[] = {
      {"8N1", 8, 0, 0, true},
      {"5 data bits, 1.5 stop", 5, 0, 1, true},
      {"7 data, space, 2 stop", 7, 4, 2, true},
      {"16 data bits", 16, 0, 0, true},
      {"0 data bits", 0, 0, 0, false},
      {"4 data bits", 4, 0, 0, false},
      {"9 data bits", 9, 0, 0, false},
      {"17 data bits", 17, 0, 0, false},
      {"parity 5", 8, 5, 0, false},
      {"stop format 3", 8, 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sensor for each case keeps a coding taken in one row from being the starting state of
    // the next.
    devices::OrvSensor sensor;
    sensor.SetLineCoding(held);
    LineCoding wanted{.dteRate = 57600, .charFormat = c.charFormat, .parityType = c.parityType,
                      .dataBits = c.dataBits};
    EXPECT_EQ(SetCoding(sensor, wanted).answer, c.taken ? Answer::Ack : Answer::Stall);
    // The stored coding is checked apart from the answer, because a stall that had already
    // overwritten part of the coding would pass the check on the answer alone.
    EXPECT_EQ(sensor.CurrentLineCoding(), c.taken ? wanted : held);
  }
}

// Class requests go to the control interface (the communications-class one,
// whatever its number); any other wIndex is stalled.
TEST(SensorRequests, ClassRequestsMustNameTheControlInterface) {
  const LineCoding coding{.dteRate = 19200, .charFormat = 0, .parityType = 0, .dataBits = 8};
  // The last row has a low byte of 0, which is the control interface's number there, so comparing
  // only that byte would wrongly take 0x0100.
  struct Case {
    const char* name;
    devices::ConfigurationSpec layout;
    uint16_t wIndex;
    bool taken;
  } cases[] = {
      {"two interfaces, control", devices::TwoInterfaceLayout(0), 0, true},
      {"two interfaces, data", devices::TwoInterfaceLayout(0), 1, false},
      {"two interfaces from 4, control", devices::TwoInterfaceLayout(4), 4, true},
      {"two interfaces from 4, interface 0", devices::TwoInterfaceLayout(4), 0, false},
      {"one interface numbered 2", devices::SingleInterfaceLayout(2), 2, true},
      {"high byte set", devices::TwoInterfaceLayout(0), 0x0100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices::OrvSensor sensor({.layout = c.layout});
    EXPECT_EQ(SetCoding(sensor, coding, c.wIndex).answer, c.taken ? Answer::Ack : Answer::Stall);
    // The value 3 sets both DTR (bit 0) and RTS (bit 1). The request has no data stage, so wLength
    // stays 0.
    SetupPacket lines{.bmRequestType = 0x21, .bRequest = devices::kSetControlLineState, .wValue = 3,
                      .wIndex = c.wIndex};
    EXPECT_EQ(sensor.Control(lines, {}).answer, c.taken ? Answer::Ack : Answer::Stall);
    // The sensor is new in each case, so a refused request must leave the line state at 0.
    EXPECT_EQ(sensor.ControlLineState(), c.taken ? 3 : 0);
  }
}

}  // namespace
}  // namespace usb_test
