// A current request is completed once, by whoever drops its last reference,
// with the status that holder passes; timers that have not fired give their
// reference up in the rundown.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "held_port.h"
#include "port_fixture.h"

namespace {

using emu_test::PortRequest;

constexpr LONGLONG kMilliseconds = -10000;

class ReferencesTest : public emu_test::PortTest {
 protected:
  void Install(core_test::HeldTimeouts timeouts = {}) {
    core_test::InstallHeldDriver(driver(), port(), timeouts);
  }

  // Drops one reference of the current read the way its holder does.
  void DropRead(ULONG bit, NTSTATUS status, bool takeBack) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    DropCurrentReference(port(), takeBack ? core_test::TakeReadFromService : nullptr, irql,
                         status, &port()->CurrentRead, &port()->ReadQueue,
                         &port()->ReadIntervalTimer, &port()->ReadTotalTimer,
                         core_test::StartHeldRead, TakeNextRequest, bit);
  }

  ULONG ReferencesOfCurrentRead() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG references = RequestReferences(port()->CurrentRead);
    IoReleaseCancelSpinLock(irql);
    return references;
  }
};

struct Holder {
  ULONG bit;
  NTSTATUS status;
  const char* name;
};

// Each holder ends with its own status, so the final one shows who was last.
const std::array<Holder, 4> kHolders = {{
    {REF_SERVICE, STATUS_SUCCESS, "service"},
    {REF_CANCEL, STATUS_CANCELLED, "cancel"},
    {REF_TOTAL_TIMER, STATUS_TIMEOUT, "total timer"},
    {REF_INTERVAL_TIMER, STATUS_SERIAL_COUNTER_TIMEOUT, "interval timer"},
}};

// All four holders are already on their way (the service's completion DPC
// queued, the cancel routine taken by the I/O manager, both timers fired), so
// none can be run down: whatever the order of their drops, the last completes.
TEST_F(ReferencesTest, LastOfFourHoldersCompletesOnceWithItsStatusInAnyOrder) {
  Install();
  std::array<int, 4> order = {0, 1, 2, 3};
  int permutations = 0;
  do {
    std::string trace;
    for (int i : order) trace += std::string(kHolders[i].name) + " ";
    SCOPED_TRACE(trace);

    auto read = PortRequest::Read(device(), 16);
    ASSERT_EQ(read->Send(), STATUS_PENDING);
    ASSERT_EQ(port()->CurrentRead, read->irp());
    ASSERT_EQ(ReferencesOfCurrentRead(), REF_SERVICE | REF_CANCEL);

    {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      PIRP irp = port()->CurrentRead;
      // The I/O manager has taken the cancel routine and is about to call it.
      EXPECT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
      AddRequestReference(irp, REF_TOTAL_TIMER | REF_INTERVAL_TIMER);
      IoReleaseCancelSpinLock(irql);
    }
    port()->ReadRemaining = 0;  // the service has let go and queued its DPC

    for (size_t step = 0; step < order.size(); ++step) {
      const Holder& holder = kHolders[order[step]];
      DropRead(holder.bit, holder.status, holder.bit != REF_SERVICE);
      if (step + 1 < order.size()) {
        EXPECT_FALSE(read->completed()) << "completed early by the " << holder.name;
        EXPECT_EQ(port()->CurrentRead, read->irp());
      }
    }
    const Holder& last = kHolders[order.back()];
    EXPECT_EQ(read->completions(), 1);
    EXPECT_EQ(read->status(), last.status);
    EXPECT_EQ(port()->CurrentRead, nullptr);
    EXPECT_EQ(PendingRequests(), 1);
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 24);
}

TEST_F(ReferencesTest, ServiceEndingARequestRunsDownTimersThatHaveNotFired) {
  Install({.readTotal = 100 * kMilliseconds, .readInterval = 50 * kMilliseconds});
  auto read = PortRequest::Read(device(), 16);
  ASSERT_EQ(read->Send(), STATUS_PENDING);
  EXPECT_EQ(ReferencesOfCurrentRead(),
            REF_SERVICE | REF_CANCEL | REF_TOTAL_TIMER | REF_INTERVAL_TIMER);
  EXPECT_EQ(OutstandingDpcs(), 3);

  ASSERT_TRUE(core_test::ServiceEndsRead(port()));
  emu::WaitForIdle();
  EXPECT_EQ(read->completions(), 1);
  EXPECT_EQ(read->status(), STATUS_SUCCESS);
  EXPECT_EQ(OutstandingDpcs(), 1) << "both cancelled timers gave their count back";
  EXPECT_EQ(emu::SetTimerCount(), 0u);

  emu::AdvanceClock(200 * 10000);
  EXPECT_EQ(read->completions(), 1);
  EXPECT_EQ(OutstandingDpcs(), 1);
}

TEST_F(ReferencesTest, TotalTimeoutTakesTheRequestBackFromTheService) {
  Install({.readTotal = 10 * kMilliseconds});
  auto read = PortRequest::Read(device(), 16);
  ASSERT_EQ(read->Send(), STATUS_PENDING);

  emu::AdvanceClock(20 * 10000);
  EXPECT_EQ(read->completions(), 1);
  EXPECT_EQ(read->status(), STATUS_TIMEOUT);
  EXPECT_FALSE(core_test::ServiceEndsRead(port())) << "the take-back left the service nothing";
  EXPECT_EQ(OutstandingDpcs(), 1);
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(ReferencesTest, CancellingTheCurrentRequestCompletesItAtOnce) {
  Install({.readTotal = 100 * kMilliseconds, .readInterval = 50 * kMilliseconds});
  auto read = PortRequest::Read(device(), 16);
  ASSERT_EQ(read->Send(), STATUS_PENDING);
  read->irp()->IoStatus.Information = 5;

  EXPECT_TRUE(read->Cancel());
  EXPECT_EQ(read->completions(), 1);
  EXPECT_EQ(read->status(), STATUS_CANCELLED);
  EXPECT_EQ(read->information(), 0u);
  EXPECT_EQ(OutstandingDpcs(), 1);
  EXPECT_EQ(port()->CurrentRead, nullptr);
}

// The timer has fired and its DPC is running when the service ends the
// request: the rundown cannot stop the timer, so its bit stays and the
// timer's own drop, the last one, completes the request.
namespace racing {
PortRequest* g_read = nullptr;
int g_completionsAfterServiceDrop = -1;
ULONG g_referencesAfterServiceDrop = 0;

VOID TotalTimeoutRacingTheServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PPORT_RECORD>(context);
  KIRQL irql;
  // The service, on another processor, drops first.
  KeAcquireSpinLockAtDpcLevel(&port->PortLock);
  port->ReadRemaining = 0;
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);
  IoAcquireCancelSpinLock(&irql);
  DropCurrentReference(port, nullptr, irql, STATUS_SUCCESS, &port->CurrentRead, &port->ReadQueue,
                       &port->ReadIntervalTimer, &port->ReadTotalTimer, core_test::StartHeldRead,
                       TakeNextRequest, REF_SERVICE);
  g_completionsAfterServiceDrop = g_read->completions();
  IoAcquireCancelSpinLock(&irql);
  g_referencesAfterServiceDrop = port->CurrentRead ? RequestReferences(port->CurrentRead) : 0;
  IoReleaseCancelSpinLock(irql);

  // Then the timeout path does its own drop.
  IoAcquireCancelSpinLock(&irql);
  DropCurrentReference(port, core_test::TakeReadFromService, irql, STATUS_TIMEOUT,
                       &port->CurrentRead, &port->ReadQueue, &port->ReadIntervalTimer,
                       &port->ReadTotalTimer, core_test::StartHeldRead, TakeNextRequest,
                       REF_TOTAL_TIMER);
  PortDpcFinished(port);
}
}  // namespace racing

TEST_F(ReferencesTest, ATimerWhoseDpcRunsKeepsItsReferenceThroughTheRundown) {
  Install({.readTotal = 10 * kMilliseconds});
  KeInitializeDpc(&port()->ReadTotalTimeoutDpc, racing::TotalTimeoutRacingTheServiceDpc, port());
  auto read = PortRequest::Read(device(), 16);
  racing::g_read = read.get();
  ASSERT_EQ(read->Send(), STATUS_PENDING);

  emu::AdvanceClock(20 * 10000);
  EXPECT_EQ(racing::g_completionsAfterServiceDrop, 0);
  EXPECT_EQ(racing::g_referencesAfterServiceDrop, REF_TOTAL_TIMER);
  EXPECT_EQ(read->completions(), 1);
  EXPECT_EQ(read->status(), STATUS_TIMEOUT);
  EXPECT_EQ(OutstandingDpcs(), 1);
  racing::g_read = nullptr;
}

TEST_F(ReferencesTest, TheNextQueuedRequestStartsWhenTheCurrentOneCompletes) {
  Install();
  auto first = PortRequest::Read(device(), 16);
  auto second = PortRequest::Read(device(), 16);
  ASSERT_EQ(first->Send(), STATUS_PENDING);
  ASSERT_EQ(second->Send(), STATUS_PENDING);
  EXPECT_EQ(port()->CurrentRead, first->irp());

  ASSERT_TRUE(core_test::ServiceEndsRead(port()));
  emu::WaitForIdle();
  EXPECT_EQ(first->status(), STATUS_SUCCESS);
  EXPECT_EQ(port()->CurrentRead, second->irp());
  EXPECT_EQ(ReferencesOfCurrentRead(), REF_SERVICE | REF_CANCEL);
  EXPECT_FALSE(second->completed());

  // Now current, it answers to its own cancel routine, not the queue's.
  EXPECT_TRUE(second->Cancel());
  EXPECT_EQ(second->status(), STATUS_CANCELLED);
  EXPECT_TRUE(IsListEmpty(&port()->ReadQueue));
  EXPECT_EQ(PendingRequests(), 1);
}

}  // namespace
