// Verifier reports: recorded in order, handed to the installed handler.
#include "emu/kernel/verifier.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "emu/kernel/machine.h"

namespace emu {
namespace {

// Guards both the recorded reports and the installed handler.
std::mutex g_mutex;
std::vector<VerifierReport> g_reports;
VerifierHandler g_handler;

// Aborts, so code after a violation runs only when a handler is installed.
void DefaultHandler(const VerifierReport& report) {
  std::fprintf(stderr, "VERIFIER: %s: %s\n", report.rule.c_str(), report.detail.c_str());
  std::abort();
}

}  // namespace

void VerifierViolation(std::string_view rule, std::string detail) {
  VerifierReport report{std::string(rule), std::move(detail)};
  VerifierHandler handler;
  {
    std::lock_guard lock(g_mutex);
    // Recorded before the handler is called, so the handler can already take this report. The
    // handler is copied as well, so it stays alive even if it installs another one while it runs.
    g_reports.push_back(report);
    handler = g_handler;
  }
  // The handler runs outside the lock: it may take reports or fail a test.
  if (handler) {
    handler(report);
  } else {
    DefaultHandler(report);
  }
}

VerifierHandler SetVerifierHandler(VerifierHandler handler) {
  std::lock_guard lock(g_mutex);
  // After the swap the parameter holds the previous handler, which is empty if the default was in
  // force.
  std::swap(g_handler, handler);
  return handler;
}

std::vector<VerifierReport> TakeVerifierReports() {
  std::lock_guard lock(g_mutex);
  std::vector<VerifierReport> taken;
  taken.swap(g_reports);
  return taken;
}

std::optional<VerifierReport> TakeVerifierReport(std::string_view rule) {
  std::lock_guard lock(g_mutex);
  for (auto it = g_reports.begin(); it != g_reports.end(); ++it) {
    if (it->rule == rule) {
      VerifierReport report = std::move(*it);
      g_reports.erase(it);
      // Returns at once because the erase has invalidated the iterator. The remaining reports keep
      // their order.
      return report;
    }
  }
  return std::nullopt;
}

bool HasVerifierReport(std::string_view rule) {
  std::lock_guard lock(g_mutex);
  for (const auto& report : g_reports) {
    if (report.rule == rule) return true;
  }
  return false;
}

}  // namespace emu
