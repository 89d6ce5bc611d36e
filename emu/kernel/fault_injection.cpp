// Fault injection by site: the Nth call, every call of a tag or size, or at
// random from a seed (a seed replays exactly: the generator is per site and is
// consulted only for eligible calls).
#include "emu/kernel/fault_injection.h"

#include <array>
#include <mutex>
#include <random>

#include "emu/kernel/machine.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

struct SiteState {
  std::optional<FaultRule> rule;
  uint64_t calls = 0;          // since boot or ClearFaults
  uint64_t eligibleCalls = 0;  // since the rule was set
  uint64_t injected = 0;
  std::mt19937_64 random;
};

constexpr size_t kSites = static_cast<size_t>(FaultSite::Count);
std::mutex g_mutex;
std::array<SiteState, kSites> g_sites;

SiteState& Site(FaultSite site) { return g_sites[static_cast<size_t>(site)]; }

}  // namespace

void SetFaultRule(const FaultRule& rule) {
  std::lock_guard lock(g_mutex);
  SiteState& state = Site(rule.site);
  state.rule = rule;
  state.eligibleCalls = 0;
  state.random.seed(rule.seed);
}

void ClearFaults() {
  std::lock_guard lock(g_mutex);
  for (auto& state : g_sites) state = SiteState{};
}

bool ShouldInjectFault(FaultSite site, uint32_t tag, size_t size) {
  std::lock_guard lock(g_mutex);
  SiteState& state = Site(site);
  ++state.calls;
  if (!state.rule) return false;
  const FaultRule& rule = *state.rule;
  if (rule.tag && *rule.tag != tag) return false;
  if (rule.size && *rule.size != size) return false;
  ++state.eligibleCalls;
  bool fail;
  if (rule.nth != 0) {
    fail = state.eligibleCalls == rule.nth;
  } else if (rule.probability > 0.0) {
    fail = std::uniform_real_distribution<double>(0.0, 1.0)(state.random) < rule.probability;
  } else {
    fail = true;
  }
  if (fail) ++state.injected;
  return fail;
}

uint64_t FaultSiteCalls(FaultSite site) {
  std::lock_guard lock(g_mutex);
  return Site(site).calls;
}

uint64_t FaultsInjected(FaultSite site) {
  std::lock_guard lock(g_mutex);
  return Site(site).injected;
}

void ResetVerifierAndFaults() {
  ClearFaults();
  TakeVerifierReports();
}

}  // namespace emu
