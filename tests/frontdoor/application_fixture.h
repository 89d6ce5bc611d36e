// A machine with the driver loaded and one sensor with a loopback plug,
// started, for tests written as an application would be: through the Win32
// functions on the sensor's COM port. Every verifier report of the run fails
// the test at the end, as does a handle left open.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "emu/machine/machine.h"
#include "emu/win32/win32_comm.h"

namespace frontdoor_test {

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<emu::machine::Machine>();
    ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
    sensor_ = &machine_->Plug();
    ASSERT_EQ(sensor_->StartStatus(), STATUS_SUCCESS);
    portName_ = sensor_->PortName();
    ASSERT_FALSE(portName_.empty()) << "the port was not published";
  }

  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(port_));
    }
    emu::machine::ShutdownReport report = machine_->Shutdown();
    for (const auto& finding : report.reports) ADD_FAILURE() << finding.rule << ": " << finding.detail;
    EXPECT_EQ(report.handlesLeftOpen, 0u);
  }

  HANDLE Open(DWORD flags = 0) {
    std::string path = "\\\\.\\" + portName_;
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
  }
  // Opens the fixture's handle (closed at the end).
  void OpenPort(DWORD flags = 0) {
    port_ = Open(flags);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  }

  void SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant, DWORD writeMultiplier = 0,
                   DWORD writeConstant = 0) {
    COMMTIMEOUTS timeouts{interval, multiplier, constant, writeMultiplier, writeConstant};
    ASSERT_TRUE(SetCommTimeouts(port_, &timeouts));
  }

  // Lets received bytes travel from the sensor into the port's buffer: 10 ms
  // and a clock tick, so the driver's 3 ms polls (which run at the first tick
  // at or after their due time) have run at least once.
  void Settle() {
    machine_->AdvanceClock(std::chrono::milliseconds(10) + std::chrono::microseconds(TickMs() * 1000));
  }
  // The machine's clock tick in whole milliseconds, rounded up.
  static DWORD TickMs() { return DWORD((emu::TimerResolution() + 9999) / 10000); }

  // Runs `action` on an application thread after `delayMs` of machine time
  // while the calling thread goes on (typically into a wait).
  class Later {
   public:
    Later(DWORD delayMs, std::function<void()> action) {
      std::binary_semaphore attached(0);
      thread_ = std::thread([&attached, delayMs, action = std::move(action)] {
        emu::machine::ApplicationThread self("later");
        attached.release();
        Sleep(delayMs);
        action();
      });
      // Attached before the caller waits, so the clock waits for it.
      attached.acquire();
    }
    ~Later() { thread_.join(); }

   private:
    std::thread thread_;
  };

  std::unique_ptr<emu::machine::Machine> machine_;
  emu::machine::Sensor* sensor_ = nullptr;
  std::string portName_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

// An OVERLAPPED with its own manual-reset event.
struct Overlapped {
  Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() { CloseHandle(ov.hEvent); }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  OVERLAPPED* get() { return &ov; }
  bool Signalled() { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
  OVERLAPPED ov{};
};

}  // namespace frontdoor_test
