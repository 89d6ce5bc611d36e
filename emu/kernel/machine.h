// Booting and shutting down the emulated kernel. One kernel runs per process at a
// time; the thread that boots it becomes an emulated thread at PASSIVE_LEVEL.
#pragma once
#include <cstdint>

namespace emu {

enum class ClockMode {
  Virtual,  // time moves only when every emulated thread is idle, or when advanced
  Real,     // wall-clock time, for live use
};

// The clock ticks the platform has: a multiprocessor machine's, a
// uniprocessor machine's, and the finest an application's timer-resolution
// request gets.
constexpr int64_t kMultiprocessorTick = 156250;  // 15.625 ms
constexpr int64_t kUniprocessorTick = 100144;    // 10.0144 ms
constexpr int64_t kFinestTick = 10000;           // 1 ms

struct KernelOptions {
  ClockMode clock = ClockMode::Virtual;
  // The clock tick in 100-ns units: a timer expires, and a wait's time limit
  // ends, at the first tick at or after its due time. The multiprocessor
  // platform's unless asked otherwise, as the machine has two processors.
  int64_t timerResolution = kMultiprocessorTick;
  // Processors, each with its own DPC queue and DPC thread (1 to 32).
  int processors = 2;
};

// Resets every component of the kernel and starts its service threads (DPC and
// work-item threads).
void BootKernel(const KernelOptions& options = {});
// Stops the service threads, then runs every end-of-life check (pool, IRPs,
// threads, handles, timers, devices left behind), each one a verifier report.
void ShutdownKernel();
bool KernelBooted();

// RAII form for tests and tools.
class KernelSession {
 public:
  explicit KernelSession(const KernelOptions& options = {}) { BootKernel(options); }
  ~KernelSession() { ShutdownKernel(); }
  KernelSession(const KernelSession&) = delete;
  KernelSession& operator=(const KernelSession&) = delete;
};

// Per-component hooks that BootKernel and ShutdownKernel call, in this order at
// boot and in reverse at shutdown. Each component's own file defines its pair.
void ResetVerifierAndFaults();
void ResetSpinLocks();         void CheckSpinLocksClean();
void ResetPool();              void CheckPoolClean();
void ResetHandles();           void CheckHandlesClean();
void StartScheduler(const KernelOptions& options);  void StopScheduler();
void ResetIoManager();         void CheckIoManagerClean();
void ResetObjectNamespace();   void CheckObjectNamespaceClean();
void ResetRegistry();
void ResetDebugOutput();

}  // namespace emu
