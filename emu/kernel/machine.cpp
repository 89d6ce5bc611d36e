// Boot and shutdown of the emulated kernel: every component reset at boot,
// every end-of-life check run at shutdown.
#include "emu/kernel/machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "emu/kernel/device_tree.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {
std::atomic<bool> g_booted{false};
}

void BootKernel(const KernelOptions& options) {
  if (g_booted.exchange(true)) {
    std::fprintf(stderr, "emulated kernel booted twice\n");
    std::abort();
  }
  ResetVerifierAndFaults();
  ResetSpinLocks();
  ResetPool();
  ResetHandles();
  ResetRegistry();
  ResetDeviceTree();
  ResetDebugOutput();
  ResetObjectNamespace();
  ResetIoManager();
  StartScheduler(options);
}

void ShutdownKernel() {
  if (!g_booted.load()) return;
  // Threads first: nothing may run while the checks look at what is left.
  StopScheduler();
  CheckIoManagerClean();
  CheckObjectNamespaceClean();
  CheckHandlesClean();
  CheckPoolClean();
  CheckSpinLocksClean();
  g_booted.store(false);
}

bool KernelBooted() { return g_booted.load(); }

}  // namespace emu
