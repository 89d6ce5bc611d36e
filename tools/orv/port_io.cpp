/*
 * Runs an overlapped COM-port request and turns port codes into words for messages. A caller hands
 * the pointer from Get to a Win32 call, may Wait for it, then takes the outcome with Result. The
 * object has to outlive its request, since the system writes into its OVERLAPPED.
 */
#include "port_io.h"

namespace orv {

PendingIo::PendingIo() {
  event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  overlapped_.hEvent = event_;
}

PendingIo::~PendingIo() {
  if (event_ != nullptr) CloseHandle(event_);
}

// Call this only once the previous request has ended: it clears the event and overwrites the
// structure that request used.
OVERLAPPED* PendingIo::Get() {
  ResetEvent(event_);
  OVERLAPPED fresh{};
  fresh.hEvent = event_;
  overlapped_ = fresh;
  return &overlapped_;
}

bool PendingIo::Wait(DWORD milliseconds) { return WaitForSingleObject(event_, milliseconds) == WAIT_OBJECT_0; }

bool PendingIo::Result(HANDLE port, DWORD* bytes, DWORD* error) {
  *bytes = 0;
  *error = NO_ERROR;
  // TRUE blocks until the request has ended, so after a Wait that timed out this call can still
  // take long.
  if (GetOverlappedResult(port, &overlapped_, bytes, TRUE)) return true;
  *error = GetLastError();
  return false;
}

std::string ErrorName(DWORD error) {
  struct Known {
    DWORD code;
    const char* name;
  };
  static const Known known[] = {
      {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},     {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {ERROR_NOT_READY, "ERROR_NOT_READY"},               {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
      {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"}, {ERROR_IO_PENDING, "ERROR_IO_PENDING"},
      {ERROR_DEVICE_REMOVED, "ERROR_DEVICE_REMOVED"},     {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND"},
      {ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST"},       {ERROR_SERIAL_NO_DEVICE, "ERROR_SERIAL_NO_DEVICE"},
      {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"}, {ERROR_COUNTER_TIMEOUT, "ERROR_COUNTER_TIMEOUT"},
  };
  for (const Known& entry : known) {
    if (entry.code == error) return std::string(entry.name) + " (" + std::to_string(error) + ")";
  }
  return "error " + std::to_string(error);
}

std::string LineCodingText(uint32_t rate, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
  static const char parityLetters[] = "NOEMS";
  std::string text = std::to_string(rate) + " " + std::to_string(dataBits);
  // Parity counts from 0 here, so 9600, 7, 2, 2 gives "9600 7E2"; a code out of range prints as
  // "?".
  text += parity < 5 ? parityLetters[parity] : '?';
  text += stopBits == 0 ? "1" : stopBits == 1 ? "1.5" : stopBits == 2 ? "2" : "?";
  return text;
}

std::string ControlLinesText(uint16_t lines) {
  return std::string("DTR ") + ((lines & 1) ? "on" : "off") + ", RTS " + ((lines & 2) ? "on" : "off");
}

}  // namespace orv
