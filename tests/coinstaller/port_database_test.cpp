// The machine's COM port database as callers of ComDB* see it.
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "emu/win32/msports.h"
#include "machine_fixture.h"

namespace {

using PortDatabaseTest = orv_test::MachineTest;

TEST_F(PortDatabaseTest, ClaimsTheLowestFreeNumberAndReleasesIt) {
  SetPortDatabase({0x7F, 0x01});  // COM1..COM7 and COM9 taken
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  ASSERT_EQ(ComDBOpen(&database), ERROR_SUCCESS);
  DWORD number = 0;
  ASSERT_EQ(ComDBClaimNextFreePort(database, &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 8u);
  ASSERT_EQ(ComDBClaimNextFreePort(database, &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 10u);
  // The stored bitmap grows to the arbitrated size; its layout is the driver's.
  auto bitmap = PortDatabase();
  // 32 bytes are 256 bits, one for each number from COM1 to COM256.
  ASSERT_EQ(bitmap.size(), 32u);
  EXPECT_EQ(bitmap[0], 0xFF);
  // COM9 from the start and COM10 from the second claim.
  EXPECT_EQ(bitmap[1], 0x03);

  EXPECT_EQ(ComDBReleasePort(database, 2), ERROR_SUCCESS);
  EXPECT_FALSE(PortTaken(2));
  // The search starts from the bottom again: the released 2 is handed out, not 11.
  ASSERT_EQ(ComDBClaimNextFreePort(database, &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(ComDBClose(database), ERROR_SUCCESS);
}

TEST_F(PortDatabaseTest, RefusesNumbersItDoesNotHoldAndReportsAFullDatabase) {
  SetPortDatabase(std::vector<uint8_t>(32, 0xFF));
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  ASSERT_EQ(ComDBOpen(&database), ERROR_SUCCESS);
  DWORD number = 0;
  EXPECT_EQ(ComDBClaimNextFreePort(database, &number), ERROR_NO_LOG_SPACE);
  // Valid numbers run from 1 to 256, so 0 and 257 are the nearest refused ones; -5 becomes
  // 4294967291 as a DWORD.
  EXPECT_EQ(ComDBReleasePort(database, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ComDBReleasePort(database, 257), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ComDBReleasePort(database, static_cast<DWORD>(-5)), ERROR_INVALID_PARAMETER);
  // Neither the failed claim nor the refused releases changed the stored bitmap.
  EXPECT_EQ(PortDatabase(), std::vector<uint8_t>(32, 0xFF));
  EXPECT_EQ(ComDBClose(database), ERROR_SUCCESS);
  // A closed handle is refused from then on, by a second close as well as by a claim.
  EXPECT_EQ(ComDBClose(database), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ComDBClaimNextFreePort(database, &number), ERROR_INVALID_PARAMETER);
}

TEST_F(PortDatabaseTest, MissingArbiterKeyGivesTheInvalidHandle) {
  ASSERT_EQ(emu::registry::DeleteTree(orv_test::kArbiterPath), emu::RegStatus::Ok);
  // Starts as null, so the invalid handle seen below must have been written by the failed open.
  HCOMDB database = nullptr;
  EXPECT_NE(ComDBOpen(&database), ERROR_SUCCESS);
  EXPECT_EQ(database, HCOMDB_INVALID_HANDLE_VALUE);
}

// Eight threads, each with its own handle, claim 96 numbers in all. The test sets no bitmap and
// relies on the fixture starting with no number taken.
TEST_F(PortDatabaseTest, ConcurrentClaimsNeverShareANumber) {
  constexpr int kThreads = 8;
  constexpr int kClaimsEach = 12;
  // Sized before the threads start and never resized; each thread appends only to its own element,
  // so no lock is needed.
  std::vector<std::vector<DWORD>> claimed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&claimed, t] {
      HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
      if (ComDBOpen(&database) != ERROR_SUCCESS) return;
      for (int i = 0; i < kClaimsEach; ++i) {
        DWORD number = 0;
        if (ComDBClaimNextFreePort(database, &number) == ERROR_SUCCESS) claimed[t].push_back(number);
      }
      ComDBClose(database);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<DWORD> all;
  for (const auto& numbers : claimed) {
    // A thread whose open or claim failed shows up here with a short list.
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kClaimsEach));
    all.insert(numbers.begin(), numbers.end());
  }
  // The set drops duplicates, so a number handed out twice would make it smaller than 96.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kClaimsEach));
  // With 96 different numbers and 96 as the largest, exactly 1 to 96 were claimed, without a gap.
  EXPECT_EQ(*all.rbegin(), static_cast<DWORD>(kThreads * kClaimsEach));
}

}  // namespace
