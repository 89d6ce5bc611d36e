// Control requests that hand work on: queue sizes, the immediate character and
// the requests run by the data path's start routines (wait mask, purge, XOFF
// counter).
#include "control_fixture.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"

namespace control_test {
namespace {

// The pool accounting and the fault rule below select allocations by this tag, so it has to match
// the tag the port allocates its buffers with.
const uint32_t kTag = emu::PoolTag("COMX");

class QueuedControl : public ControlTest {};

SERIAL_QUEUE_SIZE Sizes(ULONG in, ULONG out) {
  SERIAL_QUEUE_SIZE s{};
  s.InSize = in;
  s.OutSize = out;
  return s;
}

TEST_F(QueuedControl, QueueSizeGivesAnEmptyTransmitRingAtLeast1024Bytes) {
  PRING_BUFFER ring = &Port()->UsbLink->TxRing;
  ASSERT_EQ(ring->Size, 4096u);
  size_t before = emu::PoolBytesInUse(kTag);

  // InSize within the receive buffer completes at once; OutSize 100 is raised.
  Reply reply = Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(Sizes(4096, 100)));
  EXPECT_TRUE(reply.completed);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(ring->Size, 1024u);
  EXPECT_EQ(ring->Count, 0u);
  EXPECT_EQ(ring->ReadPointer, ring->Base);
  EXPECT_EQ(ring->WritePointer, ring->Base);
  // Use drops by 4096 - 1024 = 3072 bytes, which holds only if the old ring storage was freed and
  // not just replaced.
  EXPECT_EQ(emu::PoolBytesInUse(kTag), before - 4096 + 1024);
  // InSize 4096 equals the present receive buffer, so there is nothing to grow and the request has
  // no need to wait in the read queue.
  EXPECT_EQ(Port()->RxBufferSize, 4096u);

  // InSize 10 is below the receive buffer and changes nothing there. OutSize 8192 is above the
  // 1024 minimum and is used as it stands.
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(Sizes(10, 8192))).status, STATUS_SUCCESS);
  EXPECT_EQ(ring->Size, 8192u);

  // A ring holding bytes keeps its storage and its bytes.
  const UCHAR bytes[] = {1, 2, 3};
  KIRQL irql;
  // The ring's pointers and count are guarded by PortLock, so the test takes it too before putting
  // bytes in.
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  RingPut(ring, bytes, 3);
  KeReleaseSpinLock(&Port()->PortLock, irql);
  PUCHAR base = ring->Base;
  // The request reports success although the ring stays at 8192: replacing the storage now would
  // lose the three bytes waiting to be sent.
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(Sizes(10, 2048))).status, STATUS_SUCCESS);
  EXPECT_EQ(ring->Base, base);
  EXPECT_EQ(ring->Size, 8192u);
  EXPECT_EQ(ring->Count, 3u);
}

TEST_F(QueuedControl, QueueSizeWithoutMemoryKeepsTheRing) {
  PRING_BUFFER ring = &Port()->UsbLink->TxRing;
  PUCHAR base = ring->Base;
  emu::FaultRule rule;
  rule.site = emu::FaultSite::Pool;
  rule.tag = kTag;
  // From here until ClearFaults, pool allocations that match the tag fail, which drives the
  // request into its out-of-memory path.
  emu::SetFaultRule(rule);
  // Both sizes would need new memory: 65536 is more than the 4096-byte receive buffer, and 2000
  // differs from the ring's 4096.
  Reply reply = Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(Sizes(65536, 2000)));
  emu::ClearFaults();
  EXPECT_EQ(reply.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ring->Base, base);
  EXPECT_EQ(ring->Size, 4096u);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(QueuedControl, LargerReceiveBufferIsChargedAndSwappedIn) {
  Reply reply = Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(Sizes(8192, 4096)));
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->RxBufferSize, 8192u);
  // The new buffer is charged to quota, so its full 8192 bytes must appear in the tag's quota
  // figure; other charges may add to it.
  EXPECT_GE(emu::PoolUsageByTag()[kTag].quotaBytes, 8192u);
  EXPECT_EQ(Port()->PendingRequests, 1);
  // A smaller size later never shrinks it.
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(Sizes(1000, 4096))).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->RxBufferSize, 8192u);
}

TEST_F(QueuedControl, ResizeWaitsBehindTheCurrentReadWithItsBufferCharged) {
  // A read in progress: the resize must not swap the buffer under it.
  Request read(Device(), IRP_MJ_READ, 0, {}, 0);
  // The read is never sent. Its IRP only occupies the slot, which is enough to make the port treat
  // a read as current.
  Port()->CurrentRead = read.Irp();
  size_t quotaBefore = emu::PoolUsageByTag()[kTag].quotaBytes;

  auto resize = Start(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(Sizes(8192, 4096)));
  EXPECT_FALSE(resize->Result().completed);
  EXPECT_EQ(resize->Result().status, STATUS_PENDING);
  // The queue's first entry is the resize itself, so it waits in the read queue and will run in
  // turn with the reads.
  EXPECT_EQ(Port()->ReadQueue.Flink, &resize->Irp()->Tail.Overlay.ListEntry);
  PVOID buffer =
      IoGetCurrentIrpStackLocation(resize->Irp())->Parameters.DeviceIoControl.Type3InputBuffer;
  // The buffer is allocated before the request is queued and travels in this stack field, so
  // running out of memory can be reported at once and not after a long wait.
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(emu::PoolUsageByTag()[kTag].quotaBytes, quotaBefore + 8192);
  // Until the resize becomes current the port goes on using the old buffer, even though the new
  // one has already been charged.
  EXPECT_EQ(Port()->RxBufferSize, 4096u);

  // Cancelled while it waits, it gives its buffer back.
  resize->Cancel();
  EXPECT_EQ(resize->Result().status, STATUS_CANCELLED);
  // The charge is back to its starting value, so cancelling a waiting resize must free the buffer
  // in the stack field as well as complete the request.
  EXPECT_EQ(emu::PoolUsageByTag()[kTag].quotaBytes, quotaBefore);
  EXPECT_EQ(Port()->PendingRequests, 1);
  // The slot is emptied before the read goes out of scope, so that the port does not keep a
  // pointer to its IRP.
  Port()->CurrentRead = nullptr;
}

TEST_F(QueuedControl, QueuedRequestsWaitInTheirOwnQueue) {
  SERIAL_XOFF_COUNTER counter{};
  counter.Counter = 3;
  counter.XoffChar = 0x13;
  struct Case {
    const char* what;
    ULONG code;
    std::vector<uint8_t> input;
    ULONG output;
    // Pointers to members let one loop check each request against its own slot and queue in the
    // port record.
    PIRP PORT_RECORD::*current;
    LIST_ENTRY PORT_RECORD::*queue;
    // The XOFF counter sends a character of its own and so counts as 1 queued output character;
    // the other three send nothing.
    ULONG queuedOutput;
  };
  const Case cases[] = {
      {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{SERIAL_EV_CTS}), 0,
       &PORT_RECORD::CurrentMask, &PORT_RECORD::MaskQueue, 0},
      {"WAIT_ON_MASK",
       IOCTL_SERIAL_WAIT_ON_MASK,
       {},
       4,
       &PORT_RECORD::CurrentMask,
       &PORT_RECORD::MaskQueue,
       0},
      {"PURGE", IOCTL_SERIAL_PURGE, Bytes(ULONG{SERIAL_PURGE_TXABORT}), 0,
       &PORT_RECORD::CurrentPurge, &PORT_RECORD::PurgeQueue, 0},
      {"XOFF_COUNTER", IOCTL_SERIAL_XOFF_COUNTER, Bytes(counter), 0, &PORT_RECORD::CurrentWrite,
       &PORT_RECORD::WriteQueue, 1},
  };
  for (const Case& c : cases) {
    Request busy(Device(), IRP_MJ_DEVICE_CONTROL, c.code, c.input, c.output);
    // Marks the slot as taken by a request that is never sent, so the one started next has to
    // queue.
    Port()->*c.current = busy.Irp();
    auto request = Start(c.code, c.input, c.output);
    EXPECT_FALSE(request->Result().completed) << c.what;
    EXPECT_EQ((Port()->*c.queue).Flink, &request->Irp()->Tail.Overlay.ListEntry) << c.what;
    EXPECT_EQ(Port()->QueuedOutputChars, c.queuedOutput) << c.what;
    request->Cancel();
    EXPECT_EQ(request->Result().status, STATUS_CANCELLED) << c.what;
    // A request cancelled while still queued must give back the characters it was counted for,
    // although it never became current.
    EXPECT_EQ(Port()->QueuedOutputChars, 0u) << c.what;
    EXPECT_EQ(Port()->PendingRequests, 1) << c.what;
    // Cleared before the busy request goes out of scope at the end of this round.
    Port()->*c.current = nullptr;
  }
}

TEST_F(QueuedControl, OneImmediateCharacterAtATime) {
  auto first = Start(IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'});
  EXPECT_FALSE(first->Result().completed);
  EXPECT_EQ(first->Result().status, STATUS_PENDING);
  EXPECT_EQ(Port()->CurrentImmediate, first->Irp());
  EXPECT_EQ(Port()->QueuedOutputChars, 1u);
  // One count is the port's own and one belongs to the waiting character.
  EXPECT_EQ(Port()->PendingRequests, 2);

  // Immediate characters have a single slot and no queue, so a second one is refused outright and
  // the first keeps both slot and count.
  Reply second = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'B'});
  EXPECT_EQ(second.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Port()->CurrentImmediate, first->Irp());
  EXPECT_EQ(Port()->QueuedOutputChars, 1u);

  first->Cancel();
  EXPECT_TRUE(first->Result().completed);
  EXPECT_EQ(first->Result().status, STATUS_CANCELLED);
  EXPECT_EQ(first->Result().information, 0u);
  EXPECT_EQ(Port()->CurrentImmediate, nullptr);
  EXPECT_EQ(Port()->QueuedOutputChars, 0u);
  EXPECT_EQ(Port()->PendingRequests, 1);

  // The slot is free again.
  auto third = Start(IOCTL_SERIAL_IMMEDIATE_CHAR, {'C'});
  EXPECT_EQ(Port()->CurrentImmediate, third->Irp());
  third->Cancel();
  EXPECT_EQ(third->Result().status, STATUS_CANCELLED);
}

// Ends the current immediate character when its timer fires, as the transmit
// side's timeout routine does: the character is taken back from the
// transmitter if it is still waiting there.
VOID TakeImmediateBack(PPORT_RECORD port) {
  // The caller holds the cancel lock and is therefore already at DISPATCH_LEVEL, so the variant
  // that does not raise the IRQL is used.
  KeAcquireSpinLockAtDpcLevel(&port->PortLock);
  // The service reference is cleared only if the character is still waiting. Once the transmitter
  // has taken it, ImmediatePending is 0 and that reference is not this routine's to drop.
  if (port->ImmediatePending) {
    port->ImmediatePending = 0;
    ClearRequestReference(port->CurrentImmediate, REF_SERVICE);
  }
  KeReleaseSpinLockFromDpcLevel(&port->PortLock);
}

VOID NTAPI ImmediateTimedOut(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PPORT_RECORD>(context);
  KIRQL irql;
  // The lock is not released here: it passes with its saved IRQL to DropCurrentReference, which
  // runs TakeImmediateBack and lets the lock go.
  IoAcquireCancelSpinLock(&irql);
  port->QueuedOutputChars -= 1;
  // The null arguments stand for the queue, timers and follow-on routines, which an immediate
  // character does not use here. REF_TOTAL_TIMER is the reference that the fired timer gives up.
  DropCurrentReference(port, TakeImmediateBack, irql, STATUS_TIMEOUT, &port->CurrentImmediate,
                       nullptr, nullptr, nullptr, nullptr, nullptr, REF_TOTAL_TIMER);
  // Gives back the count that setting the timer added. It comes last because a waiter may treat a
  // drained count as proof that no DPC still uses the port.
  PortDpcFinished(port);
}

TEST_F(QueuedControl, ImmediateCharacterGetsTheWriteTimeoutOfOneCharacter) {
  // Puts the test's own timeout routine in place of the port's, before a request can set the
  // timer.
  KeInitializeDpc(&Port()->ImmediateTimeoutDpc, ImmediateTimedOut, Port());
  // The timeout is multiplier times characters plus constant: 2 * 1 + 100 = 102 ms.
  Port()->Timeouts.WriteTotalTimeoutMultiplier = 2;
  Port()->Timeouts.WriteTotalTimeoutConstant = 100;
  auto request = Start(IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'});
  ASSERT_FALSE(request->Result().completed);
  EXPECT_EQ(Port()->OutstandingDpcs, 2);  // the timer is counted while set

  // One character: 2 + 100 ms, ended at the first tick at or after that.
  emu::AdvanceClock(101 * 10000);
  EXPECT_FALSE(request->Result().completed) << "not before its due time";
  // The last millisecond plus one whole tick, since a timer expires on a clock tick and not at its
  // exact due time.
  emu::AdvanceClock(1 * 10000 + emu_test::Tick());
  ASSERT_TRUE(request->Result().completed) << "by the first tick after it";
  EXPECT_EQ(request->Result().status, STATUS_TIMEOUT);
  EXPECT_EQ(Port()->CurrentImmediate, nullptr);
  EXPECT_EQ(Port()->QueuedOutputChars, 0u);
  EXPECT_EQ(Port()->OutstandingDpcs, 1);
  EXPECT_EQ(Port()->PendingRequests, 1);

  // Cancelled before its time, it takes its timer with it.
  auto cancelled = Start(IOCTL_SERIAL_IMMEDIATE_CHAR, {'B'});
  EXPECT_EQ(Port()->OutstandingDpcs, 2);
  cancelled->Cancel();
  EXPECT_EQ(cancelled->Result().status, STATUS_CANCELLED);
  // Back to 1 means the pending timer was cancelled and its count returned with it; otherwise the
  // count would have stayed at 2.
  EXPECT_EQ(Port()->OutstandingDpcs, 1);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(QueuedControl, CancelledImmediateCharacterLeavesNothingQueued) {
  Request request(Device(), IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'}, 0);
  // With the flag set before sending, no cancel routine will be called later. The start path has
  // to notice the flag itself and undo whatever it has counted.
  request.Irp()->Cancel = TRUE;
  request.Send();
  EXPECT_TRUE(request.Result().completed);
  EXPECT_EQ(request.Result().status, STATUS_CANCELLED);
  EXPECT_EQ(Port()->CurrentImmediate, nullptr);
  EXPECT_EQ(Port()->QueuedOutputChars, 0u);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(QueuedControl, ValidQueuedRequestsReachTheirStartRoutines) {
  ASSERT_EQ(
      Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2})).status,
      STATUS_SUCCESS);
  // Reading the mask back shows that the start routine really stored it, and that both event bits
  // survived together.
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4).output),
            (ULONG)(SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2));

  EXPECT_EQ(
      Ioctl(IOCTL_SERIAL_PURGE, Bytes(ULONG{SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR})).status,
      STATUS_SUCCESS);

  // The XOFF counter becomes the current write; its character waits for the
  // transmitter, which this port does not run.
  SERIAL_XOFF_COUNTER counter{};
  counter.Counter = 3;
  counter.XoffChar = 0x13;
  auto xoff = Start(IOCTL_SERIAL_XOFF_COUNTER, Bytes(counter));
  EXPECT_FALSE(xoff->Result().completed);
  EXPECT_EQ(Port()->CurrentWrite, xoff->Irp());
  // Only the XOFF character counts as output. The Counter value of 3 does not add to it.
  EXPECT_EQ(Port()->QueuedOutputChars, 1u);
  xoff->Cancel();
  EXPECT_EQ(xoff->Result().status, STATUS_CANCELLED);
  EXPECT_EQ(Port()->QueuedOutputChars, 0u);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

}  // namespace
}  // namespace control_test
