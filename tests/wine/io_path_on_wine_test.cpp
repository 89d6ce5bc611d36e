// UsbTivOrv.sys of both targets on Wine's Plug and Play manager, on a sensor
// that a test bus driver of ours presents (windows/tests/wine_bus.c, the
// two-interface model in loopback): Wine matches the sensor to UsbTivOrv by a
// setup information file, loads the driver, adds its device and starts it,
// and a Windows program opens the port and moves bytes out and back. What
// the driver asked of the bus must be what it asks of our emulated sensor for
// the same steps. Where Wine lacks a kernel service the path needs, the run
// goes as far as Wine allows and the missing service, named in Wine's own
// log, is recorded; a run that stops without one of them named fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/kernel/registry_store.h"
#include "emu/machine/machine.h"
#include "emu/win32/win32_comm.h"
#include "wine_session.h"

namespace wine_test {
namespace {

const char kSensorEnumKey[] = "HKLM\\System\\CurrentControlSet\\Enum\\USB\\VID_7E1A&PID_0C01";
const char kSerialComm[] = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char kComPortInterfaces[] =
    "HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses\\{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
const char kBusParameters[] = "HKLM\\System\\CurrentControlSet\\Services\\OrvWineBus\\Parameters";
const char kArbiterKey[] = "HKLM\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
const char16_t kArbiterKernelPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
// COM1-COM5, COM14 and COM25 taken: Wine's own serial ports have COM1 and on
// without a claim in the database.
const std::vector<uint8_t> kSystemComDb = {0x1F, 0x20, 0x00, 0x01};
const char kText[] = "hello";

// Wine's account of a kernel service it does not provide, as its log words it.
const char* const kMissingServices[] = {"fixme:ntoskrnl:KeInsertQueueDpc stub",
                                        "Unimplemented function ntoskrnl.exe.",
                                        "Unimplemented function hal.dll."};

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    out += digits;
  }
  return out;
}

// A number as the bus driver writes it: hexadecimal, upper case, no leading zeros.
std::string Number(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// ---- what crossed the wire, in the bus driver's words ---------------------

// One emulated wire event as the bus driver logs the same request.
std::string AsBusEntry(const emu::usb::WireEvent& event) {
  switch (event.kind) {
    case emu::usb::WireKind::Control:
      if (event.setup.bmRequestType == 0x80 && event.setup.bRequest == 0x06) {
        return "GET_DESCRIPTOR " + Number(event.setup.wValue >> 8) + " " + Number(event.setup.wLength);
      }
      if (event.setup.bmRequestType == 0x00 && event.setup.bRequest == 0x09) {
        return "SELECT_CONFIGURATION " + Number(event.setup.wValue);
      }
      return "CLASS " + Number(event.setup.bRequest) + " " + Number(event.setup.wValue);
    case emu::usb::WireKind::Bulk:
      return std::string(event.endpoint & 0x80 ? "BULK_IN " : "BULK_OUT ") + Number(unsigned(event.data.size()));
    case emu::usb::WireKind::Interrupt:
      return "INTERRUPT_IN " + Number(unsigned(event.data.size()));
    case emu::usb::WireKind::Abort:
      return "ABORT_PIPE " + Number(event.endpoint);
    case emu::usb::WireKind::Reset:
      return "RESET_PIPE " + Number(event.endpoint);
  }
  return "?";
}

struct EmulatedRun {
  std::vector<std::string> start, open, transfer;  // the wire, step by step
  std::string echo;
};

// Ours: the same sensor started, the same open, timeouts, write and read.
EmulatedRun EmulatedSession() {
  EmulatedRun run;
  emu::machine::Machine machine;
  emu::registry::WriteValue(kArbiterKernelPath, u"ComDB", emu::reg_type::kBinary, kSystemComDb);
  EXPECT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  emu::machine::Sensor& sensor = machine.Plug();
  auto take = [&sensor](std::vector<std::string>* into) {
    for (const emu::usb::WireEvent& event : sensor.Wire().Events()) into->push_back(AsBusEntry(event));
    sensor.Wire().Clear();
  };
  take(&run.start);
  std::string path = "\\\\.\\" + sensor.PortName();
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS timeouts{0, 0, 500, 0, 0};
  EXPECT_TRUE(SetCommTimeouts(port, &timeouts));
  take(&run.open);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;
  if (!WriteFile(port, kText, sizeof kText - 1, &count, &overlapped)) {
    EXPECT_TRUE(GetOverlappedResult(port, &overlapped, &count, TRUE));
  }
  EXPECT_EQ(count, sizeof kText - 1);
  char echo[16] = {};
  ResetEvent(overlapped.hEvent);
  if (!ReadFile(port, echo, sizeof kText - 1, &count, &overlapped)) {
    EXPECT_TRUE(GetOverlappedResult(port, &overlapped, &count, TRUE));
  }
  run.echo.assign(echo, count);
  take(&run.transfer);
  CloseHandle(overlapped.hEvent);
  CloseHandle(port);
  EXPECT_TRUE(machine.Shutdown().Clean());
  return run;
}

// The bus driver's log: "PNP ..." entries are Plug and Play requests and
// "POSTED ..." entries IN transfers handed to the sensor, neither of them on
// the wire yet; the rest is what the emulated wire log records.
struct BusLog {
  std::vector<std::string> all, wire;
};

BusLog ReadBusLog() {
  BusLog log;
  std::string value = QueryKey(kBusParameters)["Requests"];
  const std::string type = "REG_MULTI_SZ ";
  if (value.rfind(type, 0) != 0) return log;
  value.erase(0, type.size());
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find("\\0", at);
    std::string entry = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!entry.empty()) {
      log.all.push_back(entry);
      if (entry.rfind("PNP ", 0) != 0 && entry.rfind("POSTED ", 0) != 0) log.wire.push_back(entry);
    }
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return log;
}

bool Contains(const std::vector<std::string>& entries, const std::string& entry) {
  for (const std::string& e : entries) {
    if (e == entry) return true;
  }
  return false;
}

std::string Show(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) out += "  " + e + "\n";
  return out.empty() ? "  (nothing)\n" : out;
}

std::map<std::string, std::string> Lines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The prefix's log from a byte offset on.
std::string LogSince(std::streamoff offset) {
  std::ifstream log(PrefixDir() + "/wine.log", std::ios::binary);
  log.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

std::streamoff LogSize() {
  std::ifstream log(PrefixDir() + "/wine.log", std::ios::binary | std::ios::ate);
  return log.tellg();
}

// The line of the log that names a missing service, or "".
std::string MissingService(const std::string& log) {
  for (const char* words : kMissingServices) {
    size_t at = log.find(words);
    if (at != std::string::npos) {
      size_t begin = log.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      return log.substr(begin, log.find('\n', at) - begin);
    }
  }
  return "";
}

class IoPathOnWine : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << UnavailableReason();
    // From a prefix without the bus, the sensor or their services, and with
    // fresh driver hosts, whose one-time messages then come again. A driver
    // host that ends at an unimplemented routine ends without a crash dialog.
    RemoveAll();
    RunWindows(Side::Bits64, {"reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
                              "REG_DWORD", "/d", "0", "/f"});
    logStart_ = LogSize();
  }
  void TearDown() override {
    if (Available()) RemoveAll();
  }

  // The bus's root devices and the sensor's device go first, so that the
  // boot does not start them again; the driver hosts end with the restart,
  // after which the services can be deleted.
  void RemoveAll() {
    RunHost("mkdir -p " + DriveC() + "/orvio/x86_64 && cp " + ImageDir("x86_64") + "/wine-test/OrvWineHarness.exe " +
            DriveC() + "/orvio/x86_64/");
    RunWindows(Side::Bits64, {harness64_, "unbus"});
    RunWindows(Side::Bits64, {"reg", "delete", kSensorEnumKey, "/f"});
    CommandResult restarted = RestartPrefix();
    EXPECT_EQ(restarted.status, 0) << restarted.output;
    RunWindows(Side::Bits64, {"sc", "delete", "UsbTivOrv"});
    RunWindows(Side::Bits64, {"sc", "delete", "OrvWineBus"});
    RunHost("rm -f " + DriveC() + "/windows/inf/OrvWineSensor.inf");
  }

  std::string harness64_ = "C:\\orvio\\x86_64\\OrvWineHarness.exe";
  std::streamoff logStart_ = 0;  // the prefix's log as this test found it
};

TEST_P(IoPathOnWine, SensorOnWinesPlugAndPlayStartsThePortAndItsBytesGoOutAndBack) {
  const std::string target = GetParam();
  const Side side = SideOf(target);
  EmulatedRun emulated = EmulatedSession();
  ASSERT_EQ(emulated.echo, kText);

  // The images in the drivers folder of their side; the sensor's file where
  // Wine's Plug and Play manager looks for a driver; the bus's file and the
  // harness in a folder of their own.
  const std::string images = ImageDir(target);
  const std::string folder = "C:\\orvio\\" + target;
  ASSERT_EQ(RunHost("mkdir -p " + DriveC() + "/orvio/" + target + " && cp " + images + "/wine-test/OrvWineBus.inf " +
                    images + "/wine-test/OrvWineHarness.exe " + DriveC() + "/orvio/" + target + " && cp " +
                    images + "/UsbTivOrv.sys " + images + "/wine-test/OrvWineBus.sys " + SystemDir(side) +
                    "/drivers/ && cp " + images + "/wine-test/OrvWineSensor.inf " + DriveC() + "/windows/inf/")
                .status,
            0);
  ASSERT_EQ(RunWindows(Side::Bits64, {"reg", "add", kArbiterKey, "/v", "ComDB", "/t", "REG_BINARY", "/d",
                                      Hex(kSystemComDb), "/f"}).status, 0);

  // The root device, installed from the bus's file by a program of the
  // target's side; the installation starts it, which loads the bus driver.
  CommandResult bus = RunWindows(side, {folder + "\\OrvWineHarness.exe", "bus", folder + "\\OrvWineBus.inf"});
  ASSERT_EQ(bus.status, 0) << bus.output;
  ASSERT_EQ(Lines(bus.output)["bus.service"], "OrvWineBus") << bus.output;

  // The sensor's installation and the port's start happen in the driver host
  // after the service has started: the port is there once its SERIALCOMM
  // value is.
  std::string portName;
  for (int attempt = 0; attempt < 40 && portName.empty(); attempt++) {
    for (const auto& [name, value] : QueryKey(kSerialComm)) {
      if (name.rfind("\\Device\\TIV_USB", 0) == 0 && value.rfind("REG_SZ COM", 0) == 0) portName = value.substr(7);
    }
    if (portName.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  BusLog started = ReadBusLog();
  ASSERT_FALSE(portName.empty()) << "the port was not published; the bus saw:\n" << Show(started.all);

  // Plug and Play: the bus's child reported, the sensor matched to UsbTivOrv
  // and started; the start's requests are the emulated machine's, and the
  // notification read is posted on the interrupt pipe.
  EXPECT_TRUE(Contains(started.all, "PNP BUS_RELATIONS 1")) << Show(started.all);
  EXPECT_TRUE(Contains(started.all, "PNP START_DEVICE")) << Show(started.all);
  EXPECT_EQ(QueryKey(kSensorEnumKey + std::string("\\ORVWINE1"))["Service"], "REG_SZ UsbTivOrv");
  EXPECT_EQ(started.wire, emulated.start) << "Wine:\n" << Show(started.wire) << "emulated:\n" << Show(emulated.start);
  EXPECT_TRUE(Contains(started.all, "POSTED INTERRUPT_IN A")) << Show(started.all);
  // The port's device interface is registered for the sensor's device.
  CommandResult interfaces = RunWindows(Side::Bits64, {"reg", "query", kComPortInterfaces});
  EXPECT_NE(interfaces.output.find("usb#vid_7e1a&pid_0c01#orvwine1"), std::string::npos) << interfaces.output;

  // Bytes out and back through \\.\COM<n>; the program ends with the port
  // open.
  CommandResult io = RunWindows(side, {folder + "\\OrvWineHarness.exe", "io", "\\\\.\\" + portName, kText});
  std::map<std::string, std::string> steps = Lines(io.output);
  ASSERT_EQ(steps["open"], "ok") << io.output;
  // The close that follows is left out: what it sends depends on where the
  // transmit thread is when it comes, on ours as on Windows.
  std::vector<std::string> full;
  for (const auto* step : {&emulated.start, &emulated.open, &emulated.transfer}) {
    full.insert(full.end(), step->begin(), step->end());
  }
  BusLog after = ReadBusLog();

  // What reached the bus is the emulated machine's, as far as it went, and
  // at least the start and the open.
  ASSERT_GE(after.wire.size(), emulated.start.size() + emulated.open.size()) << Show(after.all);
  std::vector<std::string> reached(after.wire.begin(), after.wire.begin() + std::min(full.size(), after.wire.size()));
  EXPECT_EQ(reached, std::vector<std::string>(full.begin(), full.begin() + reached.size()))
      << "Wine:\n" << Show(after.wire) << "emulated:\n" << Show(full);
  // Bytes that came back came back whole; and once the sensor has sent them
  // back, a read takes them from the port at once, a write still inside or
  // not (its completion is not the read's).
  if (steps["read"] == "ok 5") {
    EXPECT_EQ(steps["echo"], kText) << io.output;
  }
  if (steps["write"] == "ok 5" || steps["write"] == "pending") {
    EXPECT_TRUE(Contains(after.wire, "BULK_IN 5")) << Show(after.all);
    EXPECT_EQ(steps["read"], "ok 5") << io.output;
  }

  if (steps["write"] != "ok 5" || steps["read"] != "ok 5" || reached != full) {
    // As far as Wine goes: the rest waits on a kernel service Wine lacks,
    // which its log names.
    std::string missing = MissingService(LogSince(logStart_));
    ASSERT_FALSE(missing.empty()) << "the I/O stopped without Wine naming a missing service:\n"
                                  << io.output << "the bus saw:\n" << Show(after.all);
    RecordProperty("wine_missing_service", missing);
    std::printf("Wine (%s) stops here: %s\n  write: %s, read: %s, echo: %s\n  the bus saw:\n%s", target.c_str(),
                missing.c_str(), steps["write"].c_str(), steps["read"].c_str(), steps["echo"].c_str(),
                Show(after.wire).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, IoPathOnWine, testing::Values("i686", "x86_64"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace wine_test
