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

BOOLEAN SetPortTimer(PKTIMER Timer, LONGLONG DueTime, PKDPC Dpc, PPORT_RECORD Port) {
  InterlockedIncrement(&Port->OutstandingDpcs);
  LARGE_INTEGER due;
  due.QuadPart = DueTime;
  BOOLEAN wasSet = KeSetTimer(Timer, due, Dpc);
  if (wasSet) {
    // Re-set while pending: its DPC still runs only once, already counted.
    InterlockedDecrement(&Port->OutstandingDpcs);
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
