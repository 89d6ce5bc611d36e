// Admission of requests by port state, the request count, and the refusal of
// everything but GET_COMMSTATUS while error-abort has recorded line errors.
#include <gtest/gtest.h>

#include "held_port.h"
#include "port_fixture.h"

namespace {

using emu_test::PortRequest;

// Runs the real admission code behind the held driver's dispatch routine, which keeps a started
// read or write open until the test ends it. The results therefore depend on port state and not on
// how fast requests finish.
class AdmissionTest : public emu_test::PortTest {
 protected:
  void SetUp() override {
    // Has to come first: it sets up the driver and port that InstallHeldDriver is given.
    PortTest::SetUp();
    core_test::InstallHeldDriver(driver(), port());
  }

  void SetBlockReasons(ULONG reasons) {
    KIRQL irql;
    // IoBlockReasons is guarded by FlagsLock, so the test changes it under the same lock.
    KeAcquireSpinLock(&port()->FlagsLock, &irql);
    port()->IoBlockReasons = reasons;
    KeReleaseSpinLock(&port()->FlagsLock, irql);
  }

  // Priority boost of the last completion of this request.
  CCHAR BoostOf(const PortRequest& request) {
    // IO_NO_INCREMENT is 0, so -1 cannot be mistaken for it when no completion was logged. The
    // loop runs on to the end so that the latest entry wins.
    CCHAR boost = -1;
    for (const auto& record : emu::CompletionLog()) {
      if (record.irp == request.irp()) boost = record.priorityBoost;
    }
    return boost;
  }
};

struct AdmissionCase {
  const char* name;
  bool flushInProgress;
  ULONG blockReasons;
  // The request is cancelled before it is sent, so a stalled port must refuse it and not park it.
  bool alreadyCancelled;
  NTSTATUS pnpResult;    // what a Plug and Play request gets
  NTSTATUS otherResult;  // what any other request gets; STATUS_PENDING = parked
};

// Plug and Play requests succeed in each row, since they are what ends a stall or a removal. For
// other requests removal outranks a stall: parking one on a port that is going away would leave it
// waiting for a restart.
const AdmissionCase kAdmissionCases[] = {
    {"flush being dispatched", true, 0, false, STATUS_SUCCESS, STATUS_CANCELLED},
    {"no block", false, 0, false, STATUS_SUCCESS, STATUS_SUCCESS},
    {"remove queried", false, IO_BLOCK_REMOVE, false, STATUS_SUCCESS, STATUS_DELETE_PENDING},
    {"surprise removed", false, IO_BLOCK_SURPRISE_REMOVED, false, STATUS_SUCCESS,
     STATUS_DELETE_PENDING},
    {"removal wins over a stall", false, IO_BLOCK_REMOVE | IO_BLOCK_STALL, false, STATUS_SUCCESS,
     STATUS_DELETE_PENDING},
    {"stop pending", false, IO_BLOCK_STALL, false, STATUS_SUCCESS, STATUS_PENDING},
    {"stop pending, request already cancelled", false, IO_BLOCK_STALL, true, STATUS_SUCCESS,
     STATUS_CANCELLED},
    {"stop pending on a stopped port", false, IO_BLOCK_STALL | IO_BLOCK_STOPPED, false,
     STATUS_SUCCESS, STATUS_PENDING},
    {"stopped only", false, IO_BLOCK_STOPPED, false, STATUS_SUCCESS, STATUS_SUCCESS},
};

TEST_F(AdmissionTest, AdmitsRefusesOrParksByPortStateAndKeepsTheCountBalanced) {
  for (const auto& c : kAdmissionCases) {
    SCOPED_TRACE(c.name);
    port()->FlushInProgress = c.flushInProgress ? 1 : 0;
    SetBlockReasons(c.blockReasons);

    // The casts give both list elements the same type, which the braced list needs for its element
    // type to be deduced.
    for (UCHAR major : {UCHAR(IRP_MJ_PNP), UCHAR(IRP_MJ_QUERY_INFORMATION)}) {
      SCOPED_TRACE(major == IRP_MJ_PNP ? "Plug and Play request" : "other request");
      NTSTATUS expected = major == IRP_MJ_PNP ? c.pnpResult : c.otherResult;
      auto request = PortRequest::Major(device(), major);
      if (c.alreadyCancelled) request->Cancel();

      EXPECT_EQ(request->Send(), expected);
      // Checked before the split below because it holds for parked requests too: parking gives the
      // count back, so a stop that waits for the count to drain is not held up by them.
      EXPECT_EQ(PendingRequests(), 1) << "only the device's own count remains";

      if (expected == STATUS_PENDING) {
        EXPECT_FALSE(request->completed());
        EXPECT_EQ(request->irp()->IoStatus.Status, STATUS_PENDING);
        // A parked request must remain cancellable. Cancelling takes it off the parked queue, as
        // the check at the end of the round confirms.
        request->Cancel();
        EXPECT_EQ(request->status(), STATUS_CANCELLED);
        EXPECT_EQ(PendingRequests(), 1);
      } else {
        EXPECT_EQ(request->completions(), 1);
        EXPECT_EQ(request->status(), expected);
        // Requests that end during dispatch never waited for the device, so they get no priority
        // boost.
        EXPECT_EQ(BoostOf(*request), IO_NO_INCREMENT);
      }
      EXPECT_TRUE(IsListEmpty(&port()->ParkedQueue));
    }
  }
  // Puts the port back in its normal state, so the last row's block does not carry over into
  // teardown.
  port()->FlushInProgress = 0;
  SetBlockReasons(0);
}

TEST_F(AdmissionTest, ATakenRequestIsCountedUntilItCompletes) {
  auto read = PortRequest::Read(device(), 4);
  EXPECT_EQ(read->Send(), STATUS_PENDING);
  // The device's own count plus the read.
  EXPECT_EQ(PendingRequests(), 2);
  EXPECT_EQ(port()->CurrentRead, read->irp());

  ASSERT_TRUE(core_test::ServiceEndsRead(port()));
  // ServiceEndsRead only queues a DPC. The read completes and gives its count back when that DPC
  // has run.
  emu::WaitForIdle();
  EXPECT_EQ(read->status(), STATUS_SUCCESS);
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(AdmissionTest, DrainEventIsSetWhenTheLastCountGoes) {
  auto read = PortRequest::Read(device(), 4);
  ASSERT_EQ(read->Send(), STATUS_PENDING);
  // As the stop does: give up the device's own count, then wait for the rest.
  ReleaseRequest(port());
  // The release took the count from 2 to 1. The event must stay clear while the read still holds
  // the last count.
  EXPECT_EQ(KeReadStateEvent(&port()->PendingDrained), 0);

  ASSERT_TRUE(core_test::ServiceEndsRead(port()));
  emu::WaitForIdle();
  EXPECT_EQ(PendingRequests(), 0);
  EXPECT_NE(KeReadStateEvent(&port()->PendingDrained), 0);
  EXPECT_EQ(KeWaitForSingleObject(&port()->PendingDrained, Executive, KernelMode, FALSE, nullptr),
            STATUS_SUCCESS);
  // Puts back the device's own count, which the release above gave away.
  InterlockedIncrement(&port()->PendingRequests);
}

// With error-abort on, recorded line errors refuse every request except the
// one that reads and clears them.
TEST_F(AdmissionTest, LineErrorsUnderErrorAbortRefuseAllButGetCommStatus) {
  // The test writes both halves of the refusal condition directly, as no line hardware runs here.
  port()->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
  port()->LineErrors = SERIAL_ERROR_FRAMING;

  std::vector<std::unique_ptr<PortRequest>> refused;
  refused.push_back(PortRequest::Read(device(), 8));
  refused.push_back(PortRequest::Write(device(), 8));
  refused.push_back(PortRequest::Control(device(), IOCTL_SERIAL_SET_BAUD_RATE, 4));
  refused.push_back(PortRequest::Control(device(), IOCTL_SERIAL_PURGE, 4));
  refused.push_back(PortRequest::Major(device(), IRP_MJ_QUERY_INFORMATION));
  for (auto& request : refused) {
    // A stale value that the refusal must overwrite with 0, or the caller would be told that 77
    // bytes were transferred.
    request->irp()->IoStatus.Information = 77;
    EXPECT_EQ(request->Send(), STATUS_CANCELLED);
    EXPECT_EQ(request->completions(), 1);
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
    EXPECT_EQ(request->information(), 0u);
    EXPECT_EQ(BoostOf(*request), IO_NO_INCREMENT);
  }
  // Refusal comes before a request is queued or started, so neither slot may have been touched.
  EXPECT_EQ(port()->CurrentRead, nullptr);
  EXPECT_EQ(port()->CurrentWrite, nullptr);
  EXPECT_EQ(PendingRequests(), 1);

  // This request is let through and clears the errors. Without the exception a port in this state
  // could never be made usable again by its caller.
  auto status = PortRequest::Control(device(), IOCTL_SERIAL_GET_COMMSTATUS, 0, 20);
  EXPECT_EQ(status->Send(), STATUS_SUCCESS);
  EXPECT_EQ(port()->LineErrors, 0u);

  // Errors cleared: requests are taken again.
  auto read = PortRequest::Read(device(), 8);
  EXPECT_EQ(read->Send(), STATUS_PENDING);
  ASSERT_TRUE(core_test::ServiceEndsRead(port()));
  emu::WaitForIdle();
  EXPECT_EQ(read->status(), STATUS_SUCCESS);
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(AdmissionTest, LineErrorsAloneOrErrorAbortAloneRefuseNothing) {
  struct {
    ULONG handshake;
    // Each case supplies one half of the condition: an overrun without the abort bit, then the
    // abort bit without an error. Neither may refuse a request.
    ULONG errors;
  } cases[] = {{SERIAL_DTR_CONTROL, SERIAL_ERROR_OVERRUN},
               {SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, 0}};
  for (const auto& c : cases) {
    port()->Handflow.ControlHandShake = c.handshake;
    port()->LineErrors = c.errors;
    auto request = PortRequest::Control(device(), IOCTL_SERIAL_SET_BAUD_RATE, 4);
    EXPECT_EQ(request->Send(), STATUS_SUCCESS);
  }
}

}  // namespace
