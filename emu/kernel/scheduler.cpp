// Scheduler and virtual clock (being written by its owner; empty hooks for now).
#include "emu/kernel/machine.h"
namespace emu {
void StartScheduler(const KernelOptions&) {}
void StopScheduler() {}
}  // namespace emu
