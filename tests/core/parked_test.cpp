// Requests parked between a query-stop and the stop: not counted, cancellable
// where they wait, and handed back to the driver in arrival order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "held_port.h"
#include "port_fixture.h"

namespace {

using emu_test::PortRequest;

// Each test starts with the stall reason set, so a request that is sent comes back STATUS_PENDING
// and waits in ParkedQueue instead of becoming current. ParkThree fills that queue, and a test
// then either changes the block reasons and calls RedispatchParked, or cancels requests where they
// wait. Redispatching sends them through the driver's dispatch routine a second time, which
// DispatchedRequests records. The idle value of PendingRequests is 1, so a result of 1 means that
// no request is counted.
class ParkedTest : public emu_test::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    core_test::InstallHeldDriver(driver(), port());
    SetBlockReasons(IO_BLOCK_STALL);
  }

  void SetBlockReasons(ULONG reasons) {
    KIRQL irql;
    KeAcquireSpinLock(&port()->FlagsLock, &irql);
    // Overwrites the whole mask instead of adding to it, so setting another value also lifts the
    // stall.
    port()->IoBlockReasons = reasons;
    KeReleaseSpinLock(&port()->FlagsLock, irql);
  }

  // Three requests of different kinds, parked in this order.
  std::vector<std::unique_ptr<PortRequest>> ParkThree() {
    std::vector<std::unique_ptr<PortRequest>> parked;
    parked.push_back(PortRequest::Major(device(), IRP_MJ_POWER));
    parked.push_back(PortRequest::Read(device(), 8));
    parked.push_back(PortRequest::Write(device(), 3));
    for (auto& request : parked) {
      EXPECT_EQ(request->Send(), STATUS_PENDING);
      EXPECT_NE(request->Stack()->Control & SL_PENDING_RETURNED, 0);
    }
    return parked;
  }
};

TEST_F(ParkedTest, ParkedRequestsAreNotCountedAndComeBackOldestFirstThroughTheDispatchTable) {
  auto parked = ParkThree();
  EXPECT_EQ(PendingRequests(), 1) << "parked requests must not hold up the stop's drain";
  EXPECT_EQ(port()->CurrentRead, nullptr);

  // The stop has completed and the restart succeeded.
  SetBlockReasons(IO_BLOCK_STOPPED);
  // The stall reason must be gone by now, or the requests would be parked again instead of
  // admitted.
  RedispatchParked(port());

  std::vector<PIRP> dispatched = core_test::DispatchedRequests();
  // Three entries come from the first Send calls and three from the redispatch, so the second pass
  // occupies indexes 3 to 5.
  ASSERT_EQ(dispatched.size(), 6u);
  for (size_t i = 0; i < parked.size(); ++i) EXPECT_EQ(dispatched[3 + i], parked[i]->irp());
  EXPECT_TRUE(IsListEmpty(&port()->ParkedQueue));

  // Admitted again: the power request finished at once, the read and the
  // write are current and counted.
  EXPECT_EQ(parked[0]->status(), STATUS_SUCCESS);
  EXPECT_EQ(port()->CurrentRead, parked[1]->irp());
  EXPECT_EQ(port()->CurrentWrite, parked[2]->irp());
  // The idle 1 plus the read and the write, which their service still holds.
  EXPECT_EQ(PendingRequests(), 3);

  ASSERT_TRUE(core_test::ServiceEndsRead(port()));
  ASSERT_TRUE(core_test::ServiceEndsWrite(port()));
  emu::WaitForIdle();
  EXPECT_EQ(parked[1]->status(), STATUS_SUCCESS);
  EXPECT_EQ(parked[2]->status(), STATUS_SUCCESS);
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(ParkedTest, ParkedRequestCancelledWhereItWaits) {
  auto parked = ParkThree();
  // A stale byte count, so that the zero expected below proves the cancel path resets it.
  parked[1]->irp()->IoStatus.Information = 9;

  EXPECT_TRUE(parked[1]->Cancel());
  EXPECT_EQ(parked[1]->completions(), 1);
  EXPECT_EQ(parked[1]->status(), STATUS_CANCELLED);
  EXPECT_EQ(parked[1]->information(), 0u);
  EXPECT_EQ(PendingRequests(), 1);

  // The other two stay parked, in order.
  SetBlockReasons(0);
  RedispatchParked(port());
  std::vector<PIRP> dispatched = core_test::DispatchedRequests();
  // Three sends plus the two requests still parked; the cancelled read must not be dispatched
  // again.
  ASSERT_EQ(dispatched.size(), 5u);
  EXPECT_EQ(dispatched[3], parked[0]->irp());
  EXPECT_EQ(dispatched[4], parked[2]->irp());
  // The redispatched write is now current and would stay pending without this.
  CancelAllRequests(device());
  EXPECT_EQ(parked[2]->status(), STATUS_CANCELLED);
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(ParkedTest, CancellingEverythingCancelsParkedRequestsNewestFirst) {
  auto parked = ParkThree();
  // Empties the log so that the exact comparison below sees nothing but completions made by the
  // bulk cancel.
  emu::TakeCompletionLog();

  CancelAllRequests(device());

  std::vector<const IRP*> order;
  for (const auto& record : emu::CompletionLog()) order.push_back(record.irp);
  std::vector<const IRP*> expected = {parked[2]->irp(), parked[1]->irp(), parked[0]->irp()};
  EXPECT_EQ(order, expected);
  for (auto& request : parked) EXPECT_EQ(request->status(), STATUS_CANCELLED);
  EXPECT_TRUE(IsListEmpty(&port()->ParkedQueue));
  EXPECT_EQ(PendingRequests(), 1);
}

}  // namespace
