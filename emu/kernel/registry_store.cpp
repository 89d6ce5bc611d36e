// Machine-wide registry (being written by its owner; empty hook for now).
#include "emu/kernel/machine.h"
namespace emu {
void ResetRegistry() {}
}  // namespace emu
