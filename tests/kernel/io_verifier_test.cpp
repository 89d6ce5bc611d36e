// The I/O verifier: each misuse of requests and device objects is reported when
// it happens (or at shutdown for what is left behind), and the emulation goes
// on safely.
#include "emu/kernel/fault_injection.h"
#include "io_test_stack.h"

namespace io_test {
namespace {

// Runs requests through a two-device stack, upper_ over lower_, whose dispatch routines each test
// replaces to commit one misuse. Send issues the request and keep_ takes it back when completion
// reaches the originator, so the test still owns the packet and frees it itself. LowerHolds parks
// the request in held_, which is the same packet Send returned, so a test can misuse it in
// mid-flight and complete it later. After a misuse a test looks for the named report, then
// finishes the request normally to show that the emulation still works.
class IoVerifierTest : public IoStackTest {
 protected:
  void SetUp() override {
    IoStackTest::SetUp();
    lower_ = AddDevice(u"\\Device\\IoLower");
    upper_ = AddDevice(nullptr, lower_);
  }

  // Sends a new IRP to the upper device; the originator keeps it.
  PIRP Send(UCHAR major = IRP_MJ_READ) {
    PIRP irp = NewIrp(upper_, major);
    // Passed by address, so the Completion must live until the request is completed. A member
    // does, even when the request is pending and completed long after Send returns.
    SetCompletion(irp, &keep_);
    status_ = IoCallDriver(upper_, irp);
    return irp;
  }

  // The lower device holds the next request, pending and marked.
  void LowerHolds() {
    Ext(lower_).dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
      // The mark has to go with the STATUS_PENDING returned below; without it these tests would
      // also raise "pending-not-marked".
      IoMarkIrpPending(irp);
      held_ = irp;
      return STATUS_PENDING;
    };
  }

  int kept_ = 0;
  Completion keep_ = [this](PDEVICE_OBJECT, PIRP) {
    ++kept_;
    // Stops completion here and gives the packet back to the test. Without it the request would
    // complete past the top with no owner, and the later IoFreeIrp would act on a packet the test
    // no longer owns.
    return STATUS_MORE_PROCESSING_REQUIRED;
  };
  PDEVICE_OBJECT lower_ = nullptr;
  PDEVICE_OBJECT upper_ = nullptr;
  PIRP held_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
};

TEST_F(IoVerifierTest, CompletingARequestTwiceIsReportedAndIgnored) {
  Ext(upper_).dispatch = PassDown;
  Ext(lower_).dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    return Complete(irp, STATUS_SUCCESS);
  };
  PIRP irp = Send();
  ExpectVerifierReport("irp-completed-twice");
  // The first call already ran keep_; a count of 2 would mean that the second one had walked the
  // stack again.
  EXPECT_EQ(kept_, 1);
  IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, CompletingWithACancelRoutineSetIsReportedAndTheRoutineRemoved) {
  Ext(upper_).dispatch = PassDown;
  // Static because a cancel routine is a plain function pointer and its lambda can capture
  // nothing. It is reset below as its value outlasts one run of the test.
  static bool cancelRan;
  cancelRan = false;
  Ext(lower_).dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
      cancelRan = true;
      // A cancel routine is entered with the cancel spin lock held and must release it, going back
      // to the IRQL saved in the packet.
      IoReleaseCancelSpinLock(irp->CancelIrql);
    });
    return Complete(irp, STATUS_SUCCESS);
  };
  PIRP irp = Send();
  ExpectVerifierReport("irp-completed-with-cancel-routine");
  // IoCancelIrp returns TRUE only when it called a cancel routine, so FALSE shows that none was
  // left on the packet.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_FALSE(cancelRan);
  IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, FreeingARequestADriverStillHasIsReported) {
  Ext(upper_).dispatch = PassDown;
  LowerHolds();
  PIRP irp = Send();
  ASSERT_EQ(status_, STATUS_PENDING);
  // This free is only reported. The packet is really given back by the second IoFreeIrp, once the
  // lower driver has completed it.
  IoFreeIrp(irp);
  ExpectVerifierReport("irp-freed-while-pending");
  // The packet stays usable for the driver that has it.
  Complete(held_, STATUS_SUCCESS);
  EXPECT_EQ(kept_, 1);
  IoFreeIrp(irp);
}

// Breaks the pending rule at either end. In the first case the lower driver sets no mark, so
// PendingReturned is false and the upper routine has nothing to pass on. In the second the mark
// arrives, but the upper routine drops it although its dispatch routine returned STATUS_PENDING.
TEST_F(IoVerifierTest, PendingReturnedWithoutTheMarkIsReported) {
  struct Case {
    const char* what;
    bool lowerMarks;
    bool upperPropagates;
  };
  const Case cases[] = {
      {"lower driver returns STATUS_PENDING unmarked", false, true},
      {"upper routine does not pass the mark up", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The dispatch routines below refer to this routine and to c by reference, so the request must
    // be completed before the loop turn ends.
    Completion upperDone = [&](PDEVICE_OBJECT, PIRP irp) {
      if (c.upperPropagates && irp->PendingReturned) IoMarkIrpPending(irp);
      return STATUS_SUCCESS;
    };
    Ext(upper_).dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
      // Copied, not skipped: the completion routine goes into the next location, which skipping
      // would leave shared with the upper device's own.
      IoCopyCurrentIrpStackLocationToNext(irp);
      SetCompletion(irp, &upperDone);
      return IoCallDriver(Ext(device).lower, irp);
    };
    Ext(lower_).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
      if (c.lowerMarks) IoMarkIrpPending(irp);
      held_ = irp;
      return STATUS_PENDING;
    };
    PIRP irp = Send();
    Complete(held_, STATUS_SUCCESS);
    ExpectVerifierReport("pending-not-marked");
    IoFreeIrp(irp);
  }
}

TEST_F(IoVerifierTest, SendingBelowTheLastStackLocationIsRefused) {
  // A device that passes requests to one it is not attached to: its IRPs have
  // no location for the device below.
  PDEVICE_OBJECT stray = AddDevice();
  Ext(stray).dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    NTSTATUS status = IoCallDriver(lower_, irp);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
    // The refused call leaves the request with the stray device, which must still complete it.
    // kept_ == 1 below shows that this is the only completion.
    return Complete(irp, status);
  };
  PIRP irp = NewIrp(stray, IRP_MJ_WRITE);
  SetCompletion(irp, &keep_);
  EXPECT_EQ(IoCallDriver(stray, irp), STATUS_INVALID_DEVICE_REQUEST);
  ExpectVerifierReport("irp-stack-overflow");
  EXPECT_EQ(kept_, 1);
  IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, ARequestCompletedToTheTopWithNoOwnerIsReported) {
  Ext(upper_).dispatch = PassDown;
  // No completion routine is set, unlike in Send, so nothing stops completion at the top and takes
  // the packet back.
  PIRP irp = NewIrp(upper_, IRP_MJ_FLUSH_BUFFERS);
  EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_SUCCESS);
  ExpectVerifierReport("irp-completed-without-owner");
}

TEST_F(IoVerifierTest, DeletingADeviceWithRequestsInsideIsReported) {
  PDEVICE_OBJECT device = AddDevice(u"\\Device\\IoBusy");
  Ext(device).dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held_ = irp;
    return STATUS_PENDING;
  };
  PIRP irp = NewIrp(device, IRP_MJ_READ);
  SetCompletion(irp, &keep_);
  ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
  EXPECT_EQ(emu::RequestsInsideDevice(device), 1u);
  // Takes the device off the fixture's list, since the test deletes it itself.
  devices_.pop_back();
  IoDeleteDevice(device);
  ExpectVerifierReport("device-deleted-with-requests");
  // The object outlives the request still in it.
  Complete(held_, STATUS_CANCELLED);
  EXPECT_EQ(kept_, 1);
  IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, ADeviceDeletingItselfWhileHandlingItsRemovalIsFine) {
  PDEVICE_OBJECT device = AddDevice(u"\\Device\\IoRemoved", lower_);
  devices_.pop_back();
  Ext(device).dispatch = [](PDEVICE_OBJECT self, PIRP irp) {
    // Read first, because the extension that holds the pointer belongs to the device about to be
    // deleted. Detaching also has to precede the delete, or it would be reported as
    // "device-deleted-while-attached".
    PDEVICE_OBJECT below = Ext(self).lower;
    IoDetachDevice(below);
    IoDeleteDevice(self);
    // The device is done with the request and sets no completion routine, so the device below can
    // use the same stack location.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(below, irp);
  };
  PIRP irp = NewIrp(device, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
  SetCompletion(irp, &keep_);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  EXPECT_FALSE(emu::IsDeviceObjectLive(device));
  EXPECT_EQ(kept_, 1);
  IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, DeletingADeviceStillAttachedIsReported) {
  PDEVICE_OBJECT device = AddDevice(nullptr, upper_);
  devices_.pop_back();
  // Ends the C++ object in the extension by hand, before the delete gives up the storage it lives
  // in.
  Ext(device).~TestDevice();
  IoDeleteDevice(device);
  ExpectVerifierReport("device-deleted-while-attached");
  EXPECT_EQ(upper_->AttachedDevice, nullptr);
}

TEST_F(IoVerifierTest, RequestsAndDevicesLeftAtShutdownAreReported) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  ASSERT_NE(irp, nullptr);
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver_.get(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  // These devices are left undeleted on purpose, so only their extension objects are ended. The
  // loop needs devices_, so it comes before ForgetDevices.
  for (PDEVICE_OBJECT d : devices_) Ext(d).~TestDevice();
  ForgetDevices();
  ShutdownNow();
  // Taken as a whole because the test counts several reports of one rule.
  auto reports = emu::TakeVerifierReports();
  int irps = 0, devices = 0;
  for (const auto& report : reports) {
    if (report.rule == "irp-leaked") ++irps;
    if (report.rule == "device-leaked") ++devices;
  }
  EXPECT_EQ(irps, 1);
  EXPECT_EQ(devices, 3);  // the stray one and the fixture's two
}

TEST_F(IoVerifierTest, RoutinesLeftOrCalledAtTheWrongIrqlAreReported) {
  // A dispatch routine that returns with a lock's IRQL still raised.
  Ext(upper_).dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    KfRaiseIrql(DISPATCH_LEVEL);
    return Complete(irp, STATUS_SUCCESS);
  };
  PIRP irp = Send();
  ExpectVerifierReport("dispatch-irql-changed");
  // Undoes the raise the dispatch routine left behind, so that the next parts start at
  // PASSIVE_LEVEL.
  KfLowerIrql(PASSIVE_LEVEL);
  IoFreeIrp(irp);

  // Device creation belongs at PASSIVE_LEVEL.
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  PDEVICE_OBJECT device = nullptr;
  IoCreateDevice(driver_.get(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  KfLowerIrql(old);
  ExpectVerifierReport("io-irql");
  IoDeleteDevice(device);

  // A cancel routine that keeps the cancel spin lock.
  LowerHolds();
  Ext(upper_).dispatch = PassDown;
  irp = Send();
  IoSetCancelRoutine(held_, [](PDEVICE_OBJECT, PIRP) {});
  EXPECT_TRUE(IoCancelIrp(irp));
  ExpectVerifierReport("cancel-routine-kept-cancel-lock");
  // Releases the lock for the cancel routine that kept it. That routine did not complete the
  // request either, so the test does so next.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(held_, STATUS_CANCELLED);
  IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, MisusedRequestsAndDevicesAreReportedWithoutHarm) {
  // Freed twice, or used after it was freed: nothing of the old packet is touched.
  PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
  IoFreeIrp(irp);
  IoFreeIrp(irp);
  ExpectVerifierReport("irp-freed-twice");
  // The stale pointer is tried in a send and in a cancel; both are refused with a failure result
  // and each gives its own report.
  EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_INVALID_DEVICE_REQUEST);
  ExpectVerifierReport("irp-used-after-free");
  EXPECT_FALSE(IoCancelIrp(irp));
  ExpectVerifierReport("irp-used-after-free");

  // Reused while the lower driver still has it: left as it is.
  Ext(upper_).dispatch = PassDown;
  LowerHolds();
  irp = Send();
  IoReuseIrp(irp, STATUS_SUCCESS);
  ExpectVerifierReport("irp-reused-while-pending");
  // A reuse would have reset the stack position; the lower driver's location is still current, so
  // it can complete the request below.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(held_)->DeviceObject, lower_);

  // Completed with STATUS_PENDING as its final status.
  held_->IoStatus.Status = STATUS_PENDING;
  IoCompleteRequest(held_, IO_NO_INCREMENT);
  ExpectVerifierReport("irp-completed-with-pending-status");
  EXPECT_EQ(kept_, 1);
  IoFreeIrp(irp);

  PDEVICE_OBJECT device = AddDevice();
  devices_.pop_back();
  IoDeleteDevice(device);
  IoDeleteDevice(device);
  ExpectVerifierReport("device-deleted-twice");
}

TEST_F(IoVerifierTest, IrpAllocationFailsWhereFaultsAreInjected) {
  emu::FaultRule rule;
  rule.site = emu::FaultSite::Irp;
  // Counted from when the rule is set: allocation 1 succeeds, allocation 2 returns NULL and adds
  // nothing to the live count.
  rule.nth = 2;
  emu::SetFaultRule(rule);
  PIRP first = IoAllocateIrp(1, FALSE);
  PIRP second = IoAllocateIrp(1, FALSE);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(emu::LiveIrpCount(), 1u);
  IoFreeIrp(first);
  EXPECT_EQ(emu::LiveIrpCount(), 0u);
}

}  // namespace
}  // namespace io_test
