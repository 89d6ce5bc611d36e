// Booting and shutting down the emulated kernel. One kernel runs per process at a
// time; the thread that boots it becomes an emulated thread at PASSIVE_LEVEL.
#pragma once
#include <cstdint>

namespace emu {

enum class ClockMode {
  Virtual,  // time moves only when every emulated thread is idle, or when advanced
  Real,     // wall-clock time, for live use
};

struct KernelOptions {
  ClockMode clock = ClockMode::Virtual;
  // Timer resolution in 100-ns units: due times are rounded up to a tick.
  int64_t timerResolution = 10000;  // 1 ms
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
