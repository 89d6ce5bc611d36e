// Terminal settings as the served port sees them: what a Linux program sets on
// its terminal becomes the matching DCB fields, and a port's DCB becomes the
// terminal's starting settings.
#include "tools/orv/termios_map.h"

#include <gtest/gtest.h>

namespace {

using orv::TerminalSettings;

// Builds a raw terminal that has just the given framing and flow flags.
termios Raw(speed_t speed, tcflag_t cflags, tcflag_t iflags = 0) {
  termios t{};
  cfmakeraw(&t);
  // cfmakeraw leaves CS8 set, and CS8 covers both size bits, so a CS7 or-ed on top would still
  // read as eight bits. The size field has to be cleared first.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= cflags;
  // Added after cfmakeraw, which clears IXON.
  t.c_iflag |= iflags;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  cfsetospeed(&t, speed);
  cfsetispeed(&t, speed);
  return t;
}

TEST(TerminalSettingsMapping, TermiosBecomesTheMatchingDcbFields) {
  struct Case {
    const char* name;
    termios terminal;
    uint32_t baud;
    uint8_t byteSize, parity, stopBits;
    bool ctsFlow;
    DWORD rtsControl;
    bool outX, inX;
  };
  // CSTOPB is a single bit, so its meaning depends on the size: 1.5 stop bits with five data bits,
  // two otherwise. CMSPAR turns odd parity into mark and even into space. CRTSCTS governs both
  // directions, so it must set the CTS output flow and the RTS handshake together; without it RTS
  // is simply held on.
  const Case cases[] = {
      {"9600 8E1", Raw(B9600, CS8 | PARENB), 9600, 8, EVENPARITY, ONESTOPBIT, false, RTS_CONTROL_ENABLE, false, false},
      {"115200 8N1 RTS/CTS", Raw(B115200, CS8 | CRTSCTS), 115200, 8, NOPARITY, ONESTOPBIT, true,
       RTS_CONTROL_HANDSHAKE, false, false},
      {"2400 7O2", Raw(B2400, CS7 | PARENB | PARODD | CSTOPB), 2400, 7, ODDPARITY, TWOSTOPBITS, false,
       RTS_CONTROL_ENABLE, false, false},
      {"300 5 bits, two stop bits are 1.5", Raw(B300, CS5 | CSTOPB), 300, 5, NOPARITY, ONE5STOPBITS, false,
       RTS_CONTROL_ENABLE, false, false},
      {"mark parity", Raw(B19200, CS7 | PARENB | PARODD | CMSPAR), 19200, 7, MARKPARITY, ONESTOPBIT, false,
       RTS_CONTROL_ENABLE, false, false},
      {"space parity", Raw(B19200, CS7 | PARENB | CMSPAR), 19200, 7, SPACEPARITY, ONESTOPBIT, false,
       RTS_CONTROL_ENABLE, false, false},
      {"XON/XOFF both ways", Raw(B57600, CS8, IXON | IXOFF), 57600, 8, NOPARITY, ONESTOPBIT, false,
       RTS_CONTROL_ENABLE, true, true},
      {"a high speed", Raw(B921600, CS8), 921600, 8, NOPARITY, ONESTOPBIT, false, RTS_CONTROL_ENABLE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.EofChar = 0x1A;  // not a terminal setting: must stay
    orv::ApplySettings(orv::SettingsFromTermios(c.terminal), &dcb);
    EXPECT_EQ(dcb.BaudRate, c.baud);
    EXPECT_EQ(dcb.ByteSize, c.byteSize);
    EXPECT_EQ(dcb.Parity, c.parity);
    // The DCB states parity twice, as a kind and as an enable flag, and the two must agree.
    EXPECT_EQ(dcb.fParity, c.parity != NOPARITY);
    EXPECT_EQ(dcb.StopBits, c.stopBits);
    EXPECT_EQ(dcb.fOutxCtsFlow, c.ctsFlow);
    EXPECT_EQ(dcb.fRtsControl, c.rtsControl);
    EXPECT_EQ(dcb.fOutX, c.outX);
    EXPECT_EQ(dcb.fInX, c.inX);
    // The characters are required only where output flow control uses them.
    if (c.outX) {
      EXPECT_EQ(dcb.XonChar, 0x11);
      EXPECT_EQ(dcb.XoffChar, 0x13);
    }
    EXPECT_EQ(dcb.EofChar, 0x1A);
  }
}

TEST(TerminalSettingsMapping, HangUpKeepsTheBaudRate) {
  // B0 is the termios request to hang up, not a speed. It arrives as a baud of zero, which
  // ApplySettings must take as "leave the rate alone": 38400 stays 38400.
  TerminalSettings settings = orv::SettingsFromTermios(Raw(B0, CS8));
  EXPECT_EQ(settings.baud, 0u);
  DCB dcb{};
  dcb.BaudRate = 38400;
  orv::ApplySettings(settings, &dcb);
  EXPECT_EQ(dcb.BaudRate, 38400u);
}

TEST(TerminalSettingsMapping, PortSettingsBecomeTheTerminalsStartingState) {
  struct Case {
    DWORD baud;
    BYTE size, parity, stop;
    bool cts, outX;
  };
  const Case cases[] = {
      {9600, 8, NOPARITY, ONESTOPBIT, false, false},
      {115200, 7, EVENPARITY, TWOSTOPBITS, true, false},
      {4800, 8, ODDPARITY, ONESTOPBIT, false, true},
  };
  // Each DCB goes to termios and back into a zeroed DCB, so a non-zero setting such as TWOSTOPBITS
  // or EVENPARITY can only reappear if the terminal flags carried it both ways.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    DCB dcb{};
    dcb.BaudRate = c.baud;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    dcb.fOutxCtsFlow = c.cts;
    dcb.fOutX = c.outX;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    termios t{};
    orv::TermiosFromDcb(dcb, &t);
    // With ICANON input would wait for a whole line, and with ECHO the terminal would send
    // received bytes back.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u) << "a serial program wants the terminal raw";
    DCB back{};
    orv::ApplySettings(orv::SettingsFromTermios(t), &back);
    EXPECT_EQ(back.BaudRate, c.baud);
    EXPECT_EQ(back.ByteSize, c.size);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stop);
    EXPECT_EQ(back.fOutxCtsFlow, c.cts);
    EXPECT_EQ(back.fOutX, c.outX);
  }
}

}  // namespace
