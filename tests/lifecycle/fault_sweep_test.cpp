// Every pool allocation of a sensor's arrival failed in turn: the device is
// refused or runs with what it could get, and its removal and the unload
// leave nothing behind.
#include <gtest/gtest.h>

#include "emu/kernel/fault_injection.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/scheduler.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"

namespace lifecycle_test {
namespace {

class FaultSweepTest : public emu_test::MachineTest {
 protected:
  bool LoadAtSetUp() const override { return false; }
};

TEST_F(FaultSweepTest, EveryAllocationOfAnArrivalFailedInTurn) {
  bool reachedTheEnd = false;
  uint64_t failed = 0;
  for (uint64_t nth = 1; nth < 400 && !reachedTheEnd; ++nth) {
    SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
    LoadDriver();
    emu::FaultRule rule;
    rule.site = emu::FaultSite::Pool;
    rule.tag = emu_test::kDriverPoolTag;
    rule.nth = nth;
    emu::SetFaultRule(rule);
    emu_test::SensorOptions options;
    options.serial = "S" + std::to_string(nth);
    uint64_t injectedBefore = emu::FaultsInjected(emu::FaultSite::Pool);
    auto& sensor = PlugSensor(options);
    // No allocation of the arrival was left to fail: the sweep is complete.
    reachedTheEnd = emu::FaultsInjected(emu::FaultSite::Pool) == injectedBefore;
    if (!reachedTheEnd) ++failed;
    emu::ClearFaults();
    if (reachedTheEnd) {
      EXPECT_EQ(sensor.arrival.start, STATUS_SUCCESS);
      EXPECT_FALSE(emu::ListObjectNames(u"\\??\\COM").empty());
    }
    if (sensor.PortDevice() != nullptr) {
      EXPECT_EQ(RemoveSensor(sensor), STATUS_SUCCESS);
    }
    DropSensor(sensor);
    UnloadDriver();
    ASSERT_TRUE(emu::TakeVerifierReports().empty());
  }
  EXPECT_TRUE(reachedTheEnd);
  EXPECT_GT(failed, 10u) << failed;
}

}  // namespace
}  // namespace lifecycle_test
