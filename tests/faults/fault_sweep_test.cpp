// Fault sweeps: for each operation, every allocation, IRP, thread and
// work-item creation it makes is failed in turn, one per run. Each run must
// end without a crash or a verifier report, give back every pool block of the
// driver once the sensor is gone, and answer with a clear failure status, or
// else succeed and have done its work (a success that did nothing fails).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/platform/nt_serial.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"
#include "machine_fixture.h"

namespace {

using emu::FaultSite;

constexpr int64_t kMillisecond = 10000;
// Enough for every operation here; a sweep stops early at the first run that
// no longer reaches the failed call.
constexpr uint64_t kMostCalls = 80;

const char* SiteName(FaultSite site) {
  switch (site) {
    case FaultSite::Pool: return "pool";
    case FaultSite::Irp: return "IRP";
    case FaultSite::Thread: return "thread";
    case FaultSite::WorkItem: return "work item";
    default: return "?";
  }
}

// One run: a sensor set up without faults, then the operation under test.
struct Session {
  emu_test::PluggedSensor* sensor = nullptr;
  emu::DeviceFile file;
};

// One run of a sweep: the nth call of a site fails.
struct FaultRun {
  FaultSite site;
  uint64_t nth;
};

// What the operation says, and whether its effect is there (checked with the
// faults cleared).
struct Verdict {
  NTSTATUS status = STATUS_SUCCESS;
  bool effect = false;
};

class FaultSweep : public emu_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    emu::SetHangTimeLimit(60LL * 10000000);
  }

  emu_test::PluggedSensor& NewSensor(bool start = true) {
    emu_test::SensorOptions options;
    options.serial = "ORVF" + std::to_string(++serials_);
    options.loopback = true;
    options.start = start;
    return PlugSensor(options);
  }

  void OpenStarted(Session& run) {
    run.sensor = &NewSensor();
    ASSERT_EQ(run.sensor->arrival.start, STATUS_SUCCESS);
    auto open = OpenPort(PortName(*run.sensor));
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    run.file = std::move(open.file);
  }

  static std::u16string PortName(const emu_test::PluggedSensor& sensor) {
    PPORT_RECORD port = sensor.Port();
    if (port == nullptr) return {};
    return std::u16string(port->DeviceName.Buffer, port->DeviceName.Length / sizeof(WCHAR));
  }

  // Bytes sent come back through the loopback sensor.
  static bool EchoWorks(emu::DeviceFile& file) {
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 200;
    timeouts.WriteTotalTimeoutConstant = 200;
    if (file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts)).status != STATUS_SUCCESS)
      return false;
    const std::vector<uint8_t> out = {'e', 'c', 'h', 'o'};
    if (file.Write(out).information != out.size()) return false;
    std::vector<uint8_t> in(out.size());
    emu::IoResult read = file.Read(in);
    return read.status == STATUS_SUCCESS && read.information == in.size() && in == out;
  }

  // Sweeps `act` over every call of every site it makes.
  // `known` lists runs that show a fault already reported and not yet fixed
  // (each has a disabled test of its own); they are left out, since a hang
  // would end the whole program.
  void Sweep(const std::function<void(Session&)>& prepare,
             const std::function<Verdict(Session&)>& act, std::vector<FaultRun> known = {},
             std::optional<FaultRun> only = std::nullopt) {
    for (FaultSite site : {FaultSite::Pool, FaultSite::Irp, FaultSite::Thread, FaultSite::WorkItem}) {
      for (uint64_t nth = 1; nth <= kMostCalls; ++nth) {
        bool isKnown = false;
        for (const FaultRun& run : known) isKnown = isKnown || (run.site == site && run.nth == nth);
        if (only && (only->site != site || only->nth != nth)) continue;
        if (isKnown && !only) continue;
        SCOPED_TRACE(std::string(SiteName(site)) + " call " + std::to_string(nth) + " fails");
        size_t blocksBefore = emu::PoolBlocksInUse(emu_test::kDriverPoolTag);
        Session run;
        prepare(run);
        if (HasFatalFailure()) return;
        site_ = site;
        injected_ = false;
        // A hang aborts before any trace is shown: ORV_SWEEP_TRACE=1 names each
        // run as it starts.
        if (std::getenv("ORV_SWEEP_TRACE") != nullptr) {
          std::fprintf(stderr, "[ sweep    ] %s call %llu fails\n", SiteName(site),
                       static_cast<unsigned long long>(nth));
        }
        emu::SetFaultRule({.site = site, .nth = nth});
        Verdict verdict = act(run);
        StopFaults();
        bool injected = injected_;
        emu::WaitForIdle();
        if (injected) {
          ++faultsInjected_;
          EXPECT_NE(verdict.status, STATUS_PENDING);
          if (NT_SUCCESS(verdict.status)) {
            EXPECT_TRUE(verdict.effect) << "success with status 0x" << std::hex << verdict.status;
          } else {
            EXPECT_NE(verdict.status, STATUS_SUCCESS);
          }
        } else {
          EXPECT_TRUE(NT_SUCCESS(verdict.status) && verdict.effect) << "the run without a fault failed";
        }
        Finish(run);
        EXPECT_EQ(emu::PoolBlocksInUse(emu_test::kDriverPoolTag), blocksBefore)
            << "driver pool left after the sensor went";
        EXPECT_TRUE(emu::TakeVerifierReports().empty());
        if (!injected) break;  // the operation makes fewer calls of this site
      }
    }
    RecordProperty("faults_injected", static_cast<int>(faultsInjected_));
    std::printf("[ sweep    ] %llu faults injected and survived so far\n",
                static_cast<unsigned long long>(faultsInjected_));
  }

  void Finish(Session& run) {
    if (run.file.IsOpen()) run.file.Close();
    emu::WaitForIdle();
    if (run.sensor != nullptr && !run.sensor->removed && run.sensor->PortDevice() != nullptr) {
      EXPECT_EQ(RemoveSensor(*run.sensor), STATUS_SUCCESS);
      emu::WaitForIdle();
    }
  }

  // Ends the fault rule (an operation checks its effect without faults),
  // remembering whether the rule struck.
  void StopFaults() {
    injected_ = injected_ || emu::FaultsInjected(site_) > 0;
    emu::ClearFaults();
  }

  uint64_t faultsInjected_ = 0;

 public:
  void StopFaultsForCheck() { StopFaults(); }
  std::u16string NameOf(const emu_test::PluggedSensor& sensor) { return PortName(sensor); }
  bool Echo(emu::DeviceFile& file) { return EchoWorks(file); }

 private:
  FaultSite site_ = FaultSite::Pool;
  bool injected_ = false;
  int serials_ = 0;
};

TEST_F(FaultSweep, PlugAndStart) {
  Sweep([](Session&) {},
        [this](Session& run) {
          run.sensor = &NewSensor();
          NTSTATUS status = run.sensor->arrival.addDevice;
          if (NT_SUCCESS(status)) status = run.sensor->arrival.start;
          Verdict verdict{status, false};
          if (NT_SUCCESS(status)) {
            StopFaults();
            auto open = OpenPort(PortName(*run.sensor));
            verdict.effect = open.status == STATUS_SUCCESS && EchoWorks(open.file);
          }
          return verdict;
        });
}

// What an open port must at least do: take a write and hand it to the sensor.
bool WriteReachesTheSensor(emu_test::PluggedSensor& sensor, emu::DeviceFile& file) {
  sensor.device->SetLoopback(false);
  const std::vector<uint8_t> out = {'o', 'u', 't'};
  bool written = file.Write(out).information == out.size();
  emu::WaitForIdle();
  emu::AdvanceClock(50 * kMillisecond);
  bool arrived = sensor.device->ReceivedFromHost() == out;
  sensor.device->SetLoopback(true);
  return written && arrived;
}

TEST_F(FaultSweep, Open) {
  Sweep([this](Session& run) { run.sensor = &NewSensor(); },
        [this](Session& run) {
          auto open = OpenPort(PortName(*run.sensor));
          Verdict verdict{open.status, false};
          if (NT_SUCCESS(open.status)) {
            StopFaults();
            verdict.effect = WriteReachesTheSensor(*run.sensor, open.file);
          }
          run.file = std::move(open.file);
          return verdict;
        });
}

// An open whose bulk read cannot be posted (its URB, its context or its IRP
// cannot be allocated) fails: a port that never receives a byte until it is
// closed and opened again would be a success that did nothing.
TEST_F(FaultSweep, AnOpenThatCannotPostItsBulkReadFails) {
  Sweep([this](Session& run) { run.sensor = &NewSensor(); },
        [this](Session& run) {
          auto open = OpenPort(PortName(*run.sensor));
          Verdict verdict{open.status, false};
          if (NT_SUCCESS(open.status)) {
            StopFaults();
            verdict.effect = EchoWorks(open.file);
          }
          run.file = std::move(open.file);
          return verdict;
        });
}

TEST_F(FaultSweep, WriteAndRead) {
  Sweep([this](Session& run) { OpenStarted(run); },
        [](Session& run) {
          const std::vector<uint8_t> out(300, 0x61);
          emu::IoResult write = run.file.Write(out);
          Verdict verdict{write.status, write.information == out.size()};
          if (!NT_SUCCESS(write.status)) return verdict;
          SERIAL_TIMEOUTS timeouts{};
          timeouts.ReadTotalTimeoutConstant = 500;
          run.file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
          std::vector<uint8_t> in(out.size());
          emu::IoResult read = run.file.Read(in);
          verdict.status = read.status;
          // A read that succeeds hands over what the sensor echoed, in order.
          verdict.effect = verdict.effect &&
                           std::equal(in.begin(), in.begin() + long(read.information), out.begin());
          return verdict;
        });
}

TEST_F(FaultSweep, ControlRequests) {
  struct Request {
    const char* name;
    ULONG code;
    std::vector<uint8_t> input;
    ULONG outputLength;
  };
  SERIAL_BAUD_RATE baud{57600};
  SERIAL_QUEUE_SIZE queue{8192, 0};
  SERIAL_LINE_CONTROL line{0, 0, 7};
  ULONG purge = SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR;
  auto bytes = [](auto value) {
    auto span = emu::BytesOf(value);
    return std::vector<uint8_t>(span.begin(), span.end());
  };
  const std::vector<Request> requests = {
      {"baud rate", IOCTL_SERIAL_SET_BAUD_RATE, bytes(baud), 0},
      {"line control", IOCTL_SERIAL_SET_LINE_CONTROL, bytes(line), 0},
      {"receive buffer resize", IOCTL_SERIAL_SET_QUEUE_SIZE, bytes(queue), 0},
      {"DTR", IOCTL_SERIAL_SET_DTR, {}, 0},
      {"break off", IOCTL_SERIAL_SET_BREAK_OFF, {}, 0},
      {"wait mask", IOCTL_SERIAL_SET_WAIT_MASK, bytes(ULONG{SERIAL_EV_RXCHAR}), 0},
      {"purge", IOCTL_SERIAL_PURGE, bytes(purge), 0},
      {"modem status", IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG)},
      {"comm status", IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.name);
    Sweep([this](Session& run) { OpenStarted(run); },
          [this, &request](Session& run) {
            std::vector<uint8_t> output(request.outputLength);
            emu::IoResult result = run.file.DeviceControl(request.code, request.input, output);
            StopFaults();
            // The port still serves: an echo goes through after the request.
            return Verdict{result.status, EchoWorks(run.file)};
          });
  }
}

TEST_F(FaultSweep, Close) {
  Sweep([this](Session& run) { OpenStarted(run); },
        [this](Session& run) {
          auto closed = run.file.Close();
          StopFaults();
          emu::WaitForIdle();
          // Closed for good: the port opens again and works.
          auto again = OpenPort(PortName(*run.sensor));
          bool works = again.status == STATUS_SUCCESS && EchoWorks(again.file);
          run.file = std::move(again.file);
          return Verdict{closed.close, works};
        });
}

Verdict StopAndRestartWorks(FaultSweep* test, Session& run);

// A stop whose abort of the interrupt pipe cannot be sent (its URB or IRP
// cannot be allocated) must still end: the drain aborts the pipe again while it
// waits. These runs once hung for ever, so they have a test of their own.
const std::vector<FaultRun> kStopHangs = {{FaultSite::Pool, 1}, {FaultSite::Irp, 1}};

TEST_F(FaultSweep, StopAndRestart) {
  Sweep([this](Session& run) { run.sensor = &NewSensor(); },
        [this](Session& run) { return StopAndRestartWorks(this, run); }, kStopHangs);
}

TEST_F(FaultSweep, AStopWhoseInterruptAbortCannotBeSentStillEnds) {
  for (const auto& run : kStopHangs) {
    Sweep([this](Session& run) { run.sensor = &NewSensor(); },
          [this](Session& run) { return StopAndRestartWorks(this, run); }, {}, run);
  }
}

Verdict StopAndRestartWorks(FaultSweep* test, Session& run) {
  NTSTATUS status = emu::StopAndRestart(run.sensor->Pdo());
  emu::WaitForIdle();
  Verdict verdict{status, false};
  if (NT_SUCCESS(status)) {
    test->StopFaultsForCheck();
    auto open = emu::OpenDevice(test->NameOf(*run.sensor));
    emu::WaitForIdle();
    verdict.effect = open.status == STATUS_SUCCESS && test->Echo(open.file);
  }
  return verdict;
}

TEST_F(FaultSweep, SurpriseRemovalWhileOpen) {
  Sweep([this](Session& run) { OpenStarted(run); },
        [this](Session& run) {
          UnplugSensor(*run.sensor);
          emu::WaitForIdle();
          run.file.Close();
          // Removal has no status to give: it must simply leave nothing behind,
          // which Finish and the pool check see to.
          return Verdict{STATUS_SUCCESS, run.sensor->PortDevice() == nullptr};
        });
}

}  // namespace
