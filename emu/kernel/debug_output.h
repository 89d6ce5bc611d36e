// What the kernel debugger would have shown: every DbgPrint line and every
// DbgBreakPoint, kept for tests and tools. Setting the environment variable
// ORV_DBGPRINT=1 also echoes each DbgPrint to stderr as it happens.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace emu {

// Output since boot (or the last clear), split at line ends; a last line without
// its newline yet is included as it stands.
std::vector<std::string> DebugOutputLines();
// The same, as one text.
std::string DebugOutputText();
void ClearDebugOutput();
// DbgBreakPoint calls since boot. The emulated debugger just counts them.
size_t DbgBreakPointCount();

}  // namespace emu
