// The embedding API as a tool or test drives a machine with it: sensors
// plugged, named and started; stop, restart, sleep and wake; the registry
// from a file; the clock; shutdown with what it found.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "emu/kernel/device_tree.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/power_manager.h"
#include "emu/kernel/reg_file.h"
#include "emu/kernel/registry_store.h"
#include "emu/machine/machine.h"
#include "emu/win32/win32_comm.h"

namespace frontdoor_test {
namespace {

using emu::machine::Machine;
using emu::machine::Removal;
using emu::machine::Sensor;

// Drives a whole emulated machine through its embedding API and checks the result with ordinary
// Win32 calls. Tests that plug a sensor load the driver first, open the port under the name the
// sensor reports and send text through the loopback to show that it works. Between those steps
// they stop, restart, sleep, wake or unplug the sensor. Most end in ExpectClean, which shuts the
// machine down and turns findings into failures, so handles must be closed before it. The clock
// and registry tests need no driver.
HANDLE OpenPort(const Sensor& sensor) {
  std::string path = "\\\\.\\" + sensor.PortName();
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A line through the loopback plug and back.
std::string EchoThrough(HANDLE port, const std::string& text) {
  // The read asks for 256 bytes but ends 50 ms after the last byte of the echo, or after 1000 ms
  // if nothing comes. A silent port therefore gives an empty string, not a hang.
  COMMTIMEOUTS timeouts{50, 0, 1000, 0, 1000};
  // Failures come back as text, so the caller's comparison prints which call failed.
  if (!SetCommTimeouts(port, &timeouts)) return "SetCommTimeouts failed";
  DWORD count = 0;
  if (!WriteFile(port, text.data(), static_cast<DWORD>(text.size()), &count, nullptr)) return "WriteFile failed";
  char buffer[256];
  if (!ReadFile(port, buffer, sizeof buffer, &count, nullptr)) return "ReadFile failed";
  return std::string(buffer, count);
}

// Shuts the machine down, so it has to be the last use of it in a test. Each finding becomes a
// failure of its own, with its rule and detail.
void ExpectClean(Machine& machine) {
  emu::machine::ShutdownReport report = machine.Shutdown();
  for (const auto& finding : report.reports) ADD_FAILURE() << finding.rule << ": " << finding.detail;
  EXPECT_EQ(report.handlesLeftOpen, 0u);
}

TEST(MachineApi, EachPluggedSensorIsInstalledStartedAndNamed) {
  Machine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  Sensor& first = machine.Plug({.serial = "ORV-A"});
  Sensor& second = machine.Plug({.model = emu::machine::SensorModel::OrvSingleInterface, .serial = "ORV-B"});
  for (Sensor* sensor : {&first, &second}) {
    SCOPED_TRACE(sensor->InstanceId());
    EXPECT_EQ(sensor->StartStatus(), STATUS_SUCCESS);
    // rfind with position 0 can match only at the start, so this is a prefix test: "COM3" gives 0,
    // and a name without the prefix gives npos.
    ASSERT_EQ(sensor->PortName().rfind("COM", 0), 0u) << sensor->PortName();
    // Installation ran the co-installer: it gave the device its friendly name.
    auto friendly = emu::registry::ReadValue(emu::registry::Utf16(emu::EnumKeyPath(sensor->InstanceId())),
                                             u"FriendlyName");
    ASSERT_TRUE(friendly.has_value());
    EXPECT_EQ(emu::registry::Utf8(emu::registry::TextOf(friendly->data)), "Tivane Orv biometric sensor");
    HANDLE port = OpenPort(*sensor);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(EchoThrough(port, "through " + sensor->PortName()), "through " + sensor->PortName());
    CloseHandle(port);
  }
  EXPECT_NE(first.PortName(), second.PortName());
  // Each port is reached by its device name too.
  std::vector<emu::ObjectEntry> links = emu::ListObjectNames(u"\\??\\TIV_USB");
  // One link for each sensor. The assertion also guards the use of the first entry below.
  ASSERT_EQ(links.size(), 2u);
  std::u16string byDevice = u"\\\\.\\" + links[0].name.substr(4);
  HANDLE port = CreateFileW(byDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(EchoThrough(port, "by device name"), "by device name");
  CloseHandle(port);
  EXPECT_EQ(machine.Sensors().size(), 2u);
  ExpectClean(machine);
}

// A sensor is named by the port its own device publishes, never by a name
// its key holds that leads to another sensor's port.
TEST(MachineApi, ASensorIsNeverNamedByAnotherSensorsPort) {
  Machine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  Sensor& first = machine.Plug({.serial = "ORV-A"});
  Sensor& second = machine.Plug({.serial = "ORV-B"});
  // Kept as a copy from before the registry is changed, so the later check compares against the
  // name the second sensor had at first.
  const std::string secondName = second.PortName();
  ASSERT_FALSE(secondName.empty());
  ASSERT_NE(first.PortName(), secondName);
  // The first sensor's key names the second one's port, as it does when a
  // number was handed out twice.
  emu::registry::WriteValue(emu::registry::Utf16(emu::HardwareKeyPath(first.InstanceId())), u"PortName",
                            REG_SZ, emu::registry::SzData(emu::registry::Utf16(secondName)));
  // The conflicting name yields an empty string, not the other sensor's port, so a caller cannot
  // open the wrong device by it.
  EXPECT_EQ(first.PortName(), "");
  EXPECT_EQ(second.PortName(), secondName);
  ExpectClean(machine);
}

// A restart whose start fails is followed by the removal: the sensor has no
// port any more, and nothing claims to start it again.
TEST(MachineApi, ASensorWhoseStartFailedHasNoPortLeft) {
  Machine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  Sensor& sensor = machine.Plug();
  ASSERT_EQ(sensor.StartStatus(), STATUS_SUCCESS);
  // Set only after the first start succeeded, so it is the start within Restart that meets the
  // stalled descriptor request.
  sensor.Device().SetRequestBehaviour(devices::kGetDescriptor, {emu::usb::Answer::Stall, 0});
  EXPECT_FALSE(NT_SUCCESS(machine.Restart(sensor)));
  EXPECT_EQ(sensor.PortName(), "");
  EXPECT_EQ(machine.Start(sensor), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(machine.Unplug(sensor), STATUS_NO_SUCH_DEVICE);
  ExpectClean(machine);
}

TEST(MachineApi, AnOpenPortRefusesStopSleepAndOrderlyRemovalAndWorksAfterEach) {
  Machine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  Sensor& sensor = machine.Plug();
  std::string name = sensor.PortName();
  HANDLE port = OpenPort(sensor);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // Stop, sleep and orderly removal are each refused while the handle is open. The echo that
  // follows on the same handle shows that no refusal left the port half stopped.
  EXPECT_FALSE(NT_SUCCESS(machine.Stop(sensor)));
  EXPECT_FALSE(NT_SUCCESS(machine.SleepSystem()));
  EXPECT_FALSE(NT_SUCCESS(machine.Unplug(sensor, Removal::Orderly)));
  EXPECT_EQ(EchoThrough(port, "still here"), "still here");
  CloseHandle(port);

  // Closed, the port stops and restarts with its name, and sleeps and wakes.
  EXPECT_EQ(machine.Restart(sensor), STATUS_SUCCESS);
  EXPECT_EQ(sensor.PortName(), name);
  EXPECT_EQ(machine.SleepSystem(), STATUS_SUCCESS);
  EXPECT_EQ(machine.WakeSystem(), STATUS_SUCCESS);
  port = OpenPort(sensor);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(EchoThrough(port, "after waking"), "after waking");
  CloseHandle(port);

  EXPECT_EQ(machine.Unplug(sensor, Removal::Orderly), STATUS_SUCCESS);
  EXPECT_FALSE(sensor.Present());
  EXPECT_TRUE(sensor.PortName().empty());
  // The port name is empty by now, so the path is only the device prefix with nothing after it,
  // and the open must fail.
  EXPECT_EQ(OpenPort(sensor), INVALID_HANDLE_VALUE);
  ExpectClean(machine);
}

TEST(MachineApi, TheVirtualClockMovesOnlyAsFarAsItIsAdvanced) {
  Machine machine;
  auto start = machine.Now();
  DWORD ticks = GetTickCount();
  // Now and GetTickCount read the same virtual clock, so both move by exactly 1500 ms and no real
  // time has to pass.
  machine.AdvanceClock(std::chrono::milliseconds(1500));
  EXPECT_EQ(machine.Now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(GetTickCount() - ticks, 1500u);
  ExpectClean(machine);
}

TEST(MachineApi, TheRegistryComesFromARegFileAndABadFileIsRefused) {
  // Several builds may run this suite at once: the file is this process's own.
  std::string path = ::testing::TempDir() + "frontdoor_machine." + std::to_string(getpid()) + ".reg";
  {
    // Each machine lives in its own block. The first is destroyed before the second starts, so the
    // value read later must have come from the file.
    Machine machine;
    ASSERT_EQ(emu::registry::WriteValue(u"\\Registry\\Machine\\Software\\Tivane\\Orv", u"Mode",
                                        emu::reg_type::kSz, emu::registry::SzData(u"loopback")),
              emu::RegStatus::Ok);
    // The returned optional holds a value only when saving failed, so an empty one is success.
    ASSERT_FALSE(emu::SaveRegistryFile(path).has_value());
    ExpectClean(machine);
  }
  {
    Machine machine({.registryFile = path});
    auto value = emu::registry::ReadValue(u"\\Registry\\Machine\\Software\\Tivane\\Orv", u"Mode");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(emu::registry::TextOf(value->data), u"loopback");
    ExpectClean(machine);
  }
  {
    // The block closes the stream, which flushes the text to disk before the constructor below
    // reads the file.
    std::ofstream broken(path, std::ios::binary | std::ios::trunc);
    broken << "this is not a registry file\n";
  }
  EXPECT_THROW(Machine({.registryFile = path}), std::runtime_error);
  std::remove(path.c_str());
}

TEST(MachineApi, ShutdownClosesWhatTheApplicationLeftOpenAndSaysSo) {
  Machine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  Sensor& sensor = machine.Plug();
  // Neither this handle nor the event's is kept, so only Shutdown can close them. Together they
  // make the two it reports.
  ASSERT_NE(OpenPort(sensor), INVALID_HANDLE_VALUE);
  ASSERT_NE(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
  emu::machine::ShutdownReport report = machine.Shutdown();
  EXPECT_EQ(report.handlesLeftOpen, 2u);
  for (const auto& finding : report.reports) ADD_FAILURE() << finding.rule << ": " << finding.detail;
  // Handles left open are enough to make the report unclean, even with no findings listed.
  EXPECT_FALSE(report.Clean());
  EXPECT_FALSE(machine.Running());
  EXPECT_TRUE(machine.Shutdown().Clean()) << "a second shutdown has nothing to do";
}

TEST(MachineApi, ASensorAllowedToWakeTheSystemWakesItsPortBackUp) {
  Machine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  Sensor& sensor = machine.Plug();
  // A REG_DWORD is stored low byte first, so these four bytes are the value 1. It is written
  // before the sleep, when the wait-wake has to be armed.
  std::vector<uint8_t> on = {1, 0, 0, 0};
  ASSERT_EQ(emu::registry::WriteValue(emu::registry::Utf16(emu::HardwareKeyPath(sensor.InstanceId())),
                                      u"WakeOnRing", emu::reg_type::kDword, on),
            emu::RegStatus::Ok);
  ASSERT_EQ(machine.SleepSystem(), STATUS_SUCCESS);
  // Drops what was logged up to the sleep, so that a wait-wake found below was ended by the signal
  // and not by something earlier.
  emu::TakePowerRequestLog();
  sensor.SignalRemoteWake();
  // Lets the work set off by the signal finish before the log is read.
  machine.WaitForIdle();
  bool wokeItself = false;
  for (const auto& request : emu::PowerRequestLog()) {
    if (request.minorFunction == IRP_MN_WAIT_WAKE) {
      EXPECT_EQ(request.status, STATUS_SUCCESS);
      wokeItself = true;
    }
  }
  EXPECT_TRUE(wokeItself) << "the armed wait-wake ended with the sensor's signal";
  // The sensor's signal only completes the wait-wake request. The test still wakes the system
  // itself before opening the port.
  ASSERT_EQ(machine.WakeSystem(), STATUS_SUCCESS);
  HANDLE port = OpenPort(sensor);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(EchoThrough(port, "awake"), "awake");
  CloseHandle(port);
  ExpectClean(machine);
}

}  // namespace
}  // namespace frontdoor_test
