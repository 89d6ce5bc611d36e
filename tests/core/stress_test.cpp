// Completion, cancellation (one request or a whole queue) and timeouts racing
// on many requests from several threads: every request ends exactly once and the port's counts come back to
// rest. The choices each thread makes come from a fixed seed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "held_port.h"
#include "port_fixture.h"

namespace {

using emu_test::PortRequest;

constexpr LONGLONG kMilliseconds = -10000;
constexpr int kThreads = 4;
constexpr int kStepsPerThread = 400;
constexpr unsigned kSeed = 20261218;

class StressTest : public emu_test::PortTest {};

void Sleep(LONGLONG milliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = milliseconds * kMilliseconds;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

struct Worker {
  std::vector<std::unique_ptr<PortRequest>> requests;
  std::atomic<bool> attached{false};
  KEVENT done;
  int unfinished = 0;
};

void RunWorker(PDEVICE_OBJECT device, PPORT_RECORD port, Worker& worker, int index) {
  emu::AttachedThread attached("stress " + std::to_string(index));
  worker.attached = true;
  std::mt19937 rng(kSeed + index);
  for (int step = 0; step < kStepsPerThread; ++step) {
    switch (rng() % 12) {
      case 0:
      case 1:
      case 2:
        worker.requests.push_back(PortRequest::Read(device, 1 + rng() % 64));
        worker.requests.back()->Send();
        break;
      case 3:
      case 4:
        worker.requests.push_back(PortRequest::Write(device, 1 + rng() % 64));
        worker.requests.back()->Send();
        break;
      case 5:
      case 6:
        if (!worker.requests.empty()) {
          auto& victim = worker.requests[rng() % worker.requests.size()];
          if (!victim->completed()) victim->Cancel();
        }
        break;
      case 7:
        core_test::ServiceEndsRead(port);
        break;
      case 8:
        core_test::ServiceEndsWrite(port);
        break;
      case 9:
        // A whole queue at once, now and then.
        if (rng() % 4 != 0) break;
        if (rng() % 2) {
          CancelQueueAndCurrent(device, &port->ReadQueue, &port->CurrentRead, FALSE);
        } else {
          CancelQueueAndCurrent(device, &port->WriteQueue, &port->CurrentWrite, FALSE);
        }
        break;
      default:
        Sleep(rng() % 4);
        break;
    }
  }
  // Whatever is still outstanding is cancelled; timers end the rest.
  for (auto& request : worker.requests) {
    if (!request->completed()) request->Cancel();
  }
  for (int round = 0; round < 1000; ++round) {
    worker.unfinished = 0;
    for (auto& request : worker.requests) worker.unfinished += request->completed() ? 0 : 1;
    if (worker.unfinished == 0) break;
    Sleep(1);
  }
  KeSetEvent(&worker.done, IO_NO_INCREMENT, FALSE);
}

TEST_F(StressTest, RacingCompletionCancellationAndTimersEndEveryRequestOnce) {
  // Both read timers fall due on the same tick, so one timer's drop often
  // finds the other already fired.
  core_test::InstallHeldDriver(
      driver(), port(),
      {.readTotal = 3 * kMilliseconds, .readInterval = 3 * kMilliseconds,
       .writeTotal = 4 * kMilliseconds});

  std::array<Worker, kThreads> workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    KeInitializeEvent(&workers[i].done, NotificationEvent, FALSE);
    threads.emplace_back(RunWorker, device(), port(), std::ref(workers[i]), i);
  }
  // The boot thread keeps running until every worker is an emulated thread;
  // then it waits in the kernel, so that virtual time moves while they sleep.
  for (auto& worker : workers) {
    while (!worker.attached) std::this_thread::yield();
  }
  for (auto& worker : workers) {
    EXPECT_EQ(KeWaitForSingleObject(&worker.done, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
  }
  for (auto& thread : threads) thread.join();
  emu::WaitForIdle();

  int total = 0;
  int cancelled = 0;
  int timedOut = 0;
  int succeeded = 0;
  for (auto& worker : workers) {
    EXPECT_EQ(worker.unfinished, 0);
    for (auto& request : worker.requests) {
      ++total;
      EXPECT_EQ(request->completions(), 1);
      switch (request->status()) {
        case STATUS_CANCELLED: ++cancelled; break;
        case STATUS_TIMEOUT: ++timedOut; break;
        case STATUS_SUCCESS: ++succeeded; break;
        default: ADD_FAILURE() << "unexpected status " << std::hex << request->status();
      }
    }
  }
  // Every way to end a request was taken, or the race did not happen.
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(timedOut, 0);
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(total, kThreads * kStepsPerThread / 3);

  EXPECT_EQ(PendingRequests(), 1);
  EXPECT_EQ(OutstandingDpcs(), 1);
  EXPECT_EQ(port()->QueuedOutputChars, 0u);
  EXPECT_EQ(port()->CurrentRead, nullptr);
  EXPECT_EQ(port()->CurrentWrite, nullptr);
  EXPECT_TRUE(IsListEmpty(&port()->ReadQueue));
  EXPECT_TRUE(IsListEmpty(&port()->WriteQueue));
}

}  // namespace
