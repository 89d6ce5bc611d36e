// Faults the fuzzers found in the driver, each kept as the smallest session
// that shows it. Disabled while the fix is outstanding: a hang aborts the
// whole test program.
#include <gtest/gtest.h>

#include <vector>

#include "driver/platform/platform.h"
#include "driver/platform/nt_serial.h"
#include "hostile_fixture.h"

namespace reliability {
namespace {

// Cleanup leaves a counting XOFF counter with a timeout to finish; close must
// not then wait on DpcsDrained until that timeout has run out. An
// application's timeout is a ULONG of milliseconds, so a close could block
// for up to 49 days; here 65536 s, which the scheduler names as a hang.
TEST_F(HostileTest, CloseReturnsWithAnXoffCounterOutstanding) {
  auto sensor = NewSensor();
  sensor->SetLoopback(false);
  Plugged& plugged = Plug(sensor);
  ASSERT_EQ(plugged.arrival.start, STATUS_SUCCESS);
  emu::OpenResult open = Open(plugged);
  ASSERT_EQ(open.status, STATUS_SUCCESS);

  SERIAL_XOFF_COUNTER counter{};
  counter.Timeout = 65536000;
  counter.Counter = 5;
  counter.XoffChar = 0x13;
  emu::PendingIo request =
      open.file.DeviceControlAsync(IOCTL_SERIAL_XOFF_COUNTER, emu::BytesOf(counter));
  emu::WaitForIdle();
  open.file.Close();
  auto result = request.WaitFor(10LL * 10000000);
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->status, STATUS_PENDING);
  EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
}

}  // namespace
}  // namespace reliability
