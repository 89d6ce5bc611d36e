// The verifier's report book and the kernel's shutdown checks of handles.
#include "driver/platform/nt_object.h"
#include "emu/kernel/handle_table.h"
#include "kernel_test.h"

namespace {

using VerifierTest = emu_test::KernelTest;

TEST_F(VerifierTest, ReportsAreTakenByRuleInOrder) {
  emu::VerifierViolation("rule-a", "first");
  emu::VerifierViolation("rule-b", "second");
  emu::VerifierViolation("rule-a", "third");
  EXPECT_TRUE(emu::HasVerifierReport("rule-b"));
  // Takes out the oldest report of that rule, so "first" leaves and "third" stays in the book
  // behind "second".
  auto a = emu::TakeVerifierReport("rule-a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->detail, "first");
  // This call empties the book, which is why a further take of rule-a finds nothing although
  // "third" was reported under it.
  auto rest = emu::TakeVerifierReports();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].detail, "second");
  EXPECT_EQ(rest[1].detail, "third");
  EXPECT_FALSE(emu::TakeVerifierReport("rule-a").has_value());
}

// Runs without the fixture: here a violation ends the process with rule and detail in its message,
// while under the fixture the same call is recorded and can be taken.
TEST(VerifierDefaultHandler, AbortsWithTheReport) {
  EXPECT_DEATH(emu::VerifierViolation("some-rule", "what happened"),
               "VERIFIER: some-rule: what happened");
}

struct Dummy : emu::HandleObject {};

TEST_F(VerifierTest, ZwCloseClosesOnceAndLeftHandlesAreReported) {
  HANDLE closed = emu::InsertHandle(emu::HandleKind::Other, std::make_shared<Dummy>());
  HANDLE leaked = emu::InsertHandle(emu::HandleKind::Thread, std::make_shared<Dummy>());
  EXPECT_EQ(emu::LookupHandle(closed, emu::HandleKind::Thread), nullptr);  // wrong kind
  EXPECT_NE(emu::LookupHandle(leaked, emu::HandleKind::Thread), nullptr);
  EXPECT_EQ(ZwClose(closed), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(closed), STATUS_INVALID_HANDLE);
  // The handle in leaked is still open, so the report exists only after this shutdown.
  ShutdownNow();
  ExpectVerifierReport("handle-leaked");
}

}  // namespace
