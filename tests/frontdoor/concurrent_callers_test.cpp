// Two application threads on one port at once, one changing what the other's
// requests depend on: the settings, the recorded line errors, a flush holding
// other requests off. What each thread sees must be a whole value the other
// set and a status Windows could give; under the thread sanitizer the same
// tests show the driver reads and writes what both threads reach under its
// locks or with interlocked operations.
#include <atomic>
#include <functional>
#include <semaphore>
#include <thread>

#include "application_fixture.h"

namespace frontdoor_test {
namespace {

constexpr int kRounds = 500;

// Runs `other` on a second application thread while `mine` runs on this one,
// and returns once both are done.
void AtOnce(const std::function<void()>& mine, const std::function<void()>& other) {
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::binary_semaphore attached(0);
  std::thread thread([&] {
    emu::machine::ApplicationThread self("other caller");
    attached.release();
    other();
    SetEvent(done);
  });
  // Attached before this thread runs, so the clock waits for both.
  attached.acquire();
  mine();
  // A kernel wait, so the machine's clock goes on for the other thread.
  WaitForSingleObject(done, INFINITE);
  thread.join();
  CloseHandle(done);
}

constexpr DWORD kRates[] = {CBR_9600, CBR_19200, CBR_115200};

bool IsOneOfTheRates(DWORD rate) {
  for (DWORD r : kRates) {
    if (r == rate) return true;
  }
  return false;
}

// One thread changes the baud rate, the word length and the error-abort
// handshake, sets and clears a break and takes the recorded line errors; the
// other reads the settings and writes, and every one of its writes goes
// through the error-abort test.
TEST_F(Application, SettingsChangedOnOneThreadAreSeenWholeOnAnotherThatWrites) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  SetTimeouts(0, 0, 0, 0, 1000);
  std::atomic<int> setFailed{0}, strangeRates{0}, strangeCodings{0}, writesFailed{0};
  AtOnce(
      [&] {
        for (int round = 0; round < kRounds; ++round) {
          DCB dcb{};
          if (!GetCommState(port_, &dcb)) {
            ++strangeRates;
          } else {
            if (!IsOneOfTheRates(dcb.BaudRate)) ++strangeRates;
            if (dcb.ByteSize != 7 && dcb.ByteSize != 8) ++strangeCodings;
          }
          Overlapped write;
          DWORD count = 0;
          BOOL ok = WriteFile(port_, "ping", 4, nullptr, write.get()) || GetLastError() == ERROR_IO_PENDING;
          if (!ok || !GetOverlappedResult(port_, write.get(), &count, TRUE) || count != 4) ++writesFailed;
        }
      },
      [&] {
        for (int round = 0; round < kRounds; ++round) {
          DCB dcb{};
          DWORD errors = 0;
          COMSTAT status{};
          bool ok = GetCommState(port_, &dcb) != FALSE;
          dcb.BaudRate = kRates[round % 3];
          dcb.ByteSize = round % 2 ? 7 : 8;
          dcb.fAbortOnError = round % 2;
          ok = ok && SetCommState(port_, &dcb) && ClearCommError(port_, &errors, &status);
          if (round % 4 == 0) ok = ok && SetCommBreak(port_) && ClearCommBreak(port_);
          if (!ok) ++setFailed;
        }
      });
  EXPECT_EQ(setFailed.load(), 0);
  EXPECT_EQ(strangeRates.load(), 0) << "a rate no one set";
  EXPECT_EQ(strangeCodings.load(), 0) << "a word length no one set";
  // A loopback plug makes no line errors, so error-abort never refuses one.
  EXPECT_EQ(writesFailed.load(), 0);
}

// While a flush is being dispatched every other request is refused; one
// thread flushes again and again while the other asks for the modem status.
TEST_F(Application, RequestsBesideFlushesOnAnotherThreadSucceedOrAreRefused) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  std::atomic<int> flushesFailed{0}, otherAnswers{0};
  AtOnce(
      [&] {
        for (int round = 0; round < kRounds; ++round) {
          if (!FlushFileBuffers(port_)) ++flushesFailed;
        }
      },
      [&] {
        for (int round = 0; round < kRounds; ++round) {
          DWORD modem = 0;
          if (!GetCommModemStatus(port_, &modem) && GetLastError() != ERROR_OPERATION_ABORTED) {
            ++otherAnswers;
          }
        }
      });
  EXPECT_EQ(flushesFailed.load(), 0);
  EXPECT_EQ(otherAnswers.load(), 0) << "an answer other than success or the flush's refusal";
}

}  // namespace
}  // namespace frontdoor_test
