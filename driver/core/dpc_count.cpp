// The count of the port's queued DPCs and set timers, which close and removal
// wait on so that no deferred routine of the port can run after them.
#include "core/requests.h"

BOOLEAN QueuePortDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, PPORT_RECORD Port) {
  InterlockedIncrement(&Port->OutstandingDpcs);

  BOOLEAN queued;
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    queued = KeInsertQueueDpc(Dpc, SystemArgument1, SystemArgument2);
    KeLowerIrql(oldIrql);
  } else {
    queued = KeInsertQueueDpc(Dpc, SystemArgument1, SystemArgument2);
  }

  // Already queued: it runs once and was counted once.
  if (!queued && InterlockedDecrement(&Port->OutstandingDpcs) == 0) {
    KeSetEvent(&Port->DpcsDrained, IO_NO_INCREMENT, FALSE);
  }
  return queued;
}

// A timer that expired has queued its DPC; until that DPC starts, a second
// expiry of the same timer finds it queued and adds no run of its own. So a
// timer set again while the DPC of its last expiry still waits on a busy
// processor would be counted twice and run once, and close would wait for
// good. Setting a timer therefore first takes back what it still owes, a
// pending expiry and a queued run alike (its own count goes with it), and
// then counts the one run the new expiry brings. The new setting replaces the
// old one, as it does for a timer that has not expired. TimerLock makes the
// steps one: a second setter in between would see the timer neither pending
// nor queued and count a second run for it.
BOOLEAN SetPortTimer(PKTIMER Timer, LONGLONG DueTime, PKDPC Dpc, PPORT_RECORD Port) {
  KIRQL irql = DISPATCH_LEVEL;
  BOOLEAN raised = (BOOLEAN)(KeGetCurrentIrql() < DISPATCH_LEVEL);
  if (raised) {
    KeAcquireSpinLock(&Port->TimerLock, &irql);
  } else {
    KeAcquireSpinLockAtDpcLevel(&Port->TimerLock);
  }
  // Counted first, so the count cannot reach 0 while the old run is taken back.
  InterlockedIncrement(&Port->OutstandingDpcs);
  BOOLEAN wasSet = KeCancelTimer(Timer);
  if (wasSet) {
    InterlockedDecrement(&Port->OutstandingDpcs);
  }
  // Not pending any more, so no expiry can queue the DPC from here on; one
  // queued by an earlier expiry and not yet started is taken off its queue.
  if (KeRemoveQueueDpc(Dpc)) {
    InterlockedDecrement(&Port->OutstandingDpcs);
  }
  LARGE_INTEGER due;
  due.QuadPart = DueTime;
  KeSetTimer(Timer, due, Dpc);
  if (raised) {
    KeReleaseSpinLock(&Port->TimerLock, irql);
  } else {
    KeReleaseSpinLockFromDpcLevel(&Port->TimerLock);
  }
  return wasSet;
}

BOOLEAN CancelPortTimer(PKTIMER Timer, PPORT_RECORD Port) {
  BOOLEAN cancelled = KeCancelTimer(Timer);
  if (cancelled) {
    // Its DPC will not run to give the count back.
    PortDpcFinished(Port);
  }
  return cancelled;
}

VOID PortDpcFinished(PPORT_RECORD Port) {
  if (InterlockedDecrement(&Port->OutstandingDpcs) == 0) {
    KeSetEvent(&Port->DpcsDrained, IO_NO_INCREMENT, FALSE);
  }
}
