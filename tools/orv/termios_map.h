// What a Linux program sets on a terminal, in the serial port's terms: the
// line settings of a termios turned into the fields of a DCB.
//
// A pseudo-terminal carries only part of it: the kernel's pseudo-terminal
// driver forces every setting to 8 data bits without parity, and a break sent
// on it goes nowhere. Speed, stop bits, RTS/CTS and XON/XOFF flow control and
// the flow characters do arrive, and a speed of 0 (hang up) drops DTR.
#pragma once
#include <termios.h>

#include <cstdint>
#include <string>

#include "emu/win32/win32_comm.h"

namespace orv {

struct TerminalSettings {
  uint32_t baud = 9600;    // 0: the program hung up (B0)
  uint8_t byteSize = 8;    // 5..8
  uint8_t parity = NOPARITY;
  uint8_t stopBits = ONESTOPBIT;
  bool rtsCts = false;     // CRTSCTS
  bool xonOut = false;     // IXON: our output obeys XOFF from the line
  bool xonIn = false;      // IXOFF: we send XOFF when our input fills
  char xonChar = 0x11;
  char xoffChar = 0x13;
  bool operator==(const TerminalSettings&) const = default;
};

TerminalSettings SettingsFromTermios(const termios& terminal);
// The DCB fields these settings decide; the rest of the DCB stays. The baud
// rate stays too when the program hung up.
void ApplySettings(const TerminalSettings& settings, DCB* dcb);
// A termios (raw, as a serial program wants it) saying what the DCB says, for
// the terminal's starting state.
void TermiosFromDcb(const DCB& dcb, termios* terminal);
// "115200 8N1, RTS/CTS" for messages.
std::string SettingsText(const TerminalSettings& settings);

}  // namespace orv
