// Object namespace (being written by its owner; empty hooks for now).
#include "emu/kernel/machine.h"
namespace emu {
void ResetObjectNamespace() {}
void CheckObjectNamespaceClean() {}
}  // namespace emu
