// Fault sweeps of the driver's load and of a port's publication: every pool
// allocation and every registry call of DriverEntry failed in turn, and every
// registry call, symbolic link, device interface and allocation of a sensor's
// arrival and start. A load either fails with a clear status and leaves no
// pool behind, or succeeds and serves a sensor; a start either fails and
// publishes nothing (no COM link, no SERIALCOMM value, no enabled interface),
// or publishes all three or (when publishing failed) none of them and the port
// works under its own device name. The removal that follows takes all of it
// back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/platform/nt_serial.h"
#include "emu/kernel/device_interfaces.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/registry_store.h"
#include "emu/kernel/scheduler.h"
#include "machine_fixture.h"

namespace {

using emu::FaultSite;

constexpr char16_t kSerialComm[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr uint64_t kMostCalls = 400;

const char* SiteName(FaultSite site) {
  switch (site) {
    case FaultSite::Pool: return "allocation";
    case FaultSite::Registry: return "registry call";
    case FaultSite::SymbolicLink: return "symbolic link";
    case FaultSite::DeviceInterface: return "device interface";
    default: return "?";
  }
}

// What of a port is visible to applications and to setup.
struct Publication {
  size_t comLinks = 0;         // \DosDevices\COM<n> links
  size_t serialCommValues = 0;  // values under DEVICEMAP\SERIALCOMM
  size_t enabledInterfaces = 0;
  bool Nothing() const { return comLinks == 0 && serialCommValues == 0 && enabledInterfaces == 0; }
  bool Whole() const { return comLinks == 1 && serialCommValues == 1 && enabledInterfaces == 1; }
  std::string Text() const {
    return std::to_string(comLinks) + " COM links, " + std::to_string(serialCommValues) +
           " SERIALCOMM values, " + std::to_string(enabledInterfaces) + " enabled interfaces";
  }
};

Publication Published() {
  Publication seen;
  for (const auto& entry : emu::ListObjectNames(u"\\GLOBAL??\\COM")) {
    (void)entry;
    ++seen.comLinks;
  }
  if (seen.comLinks == 0) {
    for (const auto& entry : emu::ListObjectNames(u"\\??\\COM")) {
      (void)entry;
      ++seen.comLinks;
    }
  }
  for (const auto& key : emu::registry::Snapshot(kSerialComm, true)) {
    if (key.path.size() == std::u16string_view(kSerialComm).size()) seen.serialCommValues += key.values.size();
  }
  for (const auto& info : emu::ListDeviceInterfaces()) seen.enabledInterfaces += info.enabled ? 1 : 0;
  return seen;
}

class LoadAndPublicationSweep : public emu_test::MachineTest {
 protected:
  bool LoadAtSetUp() const override { return false; }
  void SetUp() override {
    MachineTest::SetUp();
    emu::SetHangTimeLimit(60LL * 10000000);
  }

  // A plugged, started sensor's port takes an echo through its loopback plug.
  bool Serves(emu_test::PluggedSensor& sensor) {
    PPORT_RECORD port = sensor.Port();
    if (port == nullptr) {
      ADD_FAILURE() << "no port device: AddDevice 0x" << std::hex << sensor.arrival.addDevice << ", start 0x" << sensor.arrival.start;
      return false;
    }
    auto open = OpenPort(std::u16string(port->DeviceName.Buffer, port->DeviceName.Length / sizeof(WCHAR)));
    if (open.status != STATUS_SUCCESS) {
      ADD_FAILURE() << "the open failed with 0x" << std::hex << open.status;
      return false;
    }
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 200;
    open.file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
    const std::vector<uint8_t> out = {'e', 'c', 'h', 'o'};
    bool written = open.file.Write(out).information == out.size();
    std::vector<uint8_t> in(out.size());
    emu::IoResult read = open.file.Read(in);
    open.file.Close();
    return written && read.information == in.size() && in == out;
  }

  emu_test::PluggedSensor& NewSensor() {
    emu_test::SensorOptions options;
    // The same sensor every run: installed once, it keeps its COM number, so
    // hundreds of runs do not use up the machine's numbers.
    options.serial = "ORVP0001";
    options.loopback = true;
    return PlugSensor(options);
  }

  static void Trace(const char* what, FaultSite site, uint64_t nth) {
    if (std::getenv("ORV_SWEEP_TRACE") != nullptr) {
      std::fprintf(stderr, "[ sweep    ] %s: %s %llu fails\n", what, SiteName(site),
                   static_cast<unsigned long long>(nth));
    }
  }
};

TEST_F(LoadAndPublicationSweep, EveryAllocationAndRegistryCallOfTheLoadFailedInTurn) {
  uint64_t survived = 0;
  for (FaultSite site : {FaultSite::Pool, FaultSite::Registry}) {
    for (uint64_t nth = 1; nth <= kMostCalls; ++nth) {
      SCOPED_TRACE(std::string(SiteName(site)) + " " + std::to_string(nth) + " of the load fails");
      Trace("load", site, nth);
      emu::FaultRule rule{.site = site, .nth = nth};
      if (site == FaultSite::Pool) rule.tag = emu_test::kDriverPoolTag;
      emu::SetFaultRule(rule);
      LoadDriver();
      bool injected = emu::FaultsInjected(site) > 0;
      emu::ClearFaults();
      NTSTATUS status = Driver().EntryStatus();
      if (!DriverLoaded()) {
        EXPECT_TRUE(injected) << "the load failed without a fault";
        EXPECT_FALSE(NT_SUCCESS(status)) << "a failed load answered 0x" << std::hex << status;
        EXPECT_EQ(emu::PoolBlocksInUse(emu_test::kDriverPoolTag), 0u) << "a failed load left pool";
      } else {
        // Loaded, with or without its fault: it must serve a sensor.
        auto& sensor = NewSensor();
        EXPECT_EQ(sensor.arrival.start, STATUS_SUCCESS);
        EXPECT_TRUE(Serves(sensor)) << "a load that succeeded does not serve a sensor";
        if (sensor.PortDevice() != nullptr) {
          EXPECT_EQ(RemoveSensor(sensor), STATUS_SUCCESS);
        }
        DropSensor(sensor);
        UnloadDriver();
      }
      EXPECT_TRUE(Published().Nothing()) << Published().Text();
      ASSERT_TRUE(emu::TakeVerifierReports().empty());
      if (!injected) break;
      ++survived;
    }
  }
  std::printf("[ sweep    ] %llu load faults injected and survived\n", static_cast<unsigned long long>(survived));
  EXPECT_GT(survived, 2u);
}

TEST_F(LoadAndPublicationSweep, EveryPublicationStepOfAStartFailedInTurn) {
  LoadDriver();
  ASSERT_TRUE(DriverLoaded());
  uint64_t survived = 0;
  for (FaultSite site : {FaultSite::SymbolicLink, FaultSite::DeviceInterface, FaultSite::Registry, FaultSite::Pool}) {
    for (uint64_t nth = 1; nth <= kMostCalls; ++nth) {
      SCOPED_TRACE(std::string(SiteName(site)) + " " + std::to_string(nth) + " of the arrival fails");
      Trace("arrival", site, nth);
      size_t blocksBefore = emu::PoolBlocksInUse(emu_test::kDriverPoolTag);
      emu::FaultRule rule{.site = site, .nth = nth};
      if (site == FaultSite::Pool) rule.tag = emu_test::kDriverPoolTag;
      emu::SetFaultRule(rule);
      auto& sensor = NewSensor();
      bool injected = emu::FaultsInjected(site) > 0;
      emu::ClearFaults();
      emu::WaitForIdle();
      NTSTATUS status = NT_SUCCESS(sensor.arrival.addDevice) ? sensor.arrival.start : sensor.arrival.addDevice;
      Publication seen = Published();
      if (NT_SUCCESS(status)) {
        // A port whose publication failed still runs, under its own device
        // name only: everything it had published goes again.
        EXPECT_TRUE(seen.Whole() || seen.Nothing()) << "a started port is published in part: " << seen.Text();
        EXPECT_TRUE(Serves(sensor)) << "a start that succeeded does not serve";
      } else {
        EXPECT_TRUE(injected) << "the start failed without a fault";
        EXPECT_TRUE(seen.Nothing()) << "a start that failed with 0x" << std::hex << status
                                    << " left published: " << seen.Text();
      }
      if (sensor.PortDevice() != nullptr) {
        EXPECT_EQ(RemoveSensor(sensor), STATUS_SUCCESS);
      }
      DropSensor(sensor);
      emu::WaitForIdle();
      EXPECT_TRUE(Published().Nothing()) << "after the removal: " << Published().Text();
      EXPECT_EQ(emu::PoolBlocksInUse(emu_test::kDriverPoolTag), blocksBefore) << "pool left after the removal";
      ASSERT_TRUE(emu::TakeVerifierReports().empty());
      if (!injected) break;
      ++survived;
    }
  }
  std::printf("[ sweep    ] %llu arrival faults injected and survived\n",
              static_cast<unsigned long long>(survived));
  EXPECT_GT(survived, 10u);
}

}  // namespace
