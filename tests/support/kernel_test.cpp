/*
 * Boots an emulated kernel before each test and shuts it down afterwards, with verifier reports
 * collected in between. A report that the test has not taken by the end of teardown becomes a test
 * failure. The thread and tick helpers serve the test bodies.
 */
#include "kernel_test.h"

#include <cstdio>

#include "emu/kernel/scheduler.h"

namespace emu_test {

void KernelTest::SetUp() {
  // Reports are recorded (and echoed, which helps when a test fails) instead
  // of aborting the process.
  emu::SetVerifierHandler([](const emu::VerifierReport& report) {
    std::fprintf(stderr, "[verifier] %s: %s\n", report.rule.c_str(), report.detail.c_str());
  });
  emu::BootKernel(Options());
}

void KernelTest::TearDown() {
  // The shutdown comes first because its leak checks add reports, which the next call must still
  // find.
  ShutdownNow();
  FailOnUntakenReports();
  emu::SetVerifierHandler(nullptr);
}

void KernelTest::ShutdownNow() { emu::ShutdownKernel(); }

void KernelTest::ExpectVerifierReport(std::string_view rule) {
  auto report = emu::TakeVerifierReport(rule);
  EXPECT_TRUE(report.has_value()) << "expected a verifier report \"" << rule << "\"";
}

int64_t Tick() { return emu::TimerResolution(); }

int64_t TickAtOrAfter(int64_t time) {
  int64_t tick = Tick();
  // Rounds up to a whole tick: with a tick of 100, 101 gives 200 and 200 stays 200.
  return (time + tick - 1) / tick * tick;
}

void FailOnUntakenReports() {
  for (const auto& report : emu::TakeVerifierReports()) {
    ADD_FAILURE() << "verifier: " << report.rule << ": " << report.detail;
  }
}

HANDLE KernelTest::Start(PKSTART_ROUTINE routine, void* context) {
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
            STATUS_SUCCESS);
  return handle;
}

void KernelTest::Join(HANDLE handle) {
  PVOID thread = nullptr;
  // The wait needs the thread object, not its handle.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

}  // namespace emu_test
