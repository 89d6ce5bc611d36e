// Requests moving through a device stack: completion routines from the bottom
// up, STATUS_MORE_PROCESSING_REQUIRED handing a request back, the invoke-on
// conditions, the pending mark travelling up, and cancellation.
#include <string>
#include <vector>

#include <atomic>

#include "driver/platform/nt_kernel.h"
#include "driver/platform/nt_object.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/scheduler.h"
#include "io_test_stack.h"

namespace io_test {
namespace {

// Sends IRPs into a stack of three devices whose dispatch routines are lambdas set by the tests,
// and checks what happens on the way down and back up. A test allocates an IRP, sets the
// originator's completion routine, calls the driver and frees the IRP itself, which works because
// that routine stops completion. The lambdas capture locals by reference, so a request has to
// finish before those locals go. The cancel tests share one global record that they reset first,
// and the last test completes its IRP from a second thread on a real clock.
class IrpFlowTest : public IoStackTest {
 protected:
  void SetUp() override {
    IoStackTest::SetUp();
    bottom_ = AddDevice(u"\\Device\\IoBottom");
    middle_ = AddDevice(nullptr, bottom_);
    top_ = AddDevice(nullptr, middle_);
  }

  // The originator's routine: keeps the IRP, as a driver's own IRP must be kept.
  Completion Keep(std::vector<std::string>* order = nullptr) {
    // NewIrp allocates just enough locations for the drivers, so the routine set before the first
    // IoCallDriver has no location above it to take a device from. The order vector is held by
    // pointer and must outlive the completion.
    return [order](PDEVICE_OBJECT device, PIRP) {
      EXPECT_EQ(device, nullptr) << "the originator has no stack location of its own";
      if (order) order->push_back("originator");
      return STATUS_MORE_PROCESSING_REQUIRED;
    };
  }

  PDEVICE_OBJECT bottom_ = nullptr;
  PDEVICE_OBJECT middle_ = nullptr;
  PDEVICE_OBJECT top_ = nullptr;
};

TEST_F(IrpFlowTest, CompletionRoutinesRunFromTheBottomUpWithTheirOwnDevice) {
  std::vector<std::string> order;
  Completion topDone = [&](PDEVICE_OBJECT device, PIRP irp) {
    EXPECT_EQ(device, top_);
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    order.push_back("top");
    return STATUS_SUCCESS;
  };
  // The routine is stored in the location of the driver below but is called with the device of the
  // driver that set it.
  Completion middleDone = [&](PDEVICE_OBJECT device, PIRP) {
    EXPECT_EQ(device, middle_);
    order.push_back("middle");
    return STATUS_SUCCESS;
  };
  auto forwardWith = [](Completion* done) {
    return [done](PDEVICE_OBJECT device, PIRP irp) {
      // The copy clears the Control flags of the next location, so the routine must be set
      // afterwards; in the other order it would not be invoked.
      IoCopyCurrentIrpStackLocationToNext(irp);
      SetCompletion(irp, done);
      return IoCallDriver(Ext(device).lower, irp);
    };
  };
  Ext(top_).dispatch = forwardWith(&topDone);
  Ext(middle_).dispatch = forwardWith(&middleDone);
  // IoStatus belongs to the IRP and not to a stack location, so the 7 set here is what the top
  // routine reads.
  Ext(bottom_).dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 7); };

  PIRP irp = NewIrp(top_, IRP_MJ_READ);
  Completion originator = Keep(&order);
  SetCompletion(irp, &originator);
  EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  // Completion runs inside IoCallDriver here, so the list is full by the time the call returns.
  // The bottom driver set no routine and does not appear.
  EXPECT_EQ(order, (std::vector<std::string>{"middle", "top", "originator"}));
  EXPECT_FALSE(irp->PendingReturned);
  IoFreeIrp(irp);
}

TEST_F(IrpFlowTest, AttachingStacksLocationsAndReturnsThePreviousTop) {
  EXPECT_EQ(bottom_->StackSize, 1);
  EXPECT_EQ(middle_->StackSize, 2);
  EXPECT_EQ(top_->StackSize, 3);
  EXPECT_EQ(Ext(middle_).lower, bottom_);
  EXPECT_EQ(Ext(top_).lower, middle_);
  EXPECT_EQ(IoGetAttachedDevice(bottom_), top_);
  // Attaching to the bottom of a stack lands on its top.
  PDEVICE_OBJECT filter = AddDevice(nullptr, bottom_);
  EXPECT_EQ(Ext(filter).lower, top_);
  EXPECT_EQ(filter->StackSize, 4);
  EXPECT_EQ(emu::AttachedToDevice(filter), top_);
  // IoDetachDevice takes the lower device, so this removes the filter from above top_ and leaves
  // top_ attached to middle_.
  IoDetachDevice(top_);
  EXPECT_EQ(top_->AttachedDevice, nullptr);
  EXPECT_EQ(IoGetAttachedDevice(bottom_), top_);
  // TearDown detaches from any lower device that is not null; left as it was, this pointer would
  // make it detach from top_ a second time.
  Ext(filter).lower = nullptr;  // detached already
}

TEST_F(IrpFlowTest, MoreProcessingRequiredHandsTheRequestBackToItsDriver) {
  // The synchronous forward of a Plug and Play driver: the lower stack finishes
  // first, the driver then looks at the answer in its own stack location and
  // completes the request itself.
  std::vector<std::string> order;
  Completion stop = [&](PDEVICE_OBJECT, PIRP) {
    order.push_back("top stops completion");
    return STATUS_MORE_PROCESSING_REQUIRED;
  };
  DEVICE_CAPABILITIES capabilities{};
  Ext(top_).dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    SetCompletion(irp, &stop);
    // The lower drivers complete at once, so the stop routine has already run when this returns
    // and no event is needed to wait for it.
    NTSTATUS status = IoCallDriver(Ext(device).lower, irp);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(order, std::vector<std::string>{"top stops completion"});
    // Its own location is untouched by the completion below it.
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(own->Parameters.DeviceCapabilities.Capabilities, &capabilities);
    EXPECT_EQ(own->MinorFunction, IRP_MN_QUERY_CAPABILITIES);
    capabilities.Removable = 1;
    order.push_back("top completes");
    // Completing a second time resumes from the top driver's own location, which is why the
    // originator's routine runs now and not during the lower completion.
    return Complete(irp, irp->IoStatus.Status);
  };
  Ext(middle_).dispatch = PassDown;

  PIRP irp = NewIrp(top_, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
  // A new IRP has no current location yet. The next one becomes the top driver's current location
  // in IoCallDriver, so its parameters are filled in here.
  IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = &capabilities;
  Completion originator = Keep(&order);
  SetCompletion(irp, &originator);
  EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  EXPECT_EQ(order,
            (std::vector<std::string>{"top stops completion", "top completes", "originator"}));
  EXPECT_EQ(capabilities.Removable, 1u);
  IoFreeIrp(irp);
}

// One row of the table: the final status, the Cancel flag, the three conditions asked for, and
// whether the routine should run. Cancellation is judged by the flag and not by the status:
// STATUS_CANCELLED with the flag clear does not run a routine set for cancel alone, while
// STATUS_SUCCESS with the flag set does. STATUS_BUFFER_OVERFLOW is 0x80000005, negative as an
// NTSTATUS, so it falls under the error condition.
struct InvokeCase {
  NTSTATUS status;
  bool cancelled;
  bool onSuccess, onError, onCancel;
  bool invoked;
};

TEST_F(IrpFlowTest, CompletionRoutineRunsOnlyForTheConditionsItAskedFor) {
  const InvokeCase cases[] = {
      {STATUS_SUCCESS, false, true, false, false, true},
      {STATUS_SUCCESS, false, false, true, true, false},
      {STATUS_UNSUCCESSFUL, false, false, true, false, true},
      {STATUS_UNSUCCESSFUL, false, true, false, true, false},
      {STATUS_BUFFER_OVERFLOW, false, true, false, false, false},  // a warning is not success
      {STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
      {STATUS_CANCELLED, true, false, false, true, true},
      {STATUS_CANCELLED, false, false, false, true, false},
      {STATUS_SUCCESS, true, false, false, true, true},
  };
  for (const InvokeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status << " cancelled "
                                    << c.cancelled << " flags " << c.onSuccess << c.onError
                                    << c.onCancel);
    bool invoked = false;
    Completion routine = [&](PDEVICE_OBJECT, PIRP) {
      invoked = true;
      return STATUS_SUCCESS;
    };
    Ext(middle_).dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      SetCompletion(irp, &routine, c.onSuccess, c.onError, c.onCancel);
      return IoCallDriver(Ext(device).lower, irp);
    };
    Ext(bottom_).dispatch = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, c.status); };
    PIRP irp = NewIrp(middle_, IRP_MJ_WRITE);
    // Set directly instead of through IoCancelIrp, so that flag and status can be combined freely.
    irp->Cancel = c.cancelled;
    Completion originator = Keep();
    SetCompletion(irp, &originator);
    // The value comes from the bottom driver's dispatch routine through both calls, so it is the
    // same whether or not the completion routine ran.
    EXPECT_EQ(IoCallDriver(middle_, irp), c.status);
    EXPECT_EQ(invoked, c.invoked);
    IoFreeIrp(irp);
  }
}

TEST_F(IrpFlowTest, PendingReturnedTellsUpperRoutinesTheRequestWentPending) {
  for (bool lowerPends : {true, false}) {
    SCOPED_TRACE(lowerPends ? "lower driver pends" : "lower driver completes at once");
    PIRP held = nullptr;
    Ext(bottom_).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
      if (!lowerPends) return Complete(irp, STATUS_SUCCESS);
      // Marking and returning STATUS_PENDING belong together: the mark tells the routines above,
      // the return value tells the caller, and the two must agree.
      IoMarkIrpPending(irp);
      held = irp;
      return STATUS_PENDING;
    };
    // PassDown skips the middle driver's location, so the bottom driver runs in the one the top
    // driver filled and its mark sits beside topDone.
    Ext(middle_).dispatch = PassDown;  // no routine: the mark moves up on its own
    bool topSaw = false, originatorSaw = false;
    Completion topDone = [&](PDEVICE_OBJECT, PIRP irp) {
      topSaw = irp->PendingReturned;
      // A routine that lets completion continue has to pass the mark on itself. Without this line
      // the originator would find PendingReturned clear although the request went pending.
      if (irp->PendingReturned) IoMarkIrpPending(irp);
      return STATUS_SUCCESS;
    };
    Ext(top_).dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      SetCompletion(irp, &topDone);
      return IoCallDriver(Ext(device).lower, irp);
    };
    PIRP irp = NewIrp(top_, IRP_MJ_READ);
    Completion originator = [&](PDEVICE_OBJECT, PIRP irp) {
      originatorSaw = irp->PendingReturned;
      return STATUS_MORE_PROCESSING_REQUIRED;
    };
    SetCompletion(irp, &originator);
    NTSTATUS status = IoCallDriver(top_, irp);
    if (lowerPends) {
      EXPECT_EQ(status, STATUS_PENDING);
      ASSERT_EQ(held, irp);
      // Both completion routines run inside this call, after IoCallDriver has long returned, so
      // topSaw and originatorSaw are set only from here on.
      Complete(held, STATUS_SUCCESS);
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS);
    }
    EXPECT_EQ(topSaw, lowerPends);
    EXPECT_EQ(originatorSaw, lowerPends);
    IoFreeIrp(irp);
  }
}

// What a cancel routine saw when the I/O manager entered it.
struct CancelSeen {
  // The defaults all differ from what the cancel test expects, so a field that was not recorded
  // makes it fail. HIGH_LEVEL, for example, is neither of the two IRQLs the test cancels from.
  bool called = false;
  bool cancelFlag = false;
  size_t locksHeld = 0;
  KIRQL irqlInside = PASSIVE_LEVEL;
  KIRQL cancelIrql = HIGH_LEVEL;
  bool routineCleared = false;
  PDEVICE_OBJECT device = nullptr;
};
// A cancel routine gets no context argument, so what it saw has to go through a global.
CancelSeen g_cancelSeen;

// Records the state on entry, before anything is released or completed, because the release
// changes the IRQL and the lock count, and after completion the IRP belongs to its originator
// again.
VOID NTAPI RecordingCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  g_cancelSeen.called = true;
  g_cancelSeen.cancelFlag = irp->Cancel;
  g_cancelSeen.locksHeld = emu::HeldSpinLockCount();
  g_cancelSeen.irqlInside = KeGetCurrentIrql();
  g_cancelSeen.cancelIrql = irp->CancelIrql;
  g_cancelSeen.routineCleared = irp->CancelRoutine == nullptr;
  g_cancelSeen.device = device;
  // Returns to the IRQL IoCancelIrp was called at. It comes before the completion so that
  // completion routines do not run under the cancel lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED);
}

TEST_F(IrpFlowTest, CancelEntersTheRoutineHoldingTheCancelLockWithCancelIrqlSet) {
  // Two levels are needed to tell a saved IRQL from a fixed one: CancelIrql must be PASSIVE_LEVEL
  // in the first pass and DISPATCH_LEVEL in the second, while the routine itself runs at
  // DISPATCH_LEVEL in both.
  for (KIRQL caller : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
    SCOPED_TRACE(testing::Message() << "IoCancelIrp called at IRQL " << int(caller));
    g_cancelSeen = {};
    PIRP held = nullptr;
    Ext(bottom_).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      EXPECT_EQ(IoSetCancelRoutine(irp, RecordingCancelRoutine), nullptr);
      held = irp;
      return STATUS_PENDING;
    };
    PIRP irp = NewIrp(bottom_, IRP_MJ_READ);
    NTSTATUS finalStatus = STATUS_SUCCESS;
    Completion originator = [&](PDEVICE_OBJECT, PIRP irp) {
      finalStatus = irp->IoStatus.Status;
      return STATUS_MORE_PROCESSING_REQUIRED;
    };
    SetCompletion(irp, &originator);
    ASSERT_EQ(IoCallDriver(bottom_, irp), STATUS_PENDING);

    KIRQL old = KfRaiseIrql(caller);
    // TRUE means that a cancel routine was called. It also completed the request before this
    // returns, and the IRP can still be read because the originator kept it.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(KeGetCurrentIrql(), caller);
    KfLowerIrql(old);

    EXPECT_TRUE(g_cancelSeen.called);
    EXPECT_TRUE(g_cancelSeen.cancelFlag);
    EXPECT_EQ(g_cancelSeen.locksHeld, 1u);
    EXPECT_EQ(g_cancelSeen.irqlInside, DISPATCH_LEVEL);
    EXPECT_EQ(g_cancelSeen.cancelIrql, caller);
    EXPECT_TRUE(g_cancelSeen.routineCleared);
    EXPECT_EQ(g_cancelSeen.device, bottom_);
    EXPECT_EQ(finalStatus, STATUS_CANCELLED);
    EXPECT_EQ(emu::HeldSpinLockCount(), 0u);
    IoFreeIrp(irp);
  }
}

TEST_F(IrpFlowTest, CancelWithoutARoutineOnlyFlagsTheRequest) {
  g_cancelSeen = {};
  PIRP held = nullptr;
  Ext(bottom_).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    // A routine installed and taken away again (the request became current).
    EXPECT_EQ(IoSetCancelRoutine(irp, RecordingCancelRoutine), nullptr);
    // Getting the routine back shows that no cancel has claimed the request, so the driver still
    // owns it. A null here would mean that the cancel routine was already on its way.
    EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), RecordingCancelRoutine);
    held = irp;
    return STATUS_PENDING;
  };
  PIRP irp = NewIrp(bottom_, IRP_MJ_WRITE);
  Completion originator = Keep();
  SetCompletion(irp, &originator);
  ASSERT_EQ(IoCallDriver(bottom_, irp), STATUS_PENDING);
  // With no routine installed nobody completes the request: the call sets the flag, returns FALSE
  // and leaves the IRP with its holder.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_FALSE(g_cancelSeen.called);
  EXPECT_EQ(emu::HeldSpinLockCount(), 0u);
  // The holder sees the flag and finishes the request its own way.
  Complete(held, held->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  IoFreeIrp(irp);
}

TEST_F(IrpFlowTest, CompletionLogShowsEveryCompletionAsTheCompletingDriverSawIt) {
  // Drops entries from earlier requests, so that indexes 0 and 1 below are the two sent here.
  emu::TakeCompletionLog();
  const ULONG code = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 5, METHOD_BUFFERED, FILE_ANY_ACCESS);
  Ext(bottom_).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0, IO_NO_INCREMENT);
    }
    return Complete(irp, STATUS_SUCCESS, 3, IO_SERIAL_INCREMENT);
  };
  for (UCHAR major : {UCHAR(IRP_MJ_DEVICE_CONTROL), UCHAR(IRP_MJ_WRITE)}) {
    PIRP irp = NewIrp(bottom_, major);
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode =
        major == IRP_MJ_DEVICE_CONTROL ? code : 0;
    Completion originator = Keep();
    SetCompletion(irp, &originator);
    IoCallDriver(bottom_, irp);
    // The IRPs are gone before the log is read, so its entries have to carry the values
    // themselves.
    IoFreeIrp(irp);
  }
  auto log = emu::TakeCompletionLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].majorFunction, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(log[0].ioControlCode, code);
  EXPECT_EQ(log[0].status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(log[0].device, bottom_);
  EXPECT_EQ(log[1].majorFunction, IRP_MJ_WRITE);
  EXPECT_EQ(log[1].ioControlCode, 0u);
  EXPECT_EQ(log[1].status, STATUS_SUCCESS);
  EXPECT_EQ(log[1].information, 3u);
  EXPECT_EQ(log[1].priorityBoost, IO_SERIAL_INCREMENT);
}

TEST_F(IrpFlowTest, ReusedIrpGoesDownAgainFromTheTop) {
  int dispatched = 0;
  Ext(bottom_).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    ++dispatched;
    // The count doubles as the information value: 1 on the first trip and 2 on the second, which
    // shows that the reused IRP really reached the bottom again.
    return Complete(irp, STATUS_SUCCESS, ULONG_PTR(dispatched));
  };
  PIRP irp = NewIrp(top_, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  Ext(top_).dispatch = PassDown;
  Ext(middle_).dispatch = PassDown;
  for (int round = 1; round <= 2; ++round) {
    if (round == 2) {
      // Reuse clears the stack locations as well as the status, so the major function and the
      // completion routine must both be set again before the next send.
      IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
      EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
      // One past the last location means that no driver has it: with three locations,
      // CurrentLocation is 4.
      EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    }
    Completion originator = Keep();
    SetCompletion(irp, &originator);
    EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Information, ULONG_PTR(round));
  }
  IoFreeIrp(irp);
}

// On a real clock a stall is a busy wait, so a completion routine can be caught
// between signalling its sender and returning.
class RealClockIrpTest : public IoStackTest {
 protected:
  emu::KernelOptions Options() const override {
    emu::KernelOptions options;
    options.clock = emu::ClockMode::Real;
    return options;
  }
};

// Shared between the test and its helper thread. The dispatch routine fills in the IRP before the
// thread starts, and the event tells the test that the thread has come back from completing it.
struct Completer {
  PIRP irp = nullptr;
  KEVENT finished;
};

VOID NTAPI CompleteFromAnotherThread(PVOID context) {
  auto* completer = static_cast<Completer*>(context);
  Complete(completer->irp, STATUS_SUCCESS);
  KeSetEvent(&completer->finished, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(RealClockIrpTest, SenderMayFreeItsIrpBeforeTheSignallingRoutineHasReturned) {
  PDEVICE_OBJECT bus = AddDevice(u"\\Device\\IoBus");
  Completer completer;
  KeInitializeEvent(&completer.finished, NotificationEvent, FALSE);
  Ext(bus).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    completer.irp = irp;
    return STATUS_PENDING;
  };
  KEVENT signalled;
  KeInitializeEvent(&signalled, SynchronizationEvent, FALSE);
  // Atomic because the helper thread, which runs the completion routine, writes it while the test
  // thread reads it.
  std::atomic<bool> returned{false};
  // The sender's routine: signal, then take a moment before returning.
  Completion done = [&](PDEVICE_OBJECT, PIRP) {
    KeSetEvent(&signalled, IO_NO_INCREMENT, FALSE);
    // The argument is in microseconds, so this holds the routine for 20 ms, time for the sender to
    // wake and reach IoFreeIrp while the routine is still running.
    KeStallExecutionProcessor(20000);
    returned = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
  };
  PIRP irp = NewIrp(bus, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  SetCompletion(irp, &done);
  ASSERT_EQ(IoCallDriver(bus, irp), STATUS_PENDING);

  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 CompleteFromAnotherThread, &completer),
            STATUS_SUCCESS);
  // Closing the handle does not end the thread; the test follows it through the events.
  ZwClose(thread);
  KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);  // waits for the routine's answer, which gives the IRP back
  // True at this point only if IoFreeIrp held the sender back until the routine was past its
  // stall.
  EXPECT_TRUE(returned);
  // The completer lives on this stack, so the test must not leave while the thread still has to
  // set the event in it.
  KeWaitForSingleObject(&completer.finished, Executive, KernelMode, FALSE, nullptr);
  emu::WaitForIdle();
}

}  // namespace
}  // namespace io_test
