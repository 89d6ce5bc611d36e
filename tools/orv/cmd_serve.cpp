// orv serve: a live machine on the real clock whose COM ports are Linux
// pseudo-terminals, until SIGINT or SIGTERM.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "emu/machine/machine.h"
#include "port_bridge.h"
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
    "Runs until interrupted (Ctrl-C, SIGTERM), then unplugs the sensors, unloads\n"
    "the driver, checks that nothing leaked and saves the machine's state.\n"
    "\n"
    "  --sensors N         how many sensors to plug in (1 to 9, default 1)\n"
    "  --model M           two-interface (default) or single-interface\n"
    "  --network           also offer each port as rfc2217://127.0.0.1:<port>; any\n"
    "                      program of any user on this machine can connect to it\n"
    "  --wire-log FILE     at the end, write what crossed each sensor's USB wire\n"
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
void WriteWireLog(std::ofstream& out, const std::string& portName, emu::machine::Sensor& sensor) {
  out << "# " << portName << " sensor " << sensor.InstanceId() << "\n";
  for (const emu::usb::WireEvent& event : sensor.Wire().Events()) {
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
  }
}

int Serve(const std::string& command, const StateLocation& state, const ServeOptions& options) {
  // The signals that end the run are taken by the main loop only; every thread
  // made from here on inherits the block.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
    emu::machine::Sensor& sensor = machine->Plug(plan);
    sensors.push_back(&sensor);
    std::string portName = sensor.PortName();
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

    auto started = std::chrono::steady_clock::now();
    while (true) {
      timespec tick{0, 100 * 1000 * 1000};
      int signal = sigtimedwait(&stopSignals, nullptr, &tick);
      for (auto& bridge : bridges) {
        for (const std::string& message : bridge->TakeMessages()) std::printf("%s\n", message.c_str());
      }
      std::fflush(stdout);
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
  if (!options.wireLog.empty()) {
    std::ofstream out(options.wireLog, std::ios::trunc);
    for (size_t i = 0; i < sensors.size(); ++i) {
      WriteWireLog(out, i < bridges.size() ? bridges[i]->PortName() : sensors[i]->InstanceId(), *sensors[i]);
    }
    if (!out) {
      std::fprintf(stderr, "orv serve: cannot write the wire log %s\n", options.wireLog.c_str());
      ok = false;
    } else {
      std::printf("wire log written to %s\n", options.wireLog.c_str());
    }
  }
  bool saved = SaveState(state);
  emu::machine::ShutdownReport report = machine->Shutdown();
  for (const auto& finding : report.reports) {
    std::fprintf(stderr, "verifier: %s: %s\n", finding.rule.c_str(), finding.detail.c_str());
  }
  if (report.Clean()) {
    std::printf("unplugged, driver unloaded; nothing leaked, no verifier report; state saved to %s\n",
                state.path.c_str());
  } else {
    std::printf("shutdown NOT clean: %zu verifier report(s), %zu handle(s) left open\n", report.reports.size(),
                report.handlesLeftOpen);
  }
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
