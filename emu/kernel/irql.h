// Emulation-side view of IRQLs and spin locks: names for reports, the
// never-nested rule, and the per-thread lock count other checks rely on.
#pragma once
#include <cstddef>
#include <string_view>

#include "driver/platform/nt_sync.h"

namespace emu {

// Names a lock in verifier reports (e.g. "PortLock").
void NameLock(const KSPIN_LOCK* lock, std::string_view name);
// Marks a lock that must never be held together with any other lock.
void DeclareSolitaryLock(const KSPIN_LOCK* lock, std::string_view name);
// Spin locks the calling thread holds right now.
size_t HeldSpinLockCount();
// After a report of locks left held (a DPC or work routine that returned
// holding them): the thread forgets them; the locks stay taken.
void DropHeldSpinLocks();
// Drops what the lock verifier learnt about locks inside freed memory, so a
// new object at the same address starts with a clean history.
void ForgetLocksIn(const void* start, size_t size);
// The IRQL a thread starts at; set by the scheduler for its own threads.
void SetCurrentIrqlForNewThread(KIRQL irql);

// Set when the calling thread queued a DPC on the processor it runs on: as
// on the platform, the processor runs it as soon as its IRQL drops below
// DISPATCH_LEVEL, on this thread (RunOwedDpcs, with no lock held).
extern thread_local bool t_owesDpcs;
void RunOwedDpcs();

}  // namespace emu
