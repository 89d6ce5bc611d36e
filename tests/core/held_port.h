// A small port driver for the machinery tests: dispatch routines that admit
// requests and hand them to the port's queues, and start routines that keep
// the current request held by the interrupt service (reads and writes), its
// cancel routine and, when asked, its timers, the way the data path does.
// The test plays the interrupt service: it ends the current read or write.
#pragma once
#include <vector>

#include "core/requests.h"

namespace core_test {

// Relative due times (100 ns, negative) the start routines arm; 0 = no timer.
struct HeldTimeouts {
  LONGLONG readTotal = 0;
  LONGLONG readInterval = 0;
  LONGLONG writeTotal = 0;
};

// Installs the dispatch routine for every major function and the completion
// and timeout DPC routines of the read and write paths on the port. Control
// requests: IMMEDIATE_CHAR and XOFF_COUNTER go to the write queue, SET_QUEUE_SIZE
// (with a pre-allocated buffer) to the read queue, wait-mask requests to the
// mask queue, PURGE to the purge queue; GET_COMMSTATUS clears LineErrors;
// anything else completes at once with success.
void InstallHeldDriver(PDRIVER_OBJECT driver, PPORT_RECORD port, HeldTimeouts timeouts = {});

// The service is done with the current read (write): its completion DPC drops
// REF_SERVICE with STATUS_SUCCESS. False when the service no longer held one.
bool ServiceEndsRead(PPORT_RECORD port);
bool ServiceEndsWrite(PPORT_RECORD port);

// The take-back routine of the read path, for tests that drop references by hand.
VOID TakeReadFromService(PPORT_RECORD port);
NTSTATUS StartHeldRead(PPORT_RECORD port);

// Every request the dispatch routine saw, in order (re-dispatches included).
std::vector<PIRP> DispatchedRequests();
}  // namespace core_test
