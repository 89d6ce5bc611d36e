// Debug output capture (being written by its owner; empty hook for now).
#include "emu/kernel/machine.h"
namespace emu {
void ResetDebugOutput() {}
}  // namespace emu
