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
// Drops what the lock verifier learnt about locks inside freed memory, so a
// new object at the same address starts with a clean history.
void ForgetLocksIn(const void* start, size_t size);
// The IRQL a thread starts at; set by the scheduler for its own threads.
void SetCurrentIrqlForNewThread(KIRQL irql);

}  // namespace emu
