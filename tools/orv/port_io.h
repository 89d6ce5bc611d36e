// Small helpers for talking to a COM port through the Win32 API: overlapped
// transfers that wait in machine time, and words for what the port reports.
#pragma once
#include <string>

#include "emu/win32/win32_comm.h"

namespace orv {

// The port's statistics as IOCTL_SERIAL_GET_STATS returns them (the
// platform's SERIALPERF_STATS layout).
inline constexpr DWORD kIoctlSerialGetStats = 0x001B008Cu;
struct SerialPerfStats {
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
};
static_assert(sizeof(SerialPerfStats) == 24, "SERIALPERF_STATS layout");

// One overlapped request with its own manual-reset event.
class PendingIo {
 public:
  PendingIo();
  ~PendingIo();
  PendingIo(const PendingIo&) = delete;
  PendingIo& operator=(const PendingIo&) = delete;
  OVERLAPPED* Get();
  // Waits up to `milliseconds` of machine time; true when the request ended.
  bool Wait(DWORD milliseconds);
  // The request's end: true for success, with the bytes moved; the Win32
  // error otherwise.
  bool Result(HANDLE port, DWORD* bytes, DWORD* error);

 private:
  OVERLAPPED overlapped_{};
  HANDLE event_ = nullptr;
};

// "ERROR_DEVICE_REMOVED (1617)" for the errors a port gives, "error N" else.
std::string ErrorName(DWORD error);
// "115200 8N1" from a line coding as it crossed the wire.
std::string LineCodingText(uint32_t rate, uint8_t dataBits, uint8_t parity, uint8_t stopBits);
// "DTR on, RTS off" from the control-line bitmap (bit 0 DTR, bit 1 RTS).
std::string ControlLinesText(uint16_t lines);

}  // namespace orv
