// Per-thread IRQL and spin locks with real mutual exclusion, plus the lock
// verifier: recursion, release when not held, release to the wrong IRQL, the
// at-DPC-level forms below DISPATCH_LEVEL, locks that must stand alone, and
// lock-order inversions learnt as locks nest.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "emu/kernel/irql.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

constexpr size_t kMaxHeld = 16;

struct HeldLock {
  PKSPIN_LOCK lock;
  KIRQL irqlBefore;
};

struct ThreadLocks {
  KIRQL irql = PASSIVE_LEVEL;
  size_t count = 0;
  HeldLock held[kMaxHeld];
};

thread_local ThreadLocks t_locks;

// Lock pairs (held, taken) this thread has already checked and entered in the
// book. Once a pair is there, any thread taking the two the other way round
// finds it, so checking it again from here finds nothing new: the driver takes
// the same few pairs on every byte, and the book's mutex need not be taken for
// them. The book bumps g_bookEpoch whenever it forgets pairs or marks a lock
// solitary (each thread's cache is dropped at its next look); only this
// thread reads or writes its cache.
std::atomic<uint64_t> g_bookEpoch{0};

struct CheckedPairs {
  static constexpr size_t kSize = 32;
  uint64_t epoch = ~uint64_t{0};
  size_t count = 0;
  size_t next = 0;  // the slot a new pair overwrites once full
  std::pair<const void*, const void*> pairs[kSize];

  bool Knows(const void* held, const void* taken) {
    if (epoch != g_bookEpoch.load(std::memory_order_acquire)) return false;
    for (size_t i = 0; i < count; ++i) {
      if (pairs[i].first == held && pairs[i].second == taken) return true;
    }
    return false;
  }
  // Called with the book's mutex held, so `current` is the epoch of the book
  // the pair went into.
  void Learn(const void* held, const void* taken, uint64_t current) {
    if (epoch != current) {
      epoch = current;
      count = next = 0;
    }
    if (count < kSize) {
      pairs[count++] = {held, taken};
    } else {
      pairs[next] = {held, taken};
      next = (next + 1) % kSize;
    }
  }
};

thread_local CheckedPairs t_checked;

// The owner token stored in a held lock word: unique per live thread.
ULONG_PTR OwnerToken() { return reinterpret_cast<ULONG_PTR>(&t_locks) | 1; }

struct LockBook {
  std::mutex mutex;
  std::set<std::pair<const void*, const void*>> before;  // (a, b): a was held when b was taken
  std::map<const void*, std::string> names;
  std::set<const void*> solitary;
};

LockBook& Book() {
  static LockBook* book = new LockBook;  // lives for the process: threads may outlive tests
  return *book;
}

KSPIN_LOCK g_cancelSpinLock = 0;

// With the book's mutex held.
std::string DescribeLocked(const void* lock) {
  LockBook& book = Book();
  auto it = book.names.find(lock);
  if (it != book.names.end()) return it->second;
  char text[40];
  std::snprintf(text, sizeof text, "spin lock %p", lock);
  return text;
}

std::string Describe(const void* lock) {
  std::lock_guard guard(Book().mutex);
  return DescribeLocked(lock);
}

std::string IrqlText(KIRQL irql) { return std::to_string(static_cast<int>(irql)); }

// Learns the order of `lock` against every lock already held, and reports what
// contradicts the rules.
void CheckOrder(PKSPIN_LOCK lock) {
  ThreadLocks& me = t_locks;
  if (me.count == 0) return;
  bool known = true;
  for (size_t i = 0; i < me.count && known; ++i) known = t_checked.Knows(me.held[i].lock, lock);
  if (known) return;
  LockBook& book = Book();
  std::string report;
  std::string rule;
  {
    std::lock_guard guard(book.mutex);
    const uint64_t epoch = g_bookEpoch.load(std::memory_order_relaxed);
    bool lockSolitary = book.solitary.count(lock) != 0;
    for (size_t i = 0; i < me.count; ++i) {
      const void* held = me.held[i].lock;
      if (lockSolitary || book.solitary.count(held)) {
        rule = "lock-held-with-another";
        report = DescribeLocked(lockSolitary ? lock : held) + " must never be held with another lock (" +
                 DescribeLocked(held) + " held while taking " + DescribeLocked(lock) + ")";
        break;
      }
      if (book.before.count({lock, held})) {
        rule = "lock-order-inversion";
        report = DescribeLocked(lock) + " is taken before " + DescribeLocked(held) +
                 " elsewhere, but here it is taken while " + DescribeLocked(held) + " is held";
        break;
      }
      book.before.insert({held, lock});
      t_checked.Learn(held, lock, epoch);
    }
  }
  if (!rule.empty()) VerifierViolation(rule, report);
}

void Spin(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  ULONG_PTR expected = 0;
  unsigned spins = 0;
  while (!word.compare_exchange_weak(expected, OwnerToken(), std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    expected = 0;
    if (++spins > 64) {
      std::this_thread::yield();
      spins = 0;
    }
  }
}

// Takes the lock for this thread; false (after a report) when it already holds it.
bool AcquireLock(PKSPIN_LOCK lock, KIRQL irqlBefore) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) == OwnerToken()) {
    VerifierViolation("spinlock-recursive",
                      Describe(lock) + " acquired again by the thread that holds it");
    return false;
  }
  CheckOrder(lock);
  Spin(lock);
  ThreadLocks& me = t_locks;
  if (me.count < kMaxHeld) {
    me.held[me.count++] = HeldLock{lock, irqlBefore};
  } else {
    VerifierViolation("spinlock-too-many", "more than 16 spin locks held by one thread");
  }
  return true;
}

// Releases the lock; returns the IRQL it was taken at, or false after a report.
bool ReleaseLock(PKSPIN_LOCK lock, KIRQL* irqlBefore) {
  ThreadLocks& me = t_locks;
  std::atomic_ref<ULONG_PTR> word(*lock);
  for (size_t i = me.count; i-- > 0;) {
    if (me.held[i].lock != lock) continue;
    *irqlBefore = me.held[i].irqlBefore;
    for (size_t j = i + 1; j < me.count; ++j) me.held[j - 1] = me.held[j];
    --me.count;
    word.store(0, std::memory_order_release);
    return true;
  }
  VerifierViolation("spinlock-not-held",
                    Describe(lock) + " released by a thread that does not hold it");
  return false;
}

}  // namespace

void NameLock(const KSPIN_LOCK* lock, std::string_view name) {
  LockBook& book = Book();
  std::lock_guard guard(book.mutex);
  book.names[lock] = std::string(name);
}

void DeclareSolitaryLock(const KSPIN_LOCK* lock, std::string_view name) {
  LockBook& book = Book();
  std::lock_guard guard(book.mutex);
  book.names[lock] = std::string(name);
  book.solitary.insert(lock);
  g_bookEpoch.fetch_add(1, std::memory_order_release);
}

size_t HeldSpinLockCount() { return t_locks.count; }

void DropHeldSpinLocks() { t_locks.count = 0; }

void ForgetLocksIn(const void* start, size_t size) {
  auto inside = [&](const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto s = reinterpret_cast<uintptr_t>(start);
    return a >= s && a < s + size;
  };
  LockBook& book = Book();
  std::lock_guard guard(book.mutex);
  g_bookEpoch.fetch_add(1, std::memory_order_release);
  for (auto it = book.before.begin(); it != book.before.end();) {
    it = (inside(it->first) || inside(it->second)) ? book.before.erase(it) : std::next(it);
  }
  for (auto it = book.names.begin(); it != book.names.end();) {
    it = inside(it->first) ? book.names.erase(it) : std::next(it);
  }
  for (auto it = book.solitary.begin(); it != book.solitary.end();) {
    it = inside(*it) ? book.solitary.erase(it) : std::next(it);
  }
}

void SetCurrentIrqlForNewThread(KIRQL irql) { t_locks.irql = irql; }

void ResetSpinLocks() {
  {
    LockBook& book = Book();
    std::lock_guard guard(book.mutex);
    book.before.clear();
    book.names.clear();
    book.solitary.clear();
    g_bookEpoch.fetch_add(1, std::memory_order_release);
  }
  g_cancelSpinLock = 0;
  NameLock(&g_cancelSpinLock, "the cancel spin lock");
  t_locks.count = 0;
  t_locks.irql = PASSIVE_LEVEL;
}

void CheckSpinLocksClean() {
  ThreadLocks& me = t_locks;
  if (me.count != 0) {
    VerifierViolation("spinlock-held-at-shutdown",
                      Describe(me.held[0].lock) + " still held by the shutting-down thread");
    me.count = 0;
  }
  if (me.irql != PASSIVE_LEVEL) {
    VerifierViolation("irql-not-passive-at-shutdown",
                      "the shutting-down thread is at IRQL " + IrqlText(me.irql));
    me.irql = PASSIVE_LEVEL;
  }
}

}  // namespace emu

using emu::t_locks;

EXTERN_C KIRQL NTAPI KeGetCurrentIrql(VOID) { return t_locks.irql; }

EXTERN_C KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
  KIRQL old = t_locks.irql;
  if (NewIrql < old) {
    emu::VerifierViolation("irql-raise-lowers", "KfRaiseIrql to " + emu::IrqlText(NewIrql) +
                                                    " from " + emu::IrqlText(old));
    return old;
  }
  t_locks.irql = NewIrql;
  return old;
}

EXTERN_C VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
  KIRQL old = t_locks.irql;
  if (NewIrql > old) {
    emu::VerifierViolation("irql-lower-raises", "KfLowerIrql to " + emu::IrqlText(NewIrql) +
                                                    " from " + emu::IrqlText(old));
    return;
  }
  t_locks.irql = NewIrql;
  if (emu::t_owesDpcs && NewIrql < DISPATCH_LEVEL) emu::RunOwedDpcs();
}

EXTERN_C KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) { return KfRaiseIrql(DISPATCH_LEVEL); }

EXTERN_C VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  // A lock initialised again is a new lock: forget the order learnt for it.
  emu::ForgetLocksIn(SpinLock, sizeof *SpinLock);
  std::atomic_ref<ULONG_PTR>(*SpinLock).store(0, std::memory_order_release);
}

EXTERN_C KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
  KIRQL old = t_locks.irql;
  if (old > DISPATCH_LEVEL) {
    emu::VerifierViolation("spinlock-above-dispatch",
                           emu::Describe(SpinLock) + " acquired at IRQL " + emu::IrqlText(old));
  }
  t_locks.irql = DISPATCH_LEVEL > old ? DISPATCH_LEVEL : old;
  emu::AcquireLock(SpinLock, old);
  return old;
}

EXTERN_C VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  KIRQL before = 0;
  if (!emu::ReleaseLock(SpinLock, &before)) return;
  if (before != NewIrql) {
    emu::VerifierViolation("spinlock-wrong-irql",
                           emu::Describe(SpinLock) + " taken at IRQL " + emu::IrqlText(before) +
                               " and released to IRQL " + emu::IrqlText(NewIrql));
  }
  if (t_locks.irql != DISPATCH_LEVEL) {
    emu::VerifierViolation("spinlock-release-irql-changed",
                           emu::Describe(SpinLock) + " released at IRQL " +
                               emu::IrqlText(t_locks.irql) + " instead of DISPATCH_LEVEL");
  }
  t_locks.irql = NewIrql;
  if (emu::t_owesDpcs && NewIrql < DISPATCH_LEVEL) emu::RunOwedDpcs();
}

EXTERN_C VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (t_locks.irql < DISPATCH_LEVEL) {
    emu::VerifierViolation("spinlock-dpc-form-below-dispatch",
                           emu::Describe(SpinLock) + " acquired with the at-DPC-level form at IRQL " +
                               emu::IrqlText(t_locks.irql));
  }
  emu::AcquireLock(SpinLock, t_locks.irql);
}

EXTERN_C VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (t_locks.irql < DISPATCH_LEVEL) {
    emu::VerifierViolation("spinlock-dpc-form-below-dispatch",
                           emu::Describe(SpinLock) + " released with the at-DPC-level form at IRQL " +
                               emu::IrqlText(t_locks.irql));
  }
  KIRQL before = 0;
  emu::ReleaseLock(SpinLock, &before);
}

EXTERN_C BOOLEAN FASTCALL KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  std::atomic_ref<ULONG_PTR> word(*SpinLock);
  if (word.load(std::memory_order_relaxed) == emu::OwnerToken()) {
    emu::VerifierViolation("spinlock-recursive",
                           emu::Describe(SpinLock) + " acquired again by the thread that holds it");
    return FALSE;
  }
  ULONG_PTR expected = 0;
  if (!word.compare_exchange_strong(expected, emu::OwnerToken(), std::memory_order_acquire)) {
    return FALSE;
  }
  emu::CheckOrder(SpinLock);
  if (t_locks.count < emu::kMaxHeld) t_locks.held[t_locks.count++] = {SpinLock, t_locks.irql};
  return TRUE;
}

EXTERN_C VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  *Irql = KfAcquireSpinLock(&emu::g_cancelSpinLock);
}

EXTERN_C VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  KfReleaseSpinLock(&emu::g_cancelSpinLock, Irql);
}
