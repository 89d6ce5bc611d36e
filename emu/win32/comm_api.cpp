// The communications functions: each one is one or a few serial control
// requests on the port's handle, with the device control block translated to
// the port's own settings (rate, line control, special characters, handflow)
// and back.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The I/O declarations come first: they spell the serial device type their own way.
#include "emu/win32/ansi_codepage.h"
#include "emu/win32/win32_handles.h"
#include "driver/platform/nt_serial.h"

namespace emu::win32 {
namespace {

// The size of the output buffer comes from T, so the variable passed in must have the type the
// control code returns.
template <class T>
BOOL Get(HANDLE handle, ULONG code, T& value) {
  return ControlAndWait(handle, code, nullptr, 0, &value, sizeof(T));
}

// T fixes the input length too. That is why callers below first copy their argument into a ULONG
// or UCHAR: the variable's type decides how many bytes the port is sent.
template <class T>
BOOL Set(HANDLE handle, ULONG code, const T& value) {
  return ControlAndWait(handle, code, &value, sizeof(T), nullptr, 0);
}

BOOL Plain(HANDLE handle, ULONG code) { return ControlAndWait(handle, code, nullptr, 0, nullptr, 0); }

// For errors found in this file. When a port request fails, callers return FALSE without coming
// here, so the last error stays as the request left it.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ---- DCB and the port's settings ------------------------------------------------
struct PortSettings {
  // Each member has its own pair of get and set requests, so the four are read and written one
  // after another, not as a unit.
  SERIAL_BAUD_RATE baud{};
  SERIAL_LINE_CONTROL line{};
  SERIAL_CHARS chars{};
  SERIAL_HANDFLOW handflow{};
};

// Stops at the first request that fails, which leaves the later members as they were. Callers drop
// the structure on FALSE.
BOOL ReadSettings(HANDLE handle, PortSettings& settings) {
  return Get(handle, IOCTL_SERIAL_GET_BAUD_RATE, settings.baud) &&
         Get(handle, IOCTL_SERIAL_GET_LINE_CONTROL, settings.line) &&
         Get(handle, IOCTL_SERIAL_GET_CHARS, settings.chars) &&
         Get(handle, IOCTL_SERIAL_GET_HANDFLOW, settings.handflow);
}

// The reverse of DcbToSettings, except that the break character has no place in a DCB and is lost
// here. Clearing first makes the members not set below read as zero.
void SettingsToDcb(const PortSettings& settings, DCB& dcb) {
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = settings.baud.BaudRate;
  dcb.ByteSize = settings.line.WordLength;
  dcb.Parity = settings.line.Parity;
  dcb.StopBits = settings.line.StopBits;
  dcb.fBinary = TRUE;  // the only mode the platform offers
  // Derived from the parity mode. DcbToSettings does not read it back, so changing fParity alone
  // in a DCB changes nothing on the port.
  dcb.fParity = settings.line.Parity != NO_PARITY;

  const SERIAL_HANDFLOW& flow = settings.handflow;
  // The DTR mode is a field of two bits, so it is masked out and compared whole; a value that is
  // neither handshake nor control reads as disabled.
  ULONG dtr = flow.ControlHandShake & SERIAL_DTR_MASK;
  dcb.fDtrControl = dtr == SERIAL_DTR_HANDSHAKE ? DTR_CONTROL_HANDSHAKE
                    : dtr == SERIAL_DTR_CONTROL ? DTR_CONTROL_ENABLE
                                                : DTR_CONTROL_DISABLE;
  dcb.fOutxCtsFlow = (flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
  dcb.fOutxDsrFlow = (flow.ControlHandShake & SERIAL_DSR_HANDSHAKE) != 0;
  dcb.fDsrSensitivity = (flow.ControlHandShake & SERIAL_DSR_SENSITIVITY) != 0;
  dcb.fAbortOnError = (flow.ControlHandShake & SERIAL_ERROR_ABORT) != 0;

  // Also a field, not separate flags: transmit toggle has both the control and the handshake bit
  // set, so testing single bits would take toggle for one of the other two.
  switch (flow.FlowReplace & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL: dcb.fRtsControl = RTS_CONTROL_ENABLE; break;
    case SERIAL_RTS_HANDSHAKE: dcb.fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SERIAL_TRANSMIT_TOGGLE: dcb.fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb.fRtsControl = RTS_CONTROL_DISABLE; break;
  }
  dcb.fOutX = (flow.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
  dcb.fInX = (flow.FlowReplace & SERIAL_AUTO_RECEIVE) != 0;
  dcb.fErrorChar = (flow.FlowReplace & SERIAL_ERROR_CHAR) != 0;
  dcb.fNull = (flow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
  dcb.fTXContinueOnXoff = (flow.FlowReplace & SERIAL_XOFF_CONTINUE) != 0;
  dcb.XonLim = static_cast<WORD>(flow.XonLimit);
  dcb.XoffLim = static_cast<WORD>(flow.XoffLimit);

  dcb.XonChar = static_cast<char>(settings.chars.XonChar);
  dcb.XoffChar = static_cast<char>(settings.chars.XoffChar);
  dcb.ErrorChar = static_cast<char>(settings.chars.ErrorChar);
  dcb.EofChar = static_cast<char>(settings.chars.EofChar);
  dcb.EvtChar = static_cast<char>(settings.chars.EventChar);
}

// The break character is not part of the DCB: it keeps the port's value.
PortSettings DcbToSettings(const DCB& dcb, UCHAR breakChar) {
  // The members start zeroed, so the handflow flags are built from the DCB alone. A flag the port
  // has now but the DCB does not ask for is thereby switched off.
  PortSettings settings;
  settings.baud.BaudRate = dcb.BaudRate;
  settings.line.WordLength = dcb.ByteSize;
  settings.line.Parity = dcb.Parity;
  settings.line.StopBits = dcb.StopBits;

  settings.chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
  settings.chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);
  settings.chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
  settings.chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
  settings.chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);
  settings.chars.BreakChar = breakChar;

  SERIAL_HANDFLOW& flow = settings.handflow;
  // Disabled has no bit of its own: it is the field left at zero, and a mode not listed ends up
  // the same way.
  switch (dcb.fDtrControl) {
    case DTR_CONTROL_ENABLE: flow.ControlHandShake |= SERIAL_DTR_CONTROL; break;
    case DTR_CONTROL_HANDSHAKE: flow.ControlHandShake |= SERIAL_DTR_HANDSHAKE; break;
    default: break;
  }
  if (dcb.fOutxCtsFlow) flow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
  if (dcb.fOutxDsrFlow) flow.ControlHandShake |= SERIAL_DSR_HANDSHAKE;
  if (dcb.fDsrSensitivity) flow.ControlHandShake |= SERIAL_DSR_SENSITIVITY;
  if (dcb.fAbortOnError) flow.ControlHandShake |= SERIAL_ERROR_ABORT;

  switch (dcb.fRtsControl) {
    case RTS_CONTROL_ENABLE: flow.FlowReplace |= SERIAL_RTS_CONTROL; break;
    case RTS_CONTROL_HANDSHAKE: flow.FlowReplace |= SERIAL_RTS_HANDSHAKE; break;
    case RTS_CONTROL_TOGGLE: flow.FlowReplace |= SERIAL_TRANSMIT_TOGGLE; break;
    default: break;
  }
  if (dcb.fOutX) flow.FlowReplace |= SERIAL_AUTO_TRANSMIT;
  if (dcb.fInX) flow.FlowReplace |= SERIAL_AUTO_RECEIVE;
  if (dcb.fErrorChar) flow.FlowReplace |= SERIAL_ERROR_CHAR;
  if (dcb.fNull) flow.FlowReplace |= SERIAL_NULL_STRIPPING;
  if (dcb.fTXContinueOnXoff) flow.FlowReplace |= SERIAL_XOFF_CONTINUE;
  flow.XonLimit = dcb.XonLim;
  flow.XoffLimit = dcb.XoffLim;
  return settings;
}

// In the order the port needs them: rate and framing, the characters the
// handflow relies on, the handflow, then the lines the handflow leaves to the
// application.
BOOL ApplySettings(HANDLE handle, const PortSettings& settings, const DCB& dcb) {
  // A failure returns at once with the earlier requests already in force, for example a new rate
  // with the old framing. Undoing that is left to SetCommState.
  if (!Set(handle, IOCTL_SERIAL_SET_BAUD_RATE, settings.baud)) return FALSE;
  if (!Set(handle, IOCTL_SERIAL_SET_LINE_CONTROL, settings.line)) return FALSE;
  if (!Set(handle, IOCTL_SERIAL_SET_CHARS, settings.chars)) return FALSE;
  if (!Set(handle, IOCTL_SERIAL_SET_HANDFLOW, settings.handflow)) return FALSE;
  // Handshake and toggle modes match none of these four tests, so no line request is sent and the
  // handflow set above goes on driving the line.
  if (dcb.fDtrControl == DTR_CONTROL_ENABLE && !Plain(handle, IOCTL_SERIAL_SET_DTR)) return FALSE;
  if (dcb.fDtrControl == DTR_CONTROL_DISABLE && !Plain(handle, IOCTL_SERIAL_CLR_DTR)) return FALSE;
  if (dcb.fRtsControl == RTS_CONTROL_ENABLE && !Plain(handle, IOCTL_SERIAL_SET_RTS)) return FALSE;
  if (dcb.fRtsControl == RTS_CONTROL_DISABLE && !Plain(handle, IOCTL_SERIAL_CLR_RTS)) return FALSE;
  return TRUE;
}

// ---- mode text ------------------------------------------------------------------
// The settings the text names, applied to copies of the caller's structures
// that are handed back only when the whole text is good.
struct ModeResult {
  // Starts as the caller's DCB, so whatever the text does not mention passes through unchanged.
  DCB dcb;
  COMMTIMEOUTS timeouts;
  // Set when the text gives stop bits; otherwise ParseModeText chooses them from the rate and
  // replaces the caller's value.
  bool stopNamed = false;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The parsers below compare with lower-case words only, so "9600,N,8,1" depends on this step. The
// cast to unsigned char is needed because tolower is undefined for negative values.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decimal digits only; up to the largest rate a DWORD holds.
bool ParseNumber(std::string_view text, DWORD& value) {
  // Ten digits are at most 9,999,999,999, which the 64-bit result holds, so the loop cannot
  // overflow. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<unsigned>(c - '0');
  }
  // 4294967295 passes and 4294967296 is refused. `value` is written only on success.
  if (result > MAXDWORD) return false;
  value = static_cast<DWORD>(result);
  return true;
}

// The mode command's two-digit shorthand for the classic rates; any other
// number is the rate itself, 0 included.
bool ParseBaud(std::string_view text, DWORD& rate) {
  DWORD value = 0;
  if (!ParseNumber(text, value)) return false;
  // The length of the text decides, not the number: "12" means 1200, but "012" means 12. Two
  // digits outside the table, such as "20", stay as they are.
  if (text.size() == 2) {
    switch (value) {
      case 11: value = 110; break;
      case 15: value = 150; break;
      case 30: value = 300; break;
      case 60: value = 600; break;
      case 12: value = 1200; break;
      case 24: value = 2400; break;
      case 48: value = 4800; break;
      case 96: value = 9600; break;
      case 19: value = 19200; break;
      default: break;
    }
  }
  rate = value;
  return true;
}

// Takes exactly one lower-case letter, so "none" or "even" is refused.
bool ParseParity(std::string_view text, BYTE& parity) {
  if (text.size() != 1) return false;
  switch (text[0]) {
    case 'n': parity = NOPARITY; return true;
    case 'o': parity = ODDPARITY; return true;
    case 'e': parity = EVENPARITY; return true;
    case 'm': parity = MARKPARITY; return true;
    case 's': parity = SPACEPARITY; return true;
    default: return false;
  }
}

bool ParseData(std::string_view text, BYTE& bits) {
  DWORD value = 0;
  // The range test comes before the narrowing to BYTE, so a number such as 264 cannot wrap round
  // to 8.
  if (!ParseNumber(text, value) || value < 5 || value > 8) return false;
  bits = static_cast<BYTE>(value);
  return true;
}

bool ParseStop(std::string_view text, BYTE& stop) {
  // Compared as text, so "1.0" or "02" is refused. The DCB stores a code and not the count, which
  // is why the digits are not converted.
  if (text == "1") stop = ONESTOPBIT;
  else if (text == "1.5") stop = ONE5STOPBITS;
  else if (text == "2") stop = TWOSTOPBITS;
  else return false;
  return true;
}

bool ParseOnOff(std::string_view text, bool& on) {
  if (text == "on") on = true;
  else if (text == "off") on = false;
  else return false;
  return true;
}

// Empty parts are kept, because the short form gives them a meaning: "9600,,8" yields "9600", ""
// and "8". The parts are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With <= a separator at the very end still yields a last empty part, and an empty text yields
  // one empty part. The loop ends because `start` goes to size + 1 after the last part.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Shortens the view and copies nothing, so the result lives only as long as the characters it was
// given.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "baud=9600 parity=n data=8 stop=1 to=on xon=on ...": each item sets only
// its own members.
bool ParseKeywordForm(std::string_view text, ModeResult& result) {
  // Items are handled from left to right and a repeated key overwrites the earlier one: "baud=96
  // baud=12" ends at 1200. A bad item fails the whole text, and what was already set is lost with
  // the copy.
  DCB& dcb = result.dcb;
  bool any = false;
  size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && IsBlank(text[position])) ++position;
    if (position >= text.size()) break;
    size_t end = position;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    std::string_view item = text.substr(position, end - position);
    position = end;
    size_t equals = item.find('=');
    // Blanks separate items, so none may stand around the equals sign: "baud = 9600" gives the
    // item "baud", which has no '=' and is refused.
    if (equals == std::string_view::npos) return false;
    std::string_view key = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    bool on = false;
    if (key == "baud") {
      DWORD rate = 0;
      if (!ParseBaud(value, rate)) return false;
      dcb.BaudRate = rate;
    } else if (key == "parity") {
      BYTE parity = 0;
      if (!ParseParity(value, parity)) return false;
      dcb.Parity = parity;
    } else if (key == "data") {
      BYTE bits = 0;
      if (!ParseData(value, bits)) return false;
      dcb.ByteSize = bits;
    } else if (key == "stop") {
      BYTE stop = 0;
      if (!ParseStop(value, stop)) return false;
      dcb.StopBits = stop;
      result.stopNamed = true;
    } else if (key == "to") {
      // On: writes give up after a minute, reads wait as long as it takes.
      if (!ParseOnOff(value, on)) return false;
      // Replaces all five timeouts at once. The last is the constant part of the write timeout in
      // milliseconds, so 60000 is one minute; "to=off" makes everything zero. Without this item
      // the timeouts keep the values they came with.
      result.timeouts = COMMTIMEOUTS{0, 0, 0, 0, on ? 60000u : 0u};
    } else if (key == "xon") {
      if (!ParseOnOff(value, on)) return false;
      // One key switches both directions; the keyword form cannot set them apart.
      dcb.fOutX = on;
      dcb.fInX = on;
    } else if (key == "odsr") {
      if (!ParseOnOff(value, on)) return false;
      dcb.fOutxDsrFlow = on;
    } else if (key == "octs") {
      if (!ParseOnOff(value, on)) return false;
      dcb.fOutxCtsFlow = on;
    } else if (key == "idsr") {
      if (!ParseOnOff(value, on)) return false;
      dcb.fDsrSensitivity = on;
    } else if (key == "dtr") {
      // "hs" is tested first because ParseOnOff refuses it. The same goes for "hs" and "tg" under
      // rts.
      if (value == "hs") dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
      else if (ParseOnOff(value, on)) dcb.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
      else return false;
    } else if (key == "rts") {
      if (value == "hs") dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
      else if (value == "tg") dcb.fRtsControl = RTS_CONTROL_TOGGLE;
      else if (ParseOnOff(value, on)) dcb.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
      else return false;
    } else {
      // An unknown key is an error and is not skipped, so a misspelt item cannot pass unnoticed.
      return false;
    }
    any = true;
  }
  return any;
}

// "9600,n,8,1[,x|,p]": rate, then optional parity, data bits, stop bits and
// flow control; empty fields keep their value.
bool ParseShortForm(std::string_view text, ModeResult& result) {
  DCB& dcb = result.dcb;
  std::vector<std::string_view> fields = Split(text, ',');
  // Five fields is the full form, as in "9600,n,8,1,x"; a further comma makes a sixth, even an
  // empty one, and fails.
  if (fields.empty() || fields.size() > 5) return false;
  for (auto& field : fields) field = Trim(field);
  DWORD rate = 0;
  // The rate is the one field that may not be empty, since ParseNumber refuses empty text.
  if (!ParseBaud(fields[0], rate)) return false;
  dcb.BaudRate = rate;
  if (fields.size() > 1 && !fields[1].empty()) {
    BYTE parity = 0;
    if (!ParseParity(fields[1], parity)) return false;
    dcb.Parity = parity;
  }
  if (fields.size() > 2 && !fields[2].empty()) {
    BYTE bits = 0;
    if (!ParseData(fields[2], bits)) return false;
    dcb.ByteSize = bits;
  }
  if (fields.size() > 3 && !fields[3].empty()) {
    BYTE stop = 0;
    if (!ParseStop(fields[3], stop)) return false;
    dcb.StopBits = stop;
    result.stopNamed = true;
  }
  // Without an explicit choice the short form means no flow control.
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  // Enabled, not disabled, so a later SetCommState with this DCB raises both lines. This and the
  // resets above overwrite the flow control the caller's DCB came with.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (fields.size() > 4 && !fields[4].empty()) {
    // "x" turns on the flow characters and leaves DTR and RTS enabled; "p" hands both lines to the
    // handshake and makes output wait for CTS and DSR.
    if (fields[4] == "x") {
      dcb.fOutX = TRUE;
      dcb.fInX = TRUE;
    } else if (fields[4] == "p") {
      dcb.fOutxCtsFlow = TRUE;
      dcb.fOutxDsrFlow = TRUE;
      dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
      dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else {
      return false;
    }
  }
  return true;
}

// An optional "COMn" (n from 1), blanks, and a colon, before the settings.
// The text may not start with a blank.
bool SkipPortName(std::string_view& text) {
  if (text.empty() || IsBlank(text.front())) return false;
  // Text that does not begin with "com" and a digit goes on unchanged and counts as success, since
  // the port name is optional. Something like "comx" is refused later by the form parsers.
  if (text.size() < 4 || text.substr(0, 3) != "com" || !std::isdigit(static_cast<unsigned char>(text[3]))) {
    return true;
  }
  size_t end = 3;
  DWORD number = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  // The number is checked but not used: it does not have to match any open port. "com0" fails, and
  // so does a number too large for a DWORD.
  if (!ParseNumber(text.substr(3, end - 3), number) || number == 0) return false;
  while (end < text.size() && IsBlank(text[end])) ++end;
  // The colon may be absent, so "com1: 9600,n,8,1" and "com1 9600,n,8,1" both leave "9600,n,8,1".
  if (end < text.size() && text[end] == ':') ++end;
  text = Trim(text.substr(end));
  return true;
}

// Both forms of the mode text into copies of the caller's structures.
bool ParseModeText(std::string_view definition, ModeResult& result) {
  // The views used from here on point into this string, so it has to stay alive until parsing
  // ends. The result holds no views and may outlive it.
  std::string lowered = Lower(definition);
  std::string_view text = lowered;
  if (!SkipPortName(text) || text.empty()) return false;
  // An equals sign anywhere selects the keyword form, so the two cannot be mixed: "9600,n
  // parity=e" is read as keywords and fails at its first item.
  bool parsed = text.find('=') != std::string_view::npos ? ParseKeywordForm(text, result)
                                                         : ParseShortForm(text, result);
  // The rate tested next may be the caller's own when a keyword text names none: "parity=n" on a
  // DCB at 110 gives two stop bits.
  if (!parsed) return false;
  // Stop bits not named follow the rate: two at 110 baud, as the mode
  // command has it, one otherwise.
  if (!result.stopNamed) result.dcb.StopBits = result.dcb.BaudRate == 110 ? TWOSTOPBITS : ONESTOPBIT;
  // Set here, so the caller need not fill in the length beforehand.
  result.dcb.DCBlength = sizeof(DCB);
  return true;
}

BOOL BuildFromText(std::string_view definition, LPDCB dcb, LPCOMMTIMEOUTS timeouts) {
  // The caller's DCB is read as well as written, so it should hold sensible values on entry.
  // Without timeouts a zeroed set takes their place, and a "to" item is then parsed but has no
  // effect.
  ModeResult result{*dcb, timeouts != nullptr ? *timeouts : COMMTIMEOUTS{}};
  if (!ParseModeText(definition, result)) return Fail(ERROR_INVALID_PARAMETER);
  *dcb = result.dcb;
  if (timeouts != nullptr) *timeouts = result.timeouts;
  return TRUE;
}

}  // namespace
}  // namespace emu::win32

using namespace emu::win32;

// The DCB is written only after all four reads have succeeded, so a failure leaves the caller's
// copy alone.
EXTERN_C BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  PortSettings settings;
  if (!ReadSettings(hFile, settings)) return FALSE;
  SettingsToDcb(settings, *lpDCB);
  return TRUE;
}

EXTERN_C BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Equal flow characters cannot be told apart on the line. Refused whether
  // or not XON/XOFF is on: it is also how a DCB left zeroed shows itself.
  if (lpDCB->XonChar == lpDCB->XoffChar) return Fail(ERROR_INVALID_PARAMETER);
  // Read before any change, for two uses: the break character, which the DCB cannot carry, and the
  // values to go back to.
  PortSettings old;
  if (!ReadSettings(hFile, old)) return FALSE;
  DCB oldDcb;
  // ApplySettings picks its DTR and RTS requests from a DCB, so going back needs the old settings
  // in this form too.
  SettingsToDcb(old, oldDcb);
  PortSettings wanted = DcbToSettings(*lpDCB, old.chars.BreakChar);
  if (ApplySettings(hFile, wanted, *lpDCB)) return TRUE;
  // Put back what was there, keeping the reason the port gave.
  DWORD error = GetLastError();
  // All the old settings are sent, since any leading part of the new ones may have taken effect.
  // The result is not looked at; the call reports the first failure.
  ApplySettings(hFile, old, oldDcb);
  SetLastError(error);
  return FALSE;
}

EXTERN_C BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB) {
  if (lpDef == nullptr || lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return BuildFromText(lpDef, lpDCB, nullptr);
}

EXTERN_C BOOL WINAPI BuildCommDCBW(LPCWSTR lpDef, LPDCB lpDCB) {
  if (lpDef == nullptr || lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The converted string lives until the end of this statement, long enough for the view passed
  // on. Characters outside the code page arrive as '?', which no part of the mode text accepts.
  return BuildFromText(AnsiFromUtf16(lpDef), lpDCB, nullptr);
}

EXTERN_C BOOL WINAPI BuildCommDCBAndTimeoutsA(LPCSTR lpDef, LPDCB lpDCB, LPCOMMTIMEOUTS lpCommTimeouts) {
  // Here the timeouts are required. They change only if the text has a "to" item, so the short
  // form leaves them as they were.
  if (lpDef == nullptr || lpDCB == nullptr || lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return BuildFromText(lpDef, lpDCB, lpCommTimeouts);
}

EXTERN_C BOOL WINAPI BuildCommDCBAndTimeoutsW(LPCWSTR lpDef, LPDCB lpDCB, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (lpDef == nullptr || lpDCB == nullptr || lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return BuildFromText(AnsiFromUtf16(lpDef), lpDCB, lpCommTimeouts);
}

EXTERN_C BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Goes through the port's own structure, so the caller's timeouts stay untouched if the request
  // fails.
  SERIAL_TIMEOUTS timeouts{};
  if (!Get(hFile, IOCTL_SERIAL_GET_TIMEOUTS, timeouts)) return FALSE;
  lpCommTimeouts->ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
  lpCommTimeouts->ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
  lpCommTimeouts->ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
  lpCommTimeouts->WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
  lpCommTimeouts->WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
  return TRUE;
}

EXTERN_C BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Initialised by position, so the order must follow the members of SERIAL_TIMEOUTS.
  SERIAL_TIMEOUTS timeouts{lpCommTimeouts->ReadIntervalTimeout, lpCommTimeouts->ReadTotalTimeoutMultiplier,
                           lpCommTimeouts->ReadTotalTimeoutConstant,
                           lpCommTimeouts->WriteTotalTimeoutMultiplier,
                           lpCommTimeouts->WriteTotalTimeoutConstant};
  return Set(hFile, IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}

EXTERN_C BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  ULONG mask = dwEvtMask;
  return Set(hFile, IOCTL_SERIAL_SET_WAIT_MASK, mask);
}

EXTERN_C BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
  if (lpEvtMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ULONG mask = 0;
  if (!Get(hFile, IOCTL_SERIAL_GET_WAIT_MASK, mask)) return FALSE;
  *lpEvtMask = mask;
  return TRUE;
}

EXTERN_C BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
  if (lpEvtMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Overlapped: the mask arrives in *lpEvtMask when the wait completes.
  DWORD returned = 0;
  // Calls DeviceIoControl directly, not ControlAndWait, so that with an OVERLAPPED the call can
  // return before an event comes. FALSE with ERROR_IO_PENDING then means the wait has started, and
  // both the mask and the OVERLAPPED must stay valid until it ends.
  return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD),
                         &returned, lpOverlapped);
}

EXTERN_C BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
  // The flags go to the port unchanged; this function does not check them.
  ULONG mask = dwFlags;
  return Set(hFile, IOCTL_SERIAL_PURGE, mask);
}

EXTERN_C BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
  SERIAL_STATUS status{};
  // Sent even when both output pointers are null. Either one may be left out.
  if (!Get(hFile, IOCTL_SERIAL_GET_COMMSTATUS, status)) return FALSE;
  if (lpErrors != nullptr) {
    // The port and the API number the same errors differently, so each bit is translated by
    // itself: a framing error is 0x2 in the port's status and 0x8 as CE_FRAME.
    DWORD errors = 0;
    if (status.Errors & SERIAL_ERROR_QUEUEOVERRUN) errors |= CE_RXOVER;
    if (status.Errors & SERIAL_ERROR_OVERRUN) errors |= CE_OVERRUN;
    if (status.Errors & SERIAL_ERROR_PARITY) errors |= CE_RXPARITY;
    if (status.Errors & SERIAL_ERROR_FRAMING) errors |= CE_FRAME;
    if (status.Errors & SERIAL_ERROR_BREAK) errors |= CE_BREAK;
    *lpErrors = errors;
  }
  if (lpStat != nullptr) {
    // Clears the reserved bits, which the assignments below do not touch.
    std::memset(lpStat, 0, sizeof *lpStat);
    lpStat->fCtsHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
    lpStat->fDsrHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
    lpStat->fRlsdHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
    lpStat->fXoffHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
    lpStat->fXoffSent = (status.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
    lpStat->fEof = status.EofReceived != 0;
    lpStat->fTxim = status.WaitForImmediate != 0;
    lpStat->cbInQue = status.AmountInInQueue;
    lpStat->cbOutQue = status.AmountInOutQueue;
  }
  return TRUE;
}

EXTERN_C BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
  ULONG code = 0;
  switch (dwFunc) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case RESETDEV: code = IOCTL_SERIAL_RESET_DEVICE; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    // An unknown function is refused before anything reaches the port.
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  return Plain(hFile, code);
}

// Sends the same request as EscapeCommFunction with SETBREAK; ClearCommBreak matches CLRBREAK.
EXTERN_C BOOL WINAPI SetCommBreak(HANDLE hFile) { return Plain(hFile, IOCTL_SERIAL_SET_BREAK_ON); }

EXTERN_C BOOL WINAPI ClearCommBreak(HANDLE hFile) { return Plain(hFile, IOCTL_SERIAL_SET_BREAK_OFF); }

EXTERN_C BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
  if (lpModemStat == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ULONG status = 0;
  if (!Get(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, status)) return FALSE;
  *lpModemStat = status;
  return TRUE;
}

EXTERN_C BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar) {
  // The request carries a single byte, so the variable must stay a UCHAR: Set sends sizeof(T)
  // bytes.
  UCHAR character = static_cast<UCHAR>(cChar);
  return Set(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, character);
}

EXTERN_C BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  SERIAL_QUEUE_SIZE size{dwInQueue, dwOutQueue};
  return Set(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, size);
}

EXTERN_C BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
  if (lpCommProp == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Cleared before the request, so after a failure the caller's old contents are gone, unlike in
  // GetCommState. The port then writes straight into the caller's structure and has room for one
  // COMMPROP, with nothing beyond it.
  std::memset(lpCommProp, 0, sizeof *lpCommProp);
  DWORD returned = 0;
  return ControlAndWait(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, sizeof(COMMPROP),
                        &returned);
}
