// The verifier: misuse of a kernel service is reported at the moment it happens,
// naming the rule and the place. The emulation then carries on in the safest way
// it can (a double free frees nothing, a second completion is ignored), so a test
// sees every report instead of a crash.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct VerifierReport {
  std::string rule;    // short stable name, e.g. "irp-completed-twice"
  std::string detail;  // what, where, which object
};

// Records a report and hands it to the installed handler. The default handler
// prints the report and aborts the process.
void VerifierViolation(std::string_view rule, std::string detail);

using VerifierHandler = std::function<void(const VerifierReport&)>;
// Installs a handler (empty: back to the default); returns the previous one.
VerifierHandler SetVerifierHandler(VerifierHandler handler);

// Reports recorded since the last call (all of them, in order), then forgets them.
std::vector<VerifierReport> TakeVerifierReports();
// Takes the oldest recorded report of this rule, if any, leaving the others.
std::optional<VerifierReport> TakeVerifierReport(std::string_view rule);
// True when a report with this rule was recorded and not yet taken.
bool HasVerifierReport(std::string_view rule);

}  // namespace emu
