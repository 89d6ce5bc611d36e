// Queuing and starting requests, the queued-output count, and cancelling a
// queue together with its current request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "held_port.h"
#include "port_fixture.h"

namespace {

using emu_test::PortRequest;

// These tests drive the port's queues through real requests: the first request of a kind takes the
// current slot, and later ones wait in the queue behind it. A request leaves by being cancelled,
// alone or in bulk, or when the test plays the service and ends the current one, which lets the
// next start. The helpers read the shared output count and the emulator's completion log to check
// what each path left behind. Where PendingRequests is compared with 1, that is its idle value, so
// every admitted request has been given back.
class QueuesTest : public emu_test::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    core_test::InstallHeldDriver(driver(), port());
  }

  // Takes the cancel spin lock for the read, the same lock the tests hold when they change cancel
  // routines and current slots.
  ULONG QueuedOutputChars() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG count = port()->QueuedOutputChars;
    IoReleaseCancelSpinLock(irql);
    return count;
  }

  // Completions of these requests, in the order the I/O manager saw them.
  std::vector<const IRP*> CompletionOrder(const std::vector<const IRP*>& of) {
    // Completions of other requests are skipped, but repeats are kept, so a request completed
    // twice makes the comparison with the expected order fail.
    std::vector<const IRP*> order;
    for (const auto& record : emu::CompletionLog()) {
      if (std::find(of.begin(), of.end(), record.irp) != of.end()) order.push_back(record.irp);
    }
    return order;
  }

  CCHAR BoostOf(const PortRequest& request) {
    // Stays -1 when the request has no logged completion, which differs from IO_NO_INCREMENT (0).
    // The last matching record wins, so an older entry for a reused IRP address does not decide
    // the result.
    CCHAR boost = -1;
    for (const auto& record : emu::CompletionLog()) {
      if (record.irp == request.irp()) boost = record.priorityBoost;
    }
    return boost;
  }
};

// One kind of request that goes to the write queue, with the number of characters it must add to
// the count while it waits. The factory is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct OutputCase {
  const char* name;
  std::unique_ptr<PortRequest> (*make)(PDEVICE_OBJECT);
  ULONG chars;
};

const OutputCase kOutputCases[] = {
    {"write of 10", [](PDEVICE_OBJECT d) { return PortRequest::Write(d, 10); }, 10},
    {"immediate character",
     [](PDEVICE_OBJECT d) { return PortRequest::Control(d, IOCTL_SERIAL_IMMEDIATE_CHAR, 1); }, 1},
    {"XOFF counter",
     [](PDEVICE_OBJECT d) { return PortRequest::Control(d, IOCTL_SERIAL_XOFF_COUNTER, 12); }, 1},
};

// Behind a current write of 5: a queued request adds its characters, and a
// cancel, whether it finds the request queued or comes before it is queued,
// leaves the count as it was without it.
TEST_F(QueuesTest, QueuedOutputCountFollowsQueuedAndCancelledOutput) {
  // Occupies the write slot for the whole loop, so each case has to wait in the queue instead of
  // starting.
  auto current = PortRequest::Write(device(), 5);
  ASSERT_EQ(current->Send(), STATUS_PENDING);
  // The current write still counts, so 5 is the base for every case.
  EXPECT_EQ(QueuedOutputChars(), 5u);

  for (const auto& c : kOutputCases) {
    SCOPED_TRACE(c.name);
    auto queued = c.make(device());
    EXPECT_EQ(queued->Send(), STATUS_PENDING);
    // With the write of 10 the count goes from 5 to 15; the immediate character and the XOFF
    // counter each take it to 6, even though the latter is built with a length of 12.
    EXPECT_EQ(QueuedOutputChars(), 5u + c.chars);
    EXPECT_TRUE(queued->Cancel());
    EXPECT_EQ(queued->status(), STATUS_CANCELLED);
    // The boost tells the two cancel paths apart: a request taken out of the queue gets the serial
    // boost, one refused before it was queued gets none.
    EXPECT_EQ(BoostOf(*queued), IO_SERIAL_INCREMENT);
    EXPECT_EQ(QueuedOutputChars(), 5u);

    auto cancelledFirst = c.make(device());
    // The request has not been sent, so there is no cancel routine to run yet; this leaves the IRP
    // marked as cancelled for Send to find.
    cancelledFirst->Cancel();
    EXPECT_EQ(cancelledFirst->Send(), STATUS_CANCELLED);
    EXPECT_EQ(cancelledFirst->completions(), 1);
    EXPECT_EQ(BoostOf(*cancelledFirst), IO_NO_INCREMENT);
    EXPECT_EQ(QueuedOutputChars(), 5u);
    EXPECT_TRUE(IsListEmpty(&port()->WriteQueue));
  }

  ASSERT_TRUE(core_test::ServiceEndsWrite(port()));
  emu::WaitForIdle();
  EXPECT_EQ(current->status(), STATUS_SUCCESS);
  EXPECT_EQ(QueuedOutputChars(), 0u);
  EXPECT_EQ(PendingRequests(), 1);
}

// A resize request carries a receive buffer; cancelled while it waits, or
// found cancelled before it waits, it gives the buffer back (the pool check
// at shutdown would report a leak).
TEST_F(QueuesTest, CancelledResizeRequestFreesItsBuffer) {
  // Resize requests share the read queue, so a current read is what makes them wait.
  auto read = PortRequest::Read(device(), 8);
  ASSERT_EQ(read->Send(), STATUS_PENDING);

  auto queued = PortRequest::Control(device(), IOCTL_SERIAL_SET_QUEUE_SIZE, 8);
  EXPECT_EQ(queued->Send(), STATUS_PENDING);
  // While queued, the request owns the buffer through this stack field. The cancel path must free
  // it and clear the pointer, which is checked after both kinds of cancel.
  EXPECT_NE(queued->Stack()->Parameters.DeviceIoControl.Type3InputBuffer, nullptr);
  EXPECT_TRUE(queued->Cancel());
  EXPECT_EQ(queued->status(), STATUS_CANCELLED);
  EXPECT_EQ(queued->Stack()->Parameters.DeviceIoControl.Type3InputBuffer, nullptr);

  auto cancelledFirst = PortRequest::Control(device(), IOCTL_SERIAL_SET_QUEUE_SIZE, 8);
  cancelledFirst->Cancel();
  EXPECT_EQ(cancelledFirst->Send(), STATUS_CANCELLED);
  EXPECT_EQ(cancelledFirst->Stack()->Parameters.DeviceIoControl.Type3InputBuffer, nullptr);

  read->Cancel();
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(QueuesTest, RequestsBecomeCurrentOldestFirst) {
  std::vector<std::unique_ptr<PortRequest>> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(PortRequest::Read(device(), 8));
    EXPECT_EQ(reads.back()->Send(), STATUS_PENDING);
  }
  for (auto& read : reads) {
    // ServiceEndsRead acts on whichever read is current, so the test stops here if the wrong one
    // was started.
    ASSERT_EQ(port()->CurrentRead, read->irp());
    ASSERT_TRUE(core_test::ServiceEndsRead(port()));
    // The service's reference is dropped in a DPC; the next read becomes current only after that
    // has run.
    emu::WaitForIdle();
    EXPECT_EQ(read->status(), STATUS_SUCCESS);
  }
  EXPECT_EQ(port()->CurrentRead, nullptr);
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(QueuesTest, AlreadyCancelledRequestWithNothingAheadIsStartedAndEndedByItsStartRoutine) {
  auto read = PortRequest::Read(device(), 8);
  read->Cancel();
  // Unlike a request refused at the queue, this one passes through the current slot, so the slot
  // must also be empty again afterwards.
  EXPECT_EQ(read->Send(), STATUS_CANCELLED);
  EXPECT_EQ(read->completions(), 1);
  EXPECT_EQ(port()->CurrentRead, nullptr);
  EXPECT_EQ(PendingRequests(), 1);
}

TEST_F(QueuesTest, BulkCancelTakesQueuedRequestsNewestFirstThenTheCurrentOne) {
  std::vector<std::unique_ptr<PortRequest>> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(PortRequest::Read(device(), 8));
    ASSERT_EQ(reads.back()->Send(), STATUS_PENDING);
  }
  // Drops whatever was logged before the bulk cancel.
  emu::TakeCompletionLog();

  CancelQueueAndCurrent(device(), &port()->ReadQueue, &port()->CurrentRead, FALSE);

  // reads[0] was sent first and is current; 1 to 3 wait behind it. The queue is emptied from its
  // tail, 3, 2, 1, and the current read ends last.
  std::vector<const IRP*> expected = {reads[3]->irp(), reads[2]->irp(), reads[1]->irp(),
                                      reads[0]->irp()};
  EXPECT_EQ(CompletionOrder(expected), expected);
  for (auto& read : reads) {
    EXPECT_EQ(read->completions(), 1);
    EXPECT_EQ(read->status(), STATUS_CANCELLED);
  }
  EXPECT_EQ(port()->CurrentRead, nullptr);
  EXPECT_EQ(PendingRequests(), 1);
}

// A current request whose cancel routine a racing completion has already
// removed is only flagged; it ends through its own path.
TEST_F(QueuesTest, BulkCancelOnlyFlagsACurrentRequestWithoutCancelRoutine) {
  auto read = PortRequest::Read(device(), 8);
  ASSERT_EQ(read->Send(), STATUS_PENDING);
  {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // A non-null result means this code took the routine away before anyone could call it, so it
    // must also give up the reference that went with it. Otherwise REF_CANCEL would stay set and
    // the service's drop could not complete the read.
    if (IoSetCancelRoutine(read->irp(), nullptr) != nullptr) {
      ClearRequestReference(read->irp(), REF_CANCEL);
    }
    IoReleaseCancelSpinLock(irql);
  }

  CancelQueueAndCurrent(device(), &port()->ReadQueue, &port()->CurrentRead, FALSE);
  EXPECT_FALSE(read->completed());
  EXPECT_TRUE(read->irp()->Cancel);

  ASSERT_TRUE(core_test::ServiceEndsRead(port()));
  emu::WaitForIdle();
  EXPECT_EQ(read->completions(), 1);
  // The cancel flag does not decide the result: the service drops the last reference, and its
  // status is the one reported.
  EXPECT_EQ(read->status(), STATUS_SUCCESS);
}

// Aborting transmission cancels the queued writes but not the current one:
// it shuts transmission and releases a writer waiting for room.
TEST_F(QueuesTest, AbortTransmissionShutsTransmissionInsteadOfCancellingTheCurrentWrite) {
  auto current = PortRequest::Write(device(), 5);
  auto queued = PortRequest::Write(device(), 7);
  ASSERT_EQ(current->Send(), STATUS_PENDING);
  ASSERT_EQ(queued->Send(), STATUS_PENDING);
  // Poses as a writer blocked for room, so that the release can be observed below.
  port()->UsbLink->WriterWaiting = 1;

  CancelQueueAndCurrent(device(), &port()->WriteQueue, &port()->CurrentWrite, TRUE);

  EXPECT_EQ(queued->status(), STATUS_CANCELLED);
  EXPECT_FALSE(current->completed());
  EXPECT_EQ(port()->UsbLink->TxShut, 1);
  EXPECT_EQ(port()->UsbLink->WriterWaiting, 0);
  // Clearing the waiting flag is not enough; the event must be signalled as well for a blocked
  // writer to wake.
  EXPECT_NE(KeReadStateEvent(&port()->UsbLink->TxSpaceEvent), 0);

  // The current write is still held by the service and ends through it in the usual way.
  ASSERT_TRUE(core_test::ServiceEndsWrite(port()));
  emu::WaitForIdle();
  EXPECT_EQ(current->completions(), 1);
  EXPECT_EQ(PendingRequests(), 1);
  port()->UsbLink->TxShut = 0;
}

// The abort flag alone does not spare the current request. With the read slot passed in, the read
// is cancelled normally and transmission stays open.
TEST_F(QueuesTest, AbortTransmissionCancelsACurrentRequestThatIsNotTheCurrentWrite) {
  auto read = PortRequest::Read(device(), 5);
  ASSERT_EQ(read->Send(), STATUS_PENDING);
  CancelQueueAndCurrent(device(), &port()->ReadQueue, &port()->CurrentRead, TRUE);
  EXPECT_EQ(read->status(), STATUS_CANCELLED);
  EXPECT_EQ(port()->UsbLink->TxShut, 0);
  EXPECT_EQ(PendingRequests(), 1);
}

// Runs with the cancel spin lock held, as the I/O manager calls cancel routines;
// DropCurrentReference takes over the lock and restores CancelIrql. The wait has no queue, timers
// or start routine here, so those arguments are null and the drop just completes it and clears
// CurrentWait.
VOID CancelWaitingWait(PDEVICE_OBJECT device, PIRP irp) {
  auto* port = static_cast<PPORT_RECORD>(device->DeviceExtension);
  DropCurrentReference(port, nullptr, irp->CancelIrql, STATUS_CANCELLED, &port->CurrentWait,
                       nullptr, nullptr, nullptr, nullptr, nullptr, REF_CANCEL);
}

TEST_F(QueuesTest, CancelAllRequestsEmptiesEveryQueueSlotAndTheWaitingWait) {
  // A wait-on-mask that waits for an event leaves the mask queue for
  // CurrentWait, with a cancel routine of its own.
  auto wait = PortRequest::Control(device(), IOCTL_SERIAL_WAIT_ON_MASK, 0, 4);
  ASSERT_EQ(wait->Send(), STATUS_PENDING);
  {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ASSERT_EQ(port()->CurrentMask, wait->irp());
    // The cancel routine and the slot change together under the lock, so a cancel cannot find the
    // request in one place with the routine of the other. Emptying CurrentMask also lets the next
    // mask request start.
    IoSetCancelRoutine(wait->irp(), CancelWaitingWait);
    port()->CurrentWait = wait->irp();
    port()->CurrentMask = nullptr;
    IoReleaseCancelSpinLock(irql);
  }

  std::vector<std::unique_ptr<PortRequest>> requests;
  // The first round fills the read, write, mask and purge slots; the second leaves one request
  // waiting behind each. With the wait, nine requests are outstanding.
  for (int i = 0; i < 2; ++i) {
    requests.push_back(PortRequest::Read(device(), 8));
    requests.push_back(PortRequest::Write(device(), 8));
    requests.push_back(PortRequest::Control(device(), IOCTL_SERIAL_SET_WAIT_MASK, 4));
    requests.push_back(PortRequest::Control(device(), IOCTL_SERIAL_PURGE, 4));
  }
  for (auto& request : requests) EXPECT_EQ(request->Send(), STATUS_PENDING);

  CancelAllRequests(device());
  for (auto& request : requests) {
    EXPECT_EQ(request->completions(), 1);
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
  }
  EXPECT_EQ(wait->completions(), 1);
  EXPECT_EQ(wait->status(), STATUS_CANCELLED);
  // A cancelled request must not leave its pointer in a slot, since later requests of that kind
  // would then queue behind it.
  for (PIRP* slot : {&port()->CurrentRead, &port()->CurrentWrite, &port()->CurrentMask,
                     &port()->CurrentPurge, &port()->CurrentWait}) {
    EXPECT_EQ(*slot, nullptr);
  }
  EXPECT_EQ(QueuedOutputChars(), 0u);
  EXPECT_EQ(PendingRequests(), 1);
}

}  // namespace
