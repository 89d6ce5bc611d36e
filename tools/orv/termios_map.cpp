/*
 * Translates serial line settings between a Linux termios and a Win32 DCB. Towards the port,
 * SettingsFromTermios fills a TerminalSettings and ApplySettings writes it into an existing DCB;
 * the way back, TermiosFromDcb, goes directly from one structure to the other. Both directions
 * look speeds up in the same table. The functions keep no state between calls.
 */
#include "termios_map.h"

#include <iterator>

namespace orv {
namespace {

struct Speed {
  speed_t code;
  uint32_t baud;
};
// Must stay in ascending order of baud: CodeOf keeps the last entry that fits, so a misplaced row
// would give wrong speeds.
constexpr Speed kSpeeds[] = {
    {B0, 0},           {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
    {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

uint32_t BaudOf(speed_t code) {
  for (const Speed& speed : kSpeeds) {
    if (speed.code == code) return speed.baud;
  }
  // A code outside the table reads as 9600, the same rate TerminalSettings starts with.
  return 9600;
}

// For example, 100000 becomes B57600. Rates below 50, zero included, become B50 and never B0,
// which would mean hang up.
speed_t CodeOf(uint32_t baud) {
  // The nearest standard speed at or below the rate: a terminal knows no other.
  speed_t best = B50;
  for (const Speed& speed : kSpeeds) {
    if (speed.baud != 0 && speed.baud <= baud) best = speed.code;
  }
  return best;
}

}  // namespace

TerminalSettings SettingsFromTermios(const termios& terminal) {
  TerminalSettings settings;
  settings.baud = BaudOf(cfgetospeed(&terminal));
  switch (terminal.c_cflag & CSIZE) {
    case CS5: settings.byteSize = 5; break;
    case CS6: settings.byteSize = 6; break;
    case CS7: settings.byteSize = 7; break;
    default: settings.byteSize = 8; break;
  }
  if (terminal.c_cflag & PARENB) {
    bool odd = (terminal.c_cflag & PARODD) != 0;
    // CMSPAR gives PARODD a second meaning: it then picks mark or space instead of odd or even.
    if (terminal.c_cflag & CMSPAR) {
      settings.parity = odd ? MARKPARITY : SPACEPARITY;
    } else {
      settings.parity = odd ? ODDPARITY : EVENPARITY;
    }
  }
  // termios has one bit for both longer stop lengths, so the data bits decide which is meant;
  // byteSize must be set before this line.
  if (terminal.c_cflag & CSTOPB) settings.stopBits = settings.byteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  settings.rtsCts = (terminal.c_cflag & CRTSCTS) != 0;
  settings.xonOut = (terminal.c_iflag & IXON) != 0;
  settings.xonIn = (terminal.c_iflag & IXOFF) != 0;
  settings.xonChar = static_cast<char>(terminal.c_cc[VSTART]);
  settings.xoffChar = static_cast<char>(terminal.c_cc[VSTOP]);
  return settings;
}

void ApplySettings(const TerminalSettings& settings, DCB* dcb) {
  // Zero stands for a hang-up, not a rate, so the DCB keeps its last speed.
  if (settings.baud != 0) dcb->BaudRate = settings.baud;
  dcb->ByteSize = settings.byteSize;
  dcb->Parity = settings.parity;
  dcb->fParity = settings.parity != NOPARITY;
  dcb->StopBits = settings.stopBits;
  dcb->fOutxCtsFlow = settings.rtsCts;
  // Without the handshake RTS is held on, not dropped.
  dcb->fRtsControl = settings.rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb->fOutX = settings.xonOut;
  dcb->fInX = settings.xonIn;
  // When neither direction uses flow control, the DCB keeps its own characters, whatever the
  // terminal has in those slots.
  if (settings.xonOut || settings.xonIn) {
    dcb->XonChar = settings.xonChar;
    dcb->XoffChar = settings.xoffChar;
  }
}

void TermiosFromDcb(const DCB& dcb, termios* terminal) {
  // Has to come first: it resets the character size, parity and IXON, and would undo the settings
  // made below.
  cfmakeraw(terminal);
  // CLOCAL makes the terminal ignore modem control lines, and CREAD enables receiving.
  terminal->c_cflag |= CREAD | CLOCAL;
  terminal->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  switch (dcb.ByteSize) {
    case 5: terminal->c_cflag |= CS5; break;
    case 6: terminal->c_cflag |= CS6; break;
    case 7: terminal->c_cflag |= CS7; break;
    default: terminal->c_cflag |= CS8; break;
  }
  if (dcb.Parity == ODDPARITY) terminal->c_cflag |= PARENB | PARODD;
  if (dcb.Parity == EVENPARITY) terminal->c_cflag |= PARENB;
  if (dcb.Parity == MARKPARITY) terminal->c_cflag |= PARENB | PARODD | CMSPAR;
  if (dcb.Parity == SPACEPARITY) terminal->c_cflag |= PARENB | CMSPAR;
  // Both 1.5 and 2 stop bits set CSTOPB; SettingsFromTermios reads it back as 1.5 only with 5 data
  // bits.
  if (dcb.StopBits != ONESTOPBIT) terminal->c_cflag |= CSTOPB;
  if (dcb.fOutxCtsFlow) terminal->c_cflag |= CRTSCTS;
  terminal->c_iflag &= ~(IXON | IXOFF);
  if (dcb.fOutX) terminal->c_iflag |= IXON;
  if (dcb.fInX) terminal->c_iflag |= IXOFF;
  if (dcb.XonChar != 0) terminal->c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  if (dcb.XoffChar != 0) terminal->c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  cfsetispeed(terminal, CodeOf(dcb.BaudRate));
  cfsetospeed(terminal, CodeOf(dcb.BaudRate));
}

std::string SettingsText(const TerminalSettings& settings) {
  static const char parity[] = "NOEMS";
  std::string text = settings.baud == 0 ? std::string("hang-up") : std::to_string(settings.baud);
  // The letters stand in the order of the Win32 parity values 0 to 4, and the remainder keeps the
  // index inside the string. 9600 baud, 7 bits, even parity and two stop bits give 9600 7E2.
  text += " " + std::to_string(settings.byteSize) + parity[settings.parity % 5];
  text += settings.stopBits == ONESTOPBIT ? "1" : settings.stopBits == ONE5STOPBITS ? "1.5" : "2";
  if (settings.rtsCts) text += ", RTS/CTS";
  if (settings.xonOut || settings.xonIn) {
    text += std::string(", XON/XOFF") + (settings.xonOut && settings.xonIn ? "" : settings.xonOut ? " out" : " in");
  }
  return text;
}

}  // namespace orv
