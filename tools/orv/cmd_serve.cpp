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

#include "control_channel.h"
#include "emu/machine/machine.h"
#include "plug_requests.h"
#include "served_sensors.h"
#include "session.h"
#include "wire_log_file.h"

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
    "(modem lines, breaks, line errors, bytes from the device, stalls), `orv plug`\n"
    "plugs one more sensor in, `orv unplug COM<n> [--surprise]` takes one out (its\n"
    "terminal hangs up; plugged again it keeps its COM number and link), and\n"
    "`orv ports` shows what is plugged and served now.\n"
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

// The command line's choices, with the defaults that hold when an option is absent. RunServe
// checks the ranges; Serve relies on them.
struct ServeOptions {
  int sensors = 1;
  emu::machine::SensorModel model = emu::machine::SensorModel::OrvTwoInterface;
  std::string wireLog;
  // In seconds; 0 means no limit, which is why RunServe refuses 0 as a given value.
  double timeLimit = 0;
  bool network = false;
};

// Advisory locks (flock) on lock files that name the holder's process, held
// until this serve ends; the kernel drops them if it dies.
class ServeLock {
 public:
  // Closing a descriptor releases its lock. The lock files stay behind: if they were removed, a
  // waiting process could lock the old file while a third one locks a new file of the same name.
  ~ServeLock() {
    for (int fd : held_) close(fd);
  }
  // False, with a message naming the running serve, when another holds it.
  bool Take(const std::string& path, const std::string& what, std::string* error) {
    // O_TRUNC is absent because the file may belong to a running serve, whose pid is read below.
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and with it the
    // lock, and O_NOFOLLOW refuses a symbolic link in the file's place.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = "cannot lock the " + what + " (" + path + "): " + std::strerror(errno);
      return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting for the other serve to end.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      char holder[32] = {};
      // The last byte of the buffer is kept back, so at most 31 characters are read. An empty file
      // just leaves the process number out of the message.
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
    // Emptied first, because a shorter pid would leave the end of a longer one: "99" written over
    // "12345" would leave "45" on a second line.
    bool noted = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
    (void)noted;
    held_.push_back(fd);
    return true;
  }

 private:
  std::vector<int> held_;
};

// Runs one whole session: locks, boot, driver, sensors, the request loop, then the same things
// taken down in reverse. The order of the local objects matters, as the lock is declared first and
// so is released last, after the state is saved.
int Serve(const std::string& command, const StateLocation& state, const ServeOptions& options) {
  // The signals that end the run are taken by the main loop only; every thread
  // made from here on inherits the block.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // Must precede BootMachine: a thread started with these signals unblocked could receive one, and
  // its default action would end the process without unplugging or saving.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // One serve per machine state and per runtime directory: a second one
  // would take over the first one's links and overwrite its state.
  ServeLock lock;
  std::string error;
  // The lock file lies next to the state file, so that directory has to exist before the lock can
  // be taken.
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
  // Opened before the boot, so a bad file name is reported before any machine exists.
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

  bool ok = true;
  {
    // The block makes sensors go away before the machine it refers to is saved and shut down.
    ServedSensors sensors(*machine, wireLog, options.model, options.network, state.path);
    // Stops at the first sensor that fails. Those already plugged in are still taken out by
    // UnplugAll below.
    for (int index = 1; index <= options.sensors && ok; ++index) {
      PlugRequest plan;
      // Serials are numbered from 1, so the same sensors come back on each run and setup can give
      // them their earlier COM numbers.
      plan.serial = NumberedSerial(index);
      ControlAnswer plugged = sensors.Plug(plan);
      if (!plugged.ok) {
        std::fprintf(stderr, "orv serve: %s\n", plugged.message.c_str());
        ok = false;
      }
    }
    if (ok) {
      // Flushed at once, since output to a pipe or file is held in a buffer and whoever waits for
      // this line would not see it.
      std::printf("serving; stop with Ctrl-C\n");
      std::fflush(stdout);
      // Requests of `orv sensor`, `orv plug`, `orv unplug` and `orv ports`.
      ControlServer control;
      // Not fatal: the ports are served all the same, only the other commands cannot reach them.
      // The control object lives in this block, so its socket is gone before the sensors are
      // unplugged.
      if (std::string reason; !control.Listen(&reason)) {
        std::fprintf(stderr, "orv serve: %s; `orv sensor`, `orv plug` and `orv unplug` cannot reach this serve\n",
                     reason.c_str());
      }
      // Called from control.Serve inside the loop, so requests and Tick run on one thread, never
      // at the same time.
      auto handle = [&](const std::vector<std::string>& words) { return sensors.Handle(words); };
      // The time limit counts from here, after boot and plugging, on a clock that changes to the
      // system time do not move.
      auto started = std::chrono::steady_clock::now();
      while (true) {
        pollfd request{control.Descriptor(), POLLIN, 0};
        // Doubles as the loop's pause: it returns early for a request and otherwise after 50 ms,
        // so Tick, the signals and the time limit are looked at about twenty times a second.
        poll(&request, 1, 50);
        control.Serve(handle);
        sensors.Tick();
        timespec now{0, 0};
        // With a zero timeout this only asks whether a blocked signal is pending: it returns its
        // number, or -1 if there is none.
        int signal = sigtimedwait(&stopSignals, nullptr, &now);
        std::fflush(stdout);
        // A log that can no longer be written ends the session as a failure, but by way of the
        // normal unplugging and saving.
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
    // UnplugAll stands on the left so that it runs even when ok is already false; the other way
    // round, && would skip it after a failure.
    ok = sensors.UnplugAll() && ok;
  }
  if (wireLog.Active()) {
    // Flushed once more, because unplugging can add to the log after the loop's last flush.
    if (!wireLog.Flush()) {
      std::fprintf(stderr, "orv serve: cannot write the wire log %s\n", wireLog.Path().c_str());
      ok = false;
    } else {
      std::printf("wire log written to %s\n", wireLog.Path().c_str());
    }
  }
  // Done while the machine is still up and after the sensors are out. It happens even when ok is
  // false, so what setup installed is kept after a failed session.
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
  // Success needs all three: a session without errors, a saved state and a clean shutdown.
  return ok && saved && report.Clean() ? kExitOk : kExitFailed;
}

}  // namespace

// Turns the command line into ServeOptions and starts nothing until every argument has been
// accepted. A repeated option replaces the earlier value.
int RunServe(Args& args, const StateLocation& state) {
  ServeOptions options;
  while (!args.Done()) {
    std::string item = args.Take();
    // Matches the option alone or followed by "=": "--sensors" and "--sensors=3" fit, "--sensorsX"
    // does not.
    auto is = [&](const char* option) {
      return item == option || item.rfind(std::string(option) + "=", 0) == 0;
    };
    if (is("--sensors")) {
      auto value = args.Value("--sensors", item);
      if (!value) return kExitUsage;
      char* end = nullptr;
      // Text after the digits leaves end short of the terminator, so "3x" is refused; a number too
      // large for long comes back as its limit and fails the range test.
      long number = std::strtol(value->c_str(), &end, 10);
      // The driver makes at most nine port devices.
      if (value->empty() || *end != '\0' || number < 1 || number > 9) {
        return UsageError(args, "--sensors takes a number from 1 to 9, not '" + *value + "'");
      }
      options.sensors = static_cast<int>(number);
    } else if (is("--model")) {
      auto value = args.Value("--model", item);
      if (!value) return kExitUsage;
      auto model = ModelNamed(*value);
      if (!model) return UsageError(args, "--model is two-interface or single-interface, not '" + *value + "'");
      options.model = *model;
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
      // Written as a negated comparison so that "nan", which strtod accepts, is refused too: every
      // comparison with it is false.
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
