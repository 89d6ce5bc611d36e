// I/O manager (being written by its owner; empty hooks for now).
#include "emu/kernel/machine.h"
namespace emu {
void ResetIoManager() {}
void CheckIoManagerClean() {}
}  // namespace emu
