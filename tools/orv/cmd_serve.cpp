// orv serve: a live machine on the real clock whose COM ports are Linux
// pseudo-terminals, until SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "control_channel.h"
#include "port_bridge.h"
#include "sensor_actions.h"
#include "port_io.h"
#include "served_ports.h"
#include "session.h"

namespace orv {

const char kServeHelp[] =
    "usage: orv serve [--sensors N] [--model two-interface|single-interface]\n"
    "                 [--network] [--wire-log FILE] [--time-limit SECONDS]\n"
    "\n"
    "Runs the machine on the real clock with N Tivane Orv sensors plugged in (each\n"
    "with a loopback plug: what is sent comes back) and offers each sensor's COM\n"
    "port as a pseudo-terminal, so that Linux serial programs (picocom, minicom,\n"
    "screen, socat, pyserial) talk through the driver to the sensor. The terminal\n"
    "of each port is printed, listed in $XDG_RUNTIME_DIR/orv/ports and linked as\n"
    "$XDG_RUNTIME_DIR/orv/COM<n> (/tmp/orv-<uid>/ without XDG_RUNTIME_DIR); `orv ports`\n"
    "shows them too. A sensor keeps the COM number setup gave it in earlier runs.\n"
    "\n"
    "What a program sets on the terminal reaches the driver as serial control\n"
    "requests: speed, stop bits, RTS/CTS and XON/XOFF flow control, the flow\n"
    "characters, flushes, and speed 0 (hang-up) as DTR off. A Linux\n"
    "pseudo-terminal cannot carry character size, parity or a break: the kernel\n"
    "keeps every terminal of its kind at 8 bits without parity and drops breaks.\n"
    "For those, --network also offers each port by the telnet serial-port control\n"
    "protocol (RFC 2217) on the loopback interface, which carries every setting,\n"
    "break, DTR and RTS (e.g. pyserial's rfc2217:// ports). While a network\n"
    "client is connected, what comes from the port goes to it, not the terminal.\n"
    "\n"
    "While it runs, `orv sensor COM<n> ...` drives a sensor's side of the line\n"
    "(modem lines, breaks, line errors, bytes from the device, stalls).\n"
    "\n"
    "Runs until interrupted (Ctrl-C, SIGTERM), then unplugs the sensors, unloads\n"
    "the driver, checks that nothing leaked and saves the machine's state.\n"
    "\n"
    "  --sensors N         how many sensors to plug in (1 to 9, default 1)\n"
    "  --model M           two-interface (default) or single-interface\n"
    "  --network           also offer each port as rfc2217://127.0.0.1:<port>; any\n"
    "                      program of any user on this machine can connect to it\n"
    "  --wire-log FILE     write what crosses each sensor's USB wire to FILE as the\n"
    "                      session goes\n"
    "  --time-limit SECS   stop by itself after this many seconds\n";

namespace {

struct ServeOptions {
  int sensors = 1;
  emu::machine::SensorModel model = emu::machine::SensorModel::OrvTwoInterface;
  std::string wireLog;
  double timeLimit = 0;
  bool network = false;
};

const char* RequestName(uint8_t request) {
  switch (request) {
    case devices::kSetLineCoding: return "SET_LINE_CODING";
    case devices::kGetLineCoding: return "GET_LINE_CODING";
    case devices::kSetControlLineState: return "SET_CONTROL_LINE_STATE";
    case devices::kSendBreak: return "SEND_BREAK";
    case devices::kGetDescriptor: return "GET_DESCRIPTOR";
    case devices::kSetConfiguration: return "SET_CONFIGURATION";
    default: return nullptr;
  }
}

// One line per event, for people and for scripts: the port, then what crossed.
std::string WireLogLine(const std::string& portName, const emu::usb::WireEvent& event) {
  std::ostringstream out;
  out << portName << ' ';
  char endpoint[8];
  std::snprintf(endpoint, sizeof endpoint, "0x%02X", event.endpoint);
  switch (event.kind) {
    case emu::usb::WireKind::Control: {
      const char* name = RequestName(event.setup.bRequest);
      out << "control ";
      if (name != nullptr) {
        out << name;
      } else {
        out << "request 0x" << std::hex << int(event.setup.bRequest) << std::dec;
      }
      if (event.setup.bRequest == devices::kSetLineCoding && event.data.size() >= 7 &&
          (event.setup.bmRequestType & 0x60) == 0x20) {
        devices::LineCoding coding = devices::LineCoding::FromBytes(event.data);
        out << ' ' << LineCodingText(coding.dteRate, coding.dataBits, coding.parityType, coding.charFormat);
      } else if (event.setup.bRequest == devices::kSetControlLineState &&
                 (event.setup.bmRequestType & 0x60) == 0x20) {
        out << ' ' << ControlLinesText(event.setup.wValue);
      } else if (event.setup.bRequest == devices::kSendBreak && (event.setup.bmRequestType & 0x60) == 0x20) {
        out << ' ' << event.setup.wValue << " ms";
      }
      break;
    }
    case emu::usb::WireKind::Bulk:
      out << ((event.endpoint & 0x80) ? "bulk-in " : "bulk-out ") << event.data.size() << " bytes";
      break;
    case emu::usb::WireKind::Interrupt: out << "interrupt-in " << event.data.size() << " bytes"; break;
    case emu::usb::WireKind::Abort: out << "abort " << endpoint; break;
    case emu::usb::WireKind::Reset: out << "reset " << endpoint; break;
  }
  if (event.stalled) out << " (stalled)";
  out << '\n';
  return out.str();
}

// The wire log of the whole session, written as it goes: the sensors' wire
// logs hand every event over as it happens (on the machine's threads, where
// no file is written), and the main loop writes what has gathered.
class WireLogFile {
 public:
  // Opens (truncates) the file now, so a path that cannot be written is
  // found before serving starts. False with the reason in *error.
  bool Open(const std::string& path, std::string* error) {
    out_ = std::fopen(path.c_str(), "w");
    if (out_ == nullptr) {
      *error = "cannot write the wire log " + path + ": " + std::strerror(errno);
      return false;
    }
    path_ = path;
    return true;
  }
  ~WireLogFile() {
    if (out_ != nullptr) std::fclose(out_);
  }
  bool Active() const { return out_ != nullptr; }
  const std::string& Path() const { return path_; }

  // From now on every event of this sensor's wire reaches the file.
  void Follow(const std::string& portName, emu::machine::Sensor& sensor) {
    Add("# " + portName + " sensor " + sensor.InstanceId() + "\n");
    // What crossed while the sensor was being set up is still in its log.
    sensor.Wire().SetSink([this, portName](const emu::usb::WireEvent& event) { Add(WireLogLine(portName, event)); },
                          true);
  }
  void Unfollow(emu::machine::Sensor& sensor) { sensor.Wire().SetSink({}); }

  // Writes what has gathered; false once a write has failed.
  bool Flush() {
    std::string pending;
    {
      std::lock_guard guard(lock_);
      pending.swap(pending_);
    }
    if (out_ == nullptr) return true;
    if (!pending.empty() && std::fwrite(pending.data(), 1, pending.size(), out_) != pending.size()) failed_ = true;
    if (std::fflush(out_) != 0) failed_ = true;
    return !failed_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard guard(lock_);
    pending_ += line;
  }

  std::FILE* out_ = nullptr;
  std::string path_;
  bool failed_ = false;
  std::mutex lock_;
  std::string pending_;  // under lock_: appended by the sinks, taken by Flush
};

// Advisory locks (flock) on lock files that name the holder's process, held
// until this serve ends; the kernel drops them if it dies.
class ServeLock {
 public:
  ~ServeLock() {
    for (int fd : held_) close(fd);
  }
  // False, with a message naming the running serve, when another holds it.
  bool Take(const std::string& path, const std::string& what, std::string* error) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = "cannot lock the " + what + " (" + path + "): " + std::strerror(errno);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      char holder[32] = {};
      ssize_t got = pread(fd, holder, sizeof holder - 1, 0);
      std::string pid = got > 0 ? std::string(holder, size_t(got)) : std::string();
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      close(fd);
      *error = "another orv serve" + (pid.empty() ? std::string() : " (process " + pid + ")") +
               " is running on the " + what + "; stop it first, or give this one --state FILE and " +
               "XDG_RUNTIME_DIR of its own";
      return false;
    }
    // The note only names the holder for a second serve's message; the lock
    // holds without it.
    std::string pid = std::to_string(getpid()) + "\n";
    bool noted = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
    (void)noted;
    held_.push_back(fd);
    return true;
  }

 private:
  std::vector<int> held_;
};

int Serve(const std::string& command, const StateLocation& state, const ServeOptions& options) {
  // The signals that end the run are taken by the main loop only; every thread
  // made from here on inherits the block.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // One serve per machine state and per runtime directory: a second one
  // would take over the first one's links and overwrite its state.
  ServeLock lock;
  std::string error;
  size_t slash = state.path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakePrivateDirectories(state.path.substr(0, slash))) {
    return kExitFailed;
  }
  if (!lock.Take(state.path + ".lock", "state " + state.path, &error) ||
      (MakePrivateDirectories(RuntimeDirectory()) &&
       !lock.Take(RuntimeDirectory() + "/serve.lock", "runtime directory " + RuntimeDirectory(), &error))) {
    return Failure(command, error);
  }
  WireLogFile wireLog;
  if (!options.wireLog.empty() && !wireLog.Open(options.wireLog, &error)) return Failure(command, error);

  SessionOptions session;
  session.clock = emu::machine::Clock::Real;
  auto machine = BootMachine(command, state, session);
  if (machine == nullptr) return kExitFailed;
  std::printf("booted the machine on the real clock from %s\n", state.path.c_str());
  if (NTSTATUS status = machine->LoadDriver(); !NT_SUCCESS(status)) {
    machine->Shutdown();
    return Failure(command, "the driver did not load (DriverEntry returned a failure)");
  }

  std::vector<std::unique_ptr<PortBridge>> bridges;
  std::vector<emu::machine::Sensor*> sensors;
  bool ok = true;
  for (int index = 1; index <= options.sensors && ok; ++index) {
    emu::machine::SensorSpec plan;
    plan.model = options.model;
    char serial[16];
    std::snprintf(serial, sizeof serial, "ORV%07d", index);
    plan.serial = serial;
    // A session may run for days: the sensor keeps no record of what it was
    // sent, and its wire log only a little (the file gets all of it).
    plan.receivedRecordLimit = 0;
    plan.wireRetention = 64 * 1024;
    emu::machine::Sensor& sensor = machine->Plug(plan);
    sensors.push_back(&sensor);
    std::string portName = sensor.PortName();
    if (wireLog.Active()) wireLog.Follow(portName.empty() ? sensor.InstanceId() : portName, sensor);
    if (!NT_SUCCESS(sensor.StartStatus()) || portName.empty()) {
      std::fprintf(stderr, "orv serve: sensor %s did not start (status 0x%08lX)\n", serial,
                   static_cast<unsigned long>(static_cast<ULONG>(sensor.StartStatus())));
      ok = false;
      break;
    }
    auto bridge = std::make_unique<PortBridge>(portName, plan.serial);
    std::string error;
    if (!bridge->Open(&error)) {
      std::fprintf(stderr, "orv serve: %s\n", error.c_str());
      ok = false;
      break;
    }
    if (options.network && !bridge->OfferOnNetwork(&error)) {
      std::fprintf(stderr, "orv serve: %s\n", error.c_str());
      ok = false;
      break;
    }
    bridges.push_back(std::move(bridge));
  }

  std::vector<ServedPort> served;
  if (ok) {
    for (auto& bridge : bridges) {
      bridge->Start();
      served.push_back({bridge->PortName(), bridge->TerminalPath(), bridge->Serial(), static_cast<int>(getpid()),
                        bridge->NetworkAddress()});
    }
    bool listed = PublishServedPorts(served);
    for (auto& bridge : bridges) {
      std::string also = listed ? ", also " + RuntimeDirectory() + "/" + bridge->PortName() : std::string();
      std::printf("%s (sensor %s) is %s%s\n", bridge->PortName().c_str(), bridge->Serial().c_str(),
                  bridge->TerminalPath().c_str(), also.c_str());
      if (!bridge->NetworkAddress().empty()) {
        std::printf("%s is also %s\n", bridge->PortName().c_str(), bridge->NetworkAddress().c_str());
      }
    }
    std::printf("serving; stop with Ctrl-C\n");
    std::fflush(stdout);

    // The sensors' sides of the lines, driven by `orv sensor`.
    struct Driven {
      emu::machine::Sensor* sensor;
      HeldLines lines;
      std::optional<std::chrono::steady_clock::time_point> ringEnds;
    };
    std::map<std::string, Driven> driven;
    for (size_t i = 0; i < bridges.size(); ++i) driven[bridges[i]->PortName()] = {sensors[i], {}, std::nullopt};
    ControlServer control;
    if (std::string reason; !control.Listen(&reason)) {
      std::fprintf(stderr, "orv serve: %s; `orv sensor` cannot reach this serve\n", reason.c_str());
    }
    auto handle = [&](const std::vector<std::string>& words) -> ControlAnswer {
      if (words[0] != "sensor" || words.size() < 2) {
        return {false, "this serve does not know the request '" + words[0] + "'"};
      }
      auto it = driven.find(words[1]);
      if (it == driven.end()) return {false, words[1] + " is not served here"};
      std::string error;
      auto actions = ParseSensorActions({words.begin() + 2, words.end()}, &error);
      if (!actions) return {false, error};
      bool ringStarted = false;
      std::string done = ApplySensorActions(*it->second.sensor, it->second.lines, *actions, &ringStarted);
      if (ringStarted) it->second.ringEnds = std::chrono::steady_clock::now() + kRingPulse;
      std::printf("%s: the sensor: %s\n", words[1].c_str(), done.c_str());
      return {true, done};
    };

    auto started = std::chrono::steady_clock::now();
    while (true) {
      pollfd request{control.Descriptor(), POLLIN, 0};
      poll(&request, 1, 50);
      control.Serve(handle);
      for (auto& [name, port] : driven) {
        if (port.ringEnds && std::chrono::steady_clock::now() >= *port.ringEnds) {
          EndRing(*port.sensor, port.lines);
          port.ringEnds.reset();
        }
      }
      timespec now{0, 0};
      int signal = sigtimedwait(&stopSignals, nullptr, &now);
      for (auto& bridge : bridges) {
        for (const std::string& message : bridge->TakeMessages()) std::printf("%s\n", message.c_str());
      }
      std::fflush(stdout);
      if (!wireLog.Flush()) {
        std::fprintf(stderr, "orv serve: cannot write the wire log %s: %s\n", wireLog.Path().c_str(),
                     std::strerror(errno));
        ok = false;
        break;
      }
      if (signal > 0) {
        std::printf("stopping (signal %d)\n", signal);
        break;
      }
      if (options.timeLimit > 0 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= options.timeLimit) {
        std::printf("stopping (time limit)\n");
        break;
      }
    }
  }

  WithdrawServedPorts(served);
  for (auto& bridge : bridges) {
    bridge->Stop();
    std::printf("%s: %llu bytes to the port, %llu from it\n", bridge->PortName().c_str(),
                static_cast<unsigned long long>(bridge->BytesToPort()),
                static_cast<unsigned long long>(bridge->BytesFromPort()));
  }
  for (emu::machine::Sensor* sensor : sensors) {
    NTSTATUS status = machine->Unplug(*sensor, emu::machine::Removal::Orderly);
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "orv serve: the orderly removal of %s was refused (0x%08lX)\n",
                   sensor->InstanceId().c_str(), static_cast<unsigned long>(static_cast<ULONG>(status)));
      ok = false;
    }
  }
  if (wireLog.Active()) {
    for (emu::machine::Sensor* sensor : sensors) wireLog.Unfollow(*sensor);
    if (!wireLog.Flush()) {
      std::fprintf(stderr, "orv serve: cannot write the wire log %s\n", wireLog.Path().c_str());
      ok = false;
    } else {
      std::printf("wire log written to %s\n", wireLog.Path().c_str());
    }
  }
  bool saved = SaveState(state);
  emu::machine::ShutdownReport report = machine->Shutdown();
  for (const auto& finding : report.reports) {
    std::fprintf(stderr, "verifier: %s: %s\n", finding.rule.c_str(), finding.detail.c_str());
  }
  if (report.Clean()) {
    std::printf("unplugged, driver unloaded; nothing leaked, no verifier report\n");
  } else {
    std::printf("shutdown NOT clean: %zu verifier report(s), %zu handle(s) left open\n", report.reports.size(),
                report.handlesLeftOpen);
  }
  // The save's own failure was said on stderr; saying "saved" only when it was.
  if (saved) std::printf("state saved to %s\n", state.path.c_str());
  return ok && saved && report.Clean() ? kExitOk : kExitFailed;
}

}  // namespace

int RunServe(Args& args, const StateLocation& state) {
  ServeOptions options;
  while (!args.Done()) {
    std::string item = args.Take();
    auto is = [&](const char* option) {
      return item == option || item.rfind(std::string(option) + "=", 0) == 0;
    };
    if (is("--sensors")) {
      auto value = args.Value("--sensors", item);
      if (!value) return kExitUsage;
      char* end = nullptr;
      long number = std::strtol(value->c_str(), &end, 10);
      // The driver makes at most nine port devices.
      if (value->empty() || *end != '\0' || number < 1 || number > 9) {
        return UsageError(args, "--sensors takes a number from 1 to 9, not '" + *value + "'");
      }
      options.sensors = static_cast<int>(number);
    } else if (is("--model")) {
      auto value = args.Value("--model", item);
      if (!value) return kExitUsage;
      if (*value == "two-interface") {
        options.model = emu::machine::SensorModel::OrvTwoInterface;
      } else if (*value == "single-interface") {
        options.model = emu::machine::SensorModel::OrvSingleInterface;
      } else {
        return UsageError(args, "--model is two-interface or single-interface, not '" + *value + "'");
      }
    } else if (item == "--network") {
      options.network = true;
    } else if (is("--wire-log")) {
      auto value = args.Value("--wire-log", item);
      if (!value) return kExitUsage;
      options.wireLog = *value;
    } else if (is("--time-limit")) {
      auto value = args.Value("--time-limit", item);
      if (!value) return kExitUsage;
      char* end = nullptr;
      double seconds = std::strtod(value->c_str(), &end);
      if (value->empty() || *end != '\0' || !(seconds > 0)) {
        return UsageError(args, "--time-limit takes a number of seconds above 0, not '" + *value + "'");
      }
      options.timeLimit = seconds;
    } else {
      return UsageError(args, "unknown argument '" + item + "'");
    }
  }
  return Serve(args.Command(), state, options);
}

}  // namespace orv
