// Test fixture: every test runs on a freshly booted emulated kernel in virtual
// time with the verifier on; at the end the kernel shuts down, its leak checks
// run, and every verifier report the test did not expect fails the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "driver/platform/platform.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/verifier.h"

namespace emu_test {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Override to boot with other options (a real clock, another resolution).
  virtual emu::KernelOptions Options() const { return {}; }

  // Takes one report of this rule; fails the test when there is none.
  void ExpectVerifierReport(std::string_view rule);
  // Shuts the kernel down now (running the leak checks), so the test can look
  // at the reports they gave.
  void ShutdownNow();

  // A system thread running routine(context); its handle.
  HANDLE Start(PKSTART_ROUTINE routine, void* context);
  // Waits for the thread to end and closes its handle.
  void Join(HANDLE handle);
};

// Fails the current test for every verifier report not yet taken.
void FailOnUntakenReports();

// The booted machine's clock tick (100-ns units), and the first tick at or
// after an interrupt time: where a timer due then expires and a wait whose
// time limit ends then returns. Not before the due time, by the next tick.
int64_t Tick();
int64_t TickAtOrAfter(int64_t time);

}  // namespace emu_test
