// An application's timer-resolution requests: while one is outstanding the
// machine's clock ticks at least that often, so its timers and waits end
// closer to their due times, as on the platform.
#include "emu/kernel/scheduler.h"
#include "emu/win32/win32_comm.h"

namespace {

constexpr int64_t kMillisecond = 10000;  // 100-ns units
// The range an application may ask for, in milliseconds.
constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;

}  // namespace

EXTERN_C MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
  if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
  emu::RequestTimerResolution(int64_t{uPeriod} * kMillisecond);
  return TIMERR_NOERROR;
}

EXTERN_C MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
  if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
  return emu::ReleaseTimerResolution(int64_t{uPeriod} * kMillisecond) < 0 ? TIMERR_NOCANDO
                                                                            : TIMERR_NOERROR;
}
