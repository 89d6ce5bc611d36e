// orv demo: the whole road once, on a new machine in virtual time. Every step
// prints one line; the report at the end says what worked.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "json_text.h"
#include "port_io.h"
#include "session.h"

namespace orv {

// Drives an emulated machine through a sensor's life on a serial port by way of the Win32 calls,
// and turns the outcome into a text or JSON report and an exit status. RunDemo parses the
// arguments and hands them to a Demo, whose Run calls the steps in a fixed order, since each needs
// what an earlier one left behind: machine, sensor, port name, open handle. Steps speak through
// Step or Fail, which both end in Say; Fail also fills the failure list that decides the result.
// Figures wait in members until Report reads them at the end.
const char kDemoHelp[] =
    "usage: orv demo [--mib N] [--keep] [--json]\n"
    "\n"
    "Sets up a new machine and shows the driver at work, one line per step: loads\n"
    "UsbTivOrv, plugs a Tivane Orv sensor with a loopback plug (setup installs it\n"
    "and the co-installer gives it its COM number), opens COM<n> with the Win32\n"
    "API, sets it to 115200 8N1 with RTS/CTS handshake, moves data out and back\n"
    "through the sensor, shows the port's statistics, modem lines and events,\n"
    "pulls the sensor out while requests are running, shuts the machine down with\n"
    "its leak checks and ends with a short report. Runs in virtual time, so the\n"
    "machine's timeouts cost no waiting. The machine it leaves is saved into the\n"
    "state file, for `orv ports`, `orv props` and `orv registry`.\n"
    "\n"
    "  --mib N   how many MiB to move through the port (default 4, at most 256)\n"
    "  --keep    start from the machine in the state file instead of a new one\n"
    "  --json    print only the report, as one JSON object: \"ok\", \"port\", \"steps\"\n"
    "            (each step's line), \"data\", \"statistics\", \"modemLines\",\n"
    "            \"events\", \"lineErrors\", \"surpriseRemoval\", \"shutdown\",\n"
    "            \"stateFile\", \"failures\"\n"
    "\n"
    "Exit status 0 when every step did what it should.\n";

namespace {

using emu::machine::Machine;
using emu::machine::Sensor;

// MoveData counts in whole chunks and never sends a shorter last one. That works because the size
// is a whole number of MiB, each exactly 64 chunks; a new value has to divide 1 MiB as well.
constexpr DWORD kChunk = 16 * 1024;

// One run of the demo. Flags such as moved_ and haveStats_ start false and turn true only once
// their step has its result, so the report can tell a step that was not reached from one that
// measured zero.
class Demo {
 public:
  // The shift turns MiB into bytes: 4 becomes 4194304.
  Demo(const StateLocation& state, bool keep, size_t mib, bool json)
      : state_(state), keep_(keep), bytes_(mib << 20), json_(json) {}

  // The && chain stops at the first step that fails, but saving, shutdown and the report still
  // follow. ShowStatistics and ShowLinesAndEvents return nothing and do not stop the run; their
  // failures count through failures_, which is why it is tested as well as ok.
  int Run() {
    bool ok = Boot() && LoadDriver() && PlugSensor() && OpenPort() && SetUpPort() && MoveData();
    if (ok) {
      ShowStatistics();
      ShowLinesAndEvents();
      ok = SurpriseRemovalUnderLoad() && ok;
    }
    // Still open here only when a step failed before the removal closed it. It has to go before
    // ShutDown, which counts handles left open. The invalid value marks it as closed, so no path
    // closes it twice.
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
    // Saved while the machine is still up, and also after a failed step, as long as there was a
    // boot.
    bool saved = machine_ != nullptr && SaveMachineState();
    bool clean = ShutDown();
    ok = ok && failures_.empty();
    Report(ok && saved && clean);
    return ok && saved && clean ? kExitOk : kExitFailed;
  }

 private:
  // The attribute lets the compiler check the arguments against the format; the numbers are 2 and
  // 3 because the hidden this pointer is argument 1. Text beyond 1023 characters is cut off.
  void Step(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list list;
    va_start(list, format);
    char text[1024];
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    Say(text);
  }
  // Returns false in every case, so a step can write "return Fail(...)" and end the chain in Run.
  bool Fail(const std::string& what) {
    Say("FAILED: " + what);
    failures_.push_back(what);
    return false;
  }
  // A step's line: printed at once, or kept for the JSON report.
  void Say(const std::string& text) {
    // Failures take a number too, so the printed numbers match the order of the entries in steps_.
    ++step_;
    steps_.push_back(text);
    if (json_) return;
    std::printf("[%2d] %s\n", step_, text.c_str());
    std::fflush(stdout);
  }

  // The only step that sets machine_; when it fails the pointer stays null, and Run and ShutDown
  // both test for that.
  bool Boot() {
    SessionOptions options;
    options.fresh = !keep_;
    // Looked up before the boot and used only for the wording of the step's line.
    bool replacing = !keep_ && FileExists(state_.path);
    machine_ = BootMachine("demo", state_, options);
    if (machine_ == nullptr) return Fail("the machine did not boot from " + state_.path);
    Step("booted %s machine (virtual clock, 1 ms timer resolution)%s", keep_ ? "the saved" : "a new",
         replacing ? "; at the end it replaces the one saved before (--keep starts from that one)" : "");
    return true;
  }

  bool LoadDriver() {
    NTSTATUS status = machine_->LoadDriver();
    if (!NT_SUCCESS(status)) return Fail("DriverEntry of UsbTivOrv returned " + Hex(status));
    Step("loaded the driver UsbTivOrv: DriverEntry returned STATUS_SUCCESS");
    return true;
  }

  // Succeeds only when the sensor both started and published a port name; the later steps build
  // the device path and their messages from that name.
  bool PlugSensor() {
    emu::machine::SensorSpec plan;
    bool known = false;
    // Asked before Plug, because afterwards the sensor is expected in this list whether or not it
    // was there before. The match is by serial number, as there is no instance to compare with
    // yet.
    for (const InstalledSensor& installed : InstalledSensors()) known |= installed.serial == plan.serial;
    sensor_ = &machine_->Plug(plan);
    if (!NT_SUCCESS(sensor_->StartStatus())) {
      return Fail("the sensor " + plan.serial + " did not start: " + Hex(sensor_->StartStatus()));
    }
    portName_ = sensor_->PortName();
    if (portName_.empty()) return Fail("the sensor started but published no COM port");
    std::string friendly;
    // Matched by instance this time, now that the sensor has one. Without a match the friendly
    // name stays empty and the step still succeeds.
    for (const InstalledSensor& installed : InstalledSensors()) {
      if (installed.instanceId == sensor_->InstanceId()) friendly = installed.friendlyName;
    }
    Step("plugged sensor %s (loopback plug): %s %s \"%s\", started", plan.serial.c_str(),
         known ? "installed before, still" : "set up with the co-installer as", portName_.c_str(), friendly.c_str());
    return true;
  }

  bool OpenPort() {
    std::string path = "\\\\.\\" + portName_;
    port_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (port_ == INVALID_HANDLE_VALUE) return Fail("CreateFile " + path + ": " + ErrorName(GetLastError()));
    Step("opened %s with CreateFile (exclusive, overlapped)", path.c_str());
    return true;
  }

  // Starts from the port's current DCB, so that settings not named below keep their values.
  bool SetUpPort() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_, &dcb)) return Fail("GetCommState: " + ErrorName(GetLastError()));
    if (!BuildCommDCBA("baud=115200 parity=n data=8 stop=1 dtr=on", &dcb)) {
      return Fail("BuildCommDCB: " + ErrorName(GetLastError()));
    }
    // Set after BuildCommDCBA, whose string says nothing about handshaking and which turns
    // hardware flow control off by default. With these two fields the driver sends only while CTS
    // is on and steers RTS itself.
    dcb.fOutxCtsFlow = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    if (!SetCommState(port_, &dcb)) return Fail("SetCommState: " + ErrorName(GetLastError()));
    // Each queue holds four chunks of MoveData.
    if (!SetupComm(port_, 64 * 1024, 64 * 1024)) return Fail("SetupComm: " + ErrorName(GetLastError()));
    // A read returns when it is full, or 5 s of machine time after it began.
    COMMTIMEOUTS timeouts{0, 0, 5000, 0, 5000};
    // Only the two constants are set, so the limit is the same 5000 ms for reads and writes of any
    // size. It keeps a lost echo from holding MoveData's read forever; the removal step later
    // replaces these values.
    if (!SetCommTimeouts(port_, &timeouts)) return Fail("SetCommTimeouts: " + ErrorName(GetLastError()));
    // The settings shown next are read from the sensor, not from the port, so the machine first
    // gets to finish what is under way.
    machine_->WaitForIdle();
    devices::LineCoding coding = sensor_->LineCoding();
    Step("set %s to 115200 8N1, RTS/CTS handshake, 64 KiB queues; the sensor now holds %s, %s",
         portName_.c_str(),
         LineCodingText(coding.dteRate, coding.dataBits, coding.parityType, coding.charFormat).c_str(),
         ControlLinesText(sensor_->ControlLines()).c_str());
    return true;
  }

  // Draws over its own row with a carriage return, so it stays quiet when the output is JSON or
  // not a terminal. With 1 of 4 MiB done, filled is 1048576 * 40 / 4194304 = 10 marks, followed by
  // 30 spaces and 25%.
  void Progress(size_t done) {
    if (json_ || !isatty(STDOUT_FILENO)) return;
    const int width = 40;
    int filled = static_cast<int>(done * width / bytes_);
    std::printf("\r     [%.*s%*s] %3d%%  %.1f / %.1f MiB", filled, "########################################",
                width - filled, "", static_cast<int>(done * 100 / bytes_), done / 1048576.0, bytes_ / 1048576.0);
    // Blanks 80 columns and goes back to the start of the row, so the step's line does not land on
    // leftovers of the bar.
    if (done == bytes_) std::printf("\r%*s\r", width + 40, "");
    std::fflush(stdout);
  }

  // Works in lockstep: one chunk goes out, its echo comes back and is compared before the next is
  // made. 4 MiB is 256 such rounds. The first mismatch, short transfer or error ends the step, and
  // moved_ stays false.
  bool MoveData() {
    std::vector<uint8_t> out(kChunk);
    std::vector<uint8_t> in(kChunk);
    uint32_t seed = 0x4F525631;  // any fixed seed: the same bytes every run
    // Two clocks run side by side: this one measures the host's real time, the machine's own gives
    // the virtual time that passed.
    auto wallStart = std::chrono::steady_clock::now();
    auto machineStart = machine_->Now();
    PendingIo reading;
    PendingIo writing;
    for (size_t done = 0; done < bytes_; done += kChunk) {
      for (uint8_t& byte : out) {
        // A linear congruential generator; the unsigned product wraps modulo 2^32 by design. The
        // byte is taken from the top because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(seed >> 24);
      }
      DWORD got = 0, put = 0, error = NO_ERROR;
      // The read is posted first so the echo has somewhere to go at once.
      if (!ReadFile(port_, in.data(), kChunk, nullptr, reading.Get()) && GetLastError() != ERROR_IO_PENDING) {
        return Fail("ReadFile: " + ErrorName(GetLastError()));
      }
      // For overlapped requests FALSE with ERROR_IO_PENDING is the normal case and means started.
      // Both outcomes go on to Result, which supplies the byte count, hence the null count pointer
      // here.
      if (!WriteFile(port_, out.data(), kChunk, nullptr, writing.Get()) && GetLastError() != ERROR_IO_PENDING) {
        return Fail("WriteFile: " + ErrorName(GetLastError()));
      }
      // The count is checked as well as the result, since a write can end with fewer bytes than
      // asked.
      if (!writing.Result(port_, &put, &error) || put != kChunk) {
        return Fail("a write of " + std::to_string(kChunk) + " bytes ended after " + std::to_string(put) + ": " +
                    ErrorName(error));
      }
      if (!reading.Result(port_, &got, &error)) return Fail("ReadFile: " + ErrorName(error));
      // A read that runs into its time limit can succeed with fewer bytes, so the count is tested
      // first. Past got, the buffer may still hold bytes of the chunk before.
      if (got != kChunk || std::memcmp(in.data(), out.data(), kChunk) != 0) {
        return Fail("the data came back different at offset " + std::to_string(done) + " (" + std::to_string(got) +
                    " of " + std::to_string(kChunk) + " bytes)");
      }
      Progress(done + kChunk);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    double simulated = std::chrono::duration<double>(machine_->Now() - machineStart).count();
    // Kept for the JSON report; they stay 0 when the loop ended early.
    wallSeconds_ = wall;
    machineSeconds_ = simulated;
    Step("moved %.1f MiB out through %s and back from the loopback plug, byte-exact: %.2f s (%.1f MiB/s), "
         "%.2f s of machine time",
         bytes_ / 1048576.0, portName_.c_str(), wall, wall > 0 ? bytes_ / 1048576.0 / wall : 0.0, simulated);
    moved_ = true;
    return true;
  }

  // Asks the driver for its counters. The handle is overlapped, so even this control request may
  // be pending at first and then has to be waited for.
  void ShowStatistics() {
    SerialPerfStats stats{};
    DWORD returned = 0;
    PendingIo control;
    BOOL done = DeviceIoControl(port_, kIoctlSerialGetStats, nullptr, 0, &stats, sizeof stats, &returned,
                                control.Get());
    DWORD error = NO_ERROR;
    if (!done && GetLastError() == ERROR_IO_PENDING) done = control.Result(port_, &returned, &error);
    if (!done) {
      Fail("IOCTL_SERIAL_GET_STATS: " + ErrorName(GetLastError()));
      return;
    }
    // Copied only after success; haveStats_ is what separates real zeros from no answer in the
    // JSON report.
    stats_ = stats;
    haveStats_ = true;
    Step("statistics: %lu bytes transmitted, %lu received; errors: %lu framing, %lu overrun, %lu buffer overrun, "
         "%lu parity",
         static_cast<unsigned long>(stats.TransmittedCount), static_cast<unsigned long>(stats.ReceivedCount),
         static_cast<unsigned long>(stats.FrameErrorCount), static_cast<unsigned long>(stats.SerialOverrunErrorCount),
         static_cast<unsigned long>(stats.BufferOverrunErrorCount), static_cast<unsigned long>(stats.ParityErrorCount));
  }

  // Joins the names with single spaces in table order: EV_CTS | EV_DSR gives "CTS DSR". Bits
  // outside the table are dropped. JsonReport splits this text at the spaces and tests for "none",
  // so a name must not contain a space.
  static std::string EventNames(DWORD mask) {
    static const std::pair<DWORD, const char*> names[] = {
        {EV_RXCHAR, "RXCHAR"}, {EV_TXEMPTY, "TXEMPTY"}, {EV_CTS, "CTS"},   {EV_DSR, "DSR"},
        {EV_RLSD, "RLSD"},     {EV_RING, "RING"},       {EV_BREAK, "BREAK"}, {EV_ERR, "ERR"}};
    std::string text;
    for (const auto& [bit, name] : names) {
      if (mask & bit) text += (text.empty() ? "" : " ") + std::string(name);
    }
    return text.empty() ? "none" : text;
  }

  // Arms the event mask, lets the sensor signal, gathers the events, then compares them with what
  // was signalled. The mask leaves out RXCHAR and TXEMPTY, so data traffic does not end the waits.
  void ShowLinesAndEvents() {
    if (!SetCommMask(port_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR)) {
      Fail("SetCommMask: " + ErrorName(GetLastError()));
      return;
    }
    PendingIo waiting;
    DWORD seen = 0;
    DWORD events = 0;
    // Waits once for events and adds them to seen; returns true only when some arrived. Events
    // that occur after the mask is set are remembered until the next WaitCommEvent, so it can be
    // called after the sensor has signalled.
    auto collect = [&](DWORD milliseconds) {
      if (!WaitCommEvent(port_, &events, waiting.Get()) && GetLastError() != ERROR_IO_PENDING) return false;
      if (!waiting.Wait(milliseconds)) {
        SetCommMask(port_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR);  // ends the wait
        // The request writes into events and waiting, which live on this stack frame, so it must
        // have ended before the lambda gives up.
        waiting.Wait(INFINITE);
        return false;
      }
      DWORD bytes = 0, error = NO_ERROR;
      if (!waiting.Result(port_, &bytes, &error)) return false;
      seen |= events;
      // A wait that a new mask ended completes with no event bits; treating that as false also
      // ends the draining loop.
      return events != 0;
    };
    // The sensor raises DCD, DSR and RING, then reports a break and a parity error.
    emu::machine::SerialState lines;
    lines.dcd = lines.dsr = lines.ring = true;
    sensor_->SetSerialState(lines);
    machine_->WaitForIdle();
    // Takes the changes of the modem lines before the break and the parity error follow. The
    // result is not needed here, because the check at the end looks at seen.
    collect(1000);
    sensor_->SignalBreak();
    machine_->WaitForIdle();
    sensor_->SignalLineErrors(false, true, false);
    machine_->WaitForIdle();
    // One wait may bring several events or just one, so this repeats until 200 ms pass with
    // nothing new.
    while (collect(200)) {
    }
    DWORD modem = 0;
    GetCommModemStatus(port_, &modem);
    DWORD errors = 0;
    COMSTAT status{};
    // This call also clears the errors it returns, so it is made once and the value kept for both
    // the step's line and the JSON report.
    ClearCommError(port_, &errors, &status);
    modem_ = modem;
    eventsSeen_ = seen;
    lineErrors_ = errors;
    haveLines_ = true;
    std::string lineText;
    for (const auto& [bit, name] : {std::pair<DWORD, const char*>{MS_CTS_ON, "CTS"}, {MS_DSR_ON, "DSR"},
                                    {MS_RLSD_ON, "DCD"}, {MS_RING_ON, "RING"}}) {
      lineText += std::string(lineText.empty() ? "" : ", ") + name + ((modem & bit) ? " on" : " off");
    }
    std::string errorText;
    for (const auto& [bit, name] : {std::pair<DWORD, const char*>{CE_BREAK, "break"}, {CE_RXPARITY, "parity"},
                                    {CE_FRAME, "framing"}, {CE_OVERRUN, "overrun"}, {CE_RXOVER, "receive overflow"}}) {
      if (errors & bit) errorText += (errorText.empty() ? "" : ", ") + std::string(name);
    }
    Step("modem lines: %s; events seen: %s; line errors: %s", lineText.c_str(), EventNames(seen).c_str(),
         errorText.empty() ? "none" : errorText.c_str());
    // Demands the DSR, DCD and break events and DSR still on. The bits are 0x10, 0x20 and 0x40, so
    // seen must contain 0x70; 0x50 would fail for want of DCD. RING and ERR are shown but not
    // required.
    if ((seen & (EV_DSR | EV_RLSD | EV_BREAK)) != (EV_DSR | EV_RLSD | EV_BREAK) || !(modem & MS_DSR_ON)) {
      Fail("the port did not report the lines and events the sensor signalled");
    }
    // Event reporting is switched off before the removal step starts.
    SetCommMask(port_, 0);
  }

  // Checks three things in turn: requests that were running end, new ones are refused, and the
  // port name disappears.
  bool SurpriseRemovalUnderLoad() {
    COMMTIMEOUTS waitForever{0, 0, 0, 0, 0};
    // All zeros means no time limit at all. Otherwise a timeout could end the requests, and the
    // step would not show that the removal did.
    SetCommTimeouts(port_, &waitForever);
    std::vector<uint8_t> out(1 << 20, 0x5A);
    std::vector<uint8_t> in(1 << 20);
    PendingIo reading;
    PendingIo writing;
    bool readPosted = ReadFile(port_, in.data(), static_cast<DWORD>(in.size()), nullptr, reading.Get()) ||
                      GetLastError() == ERROR_IO_PENDING;
    bool writePosted = WriteFile(port_, out.data(), static_cast<DWORD>(out.size()), nullptr, writing.Get()) ||
                       GetLastError() == ERROR_IO_PENDING;
    if (!readPosted || !writePosted) return Fail("the requests for the removal did not start");
    // The sensor already received MoveData's bytes, so the share of this write is a difference:
    // 4194304 before and 4198400 after would give 4096.
    size_t sentBefore = sensor_->ReceivedFromHost().size();
    machine_->AdvanceClock(std::chrono::milliseconds(20));
    size_t underWay = sensor_->ReceivedFromHost().size() - sentBefore;
    NTSTATUS status = machine_->Unplug(*sensor_, emu::machine::Removal::Surprise);
    bool ended = writing.Wait(5000) && reading.Wait(5000);
    if (!ended) {
      CancelIo(port_);
      return Fail("requests still ran after the sensor was pulled out");
    }
    DWORD wrote = 0, writeError = NO_ERROR, read = 0, readError = NO_ERROR;
    // The return values are ignored because an error is a proper ending here; the counts and codes
    // are what the report wants.
    writing.Result(port_, &wrote, &writeError);
    reading.Result(port_, &read, &readError);
    // Filled by position, so the values must follow the order of the fields in Removal.
    removal_ = {underWay, wrote, writeError, read, readError};
    Step("pulled the sensor out under load (%zu bytes of a 1 MiB write had reached it; surprise removal: %s): "
         "the write ended after %lu bytes, %s; the read after %lu bytes, %s",
         underWay, NT_SUCCESS(status) ? "done" : Hex(status).c_str(), static_cast<unsigned long>(wrote),
         writeError == NO_ERROR ? "complete" : ErrorName(writeError).c_str(), static_cast<unsigned long>(read),
         readError == NO_ERROR ? "complete" : ErrorName(readError).c_str());
    DWORD refused = NO_ERROR;
    PendingIo after;
    if (WriteFile(port_, out.data(), 16, nullptr, after.Get())) {
      return Fail("the port still took a write after the sensor was gone");
    }
    // The refusal may come at once or through a request that first pends; either way refused ends
    // up with the error code. A write that succeeds on either path fails the step.
    refused = GetLastError();
    if (refused == ERROR_IO_PENDING) {
      DWORD bytes = 0;
      after.Wait(5000);
      if (after.Result(port_, &bytes, &refused)) return Fail("a write succeeded after the sensor was gone");
    }
    // Closed only now, since the refused write needed the handle. The port name is looked at
    // afterwards.
    CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
    Step("the port refuses new requests (%s); closed the handle; %s is %s", ErrorName(refused).c_str(),
         portName_.c_str(), sensor_->PortName().empty() ? "no longer published" : "STILL PUBLISHED");
    removed_ = true;
    return sensor_->PortName().empty() || Fail(portName_ + " is still published after the removal");
  }

  bool SaveMachineState() {
    if (!SaveState(state_)) return Fail("the machine state could not be saved to " + state_.path);
    Step("saved the machine's registry to %s", state_.path.c_str());
    return true;
  }

  // Without a machine it returns false and adds no failure, as Boot has already recorded one.
  // Otherwise the findings and the handle count are stored before the verdict, so the JSON report
  // has them in both cases.
  bool ShutDown() {
    if (machine_ == nullptr) return false;
    emu::machine::ShutdownReport report = machine_->Shutdown();
    for (const auto& finding : report.reports) {
      if (!json_) std::printf("     verifier: %s: %s\n", finding.rule.c_str(), finding.detail.c_str());
      verifierReports_.push_back(finding.rule + ": " + finding.detail);
    }
    handlesLeftOpen_ = report.handlesLeftOpen;
    if (!report.Clean()) {
      return Fail("shutdown found " + std::to_string(report.reports.size()) + " verifier report(s) and " +
                  std::to_string(report.handlesLeftOpen) + " handle(s) left open");
    }
    Step("shut down: the driver unloaded, no pool, request, thread or handle leaked, no verifier report");
    clean_ = true;
    return true;
  }

  // Has to run last, because it reads what the other steps stored, including the result of the
  // shutdown. In JSON mode the object is the only thing printed.
  void Report(bool ok) {
    if (json_) {
      std::printf("%s\n", JsonReport(ok).c_str());
      return;
    }
    std::printf("\nreport: %s\n", ok ? "every step did what it should" : "SOMETHING WENT WRONG");
    std::printf("  port            %s\n", portName_.empty() ? "none" : portName_.c_str());
    // The temporary string behind c_str() lives until the whole printf call has ended, so the
    // pointer is valid while it prints.
    std::printf("  data            %s\n", moved_ ? (std::to_string(bytes_ >> 20) + " MiB out and back, byte-exact").c_str()
                                                 : "not moved");
    std::printf("  surprise removal %s\n", removed_ ? "outstanding requests ended, the port went away" : "not done");
    std::printf("  shutdown        %s\n", clean_ ? "clean" : "NOT clean");
    std::printf("  machine state   %s (see `orv ports`, `orv props %s`, `orv registry`)\n", state_.path.c_str(),
                portName_.empty() ? "COM1" : portName_.c_str());
    for (const std::string& failure : failures_) std::printf("  failed          %s\n", failure.c_str());
  }

  // An empty list gives "[]"; each item goes through JsonString for its quotes and escapes.
  static std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + JsonString(items[i]);
    return out + "]";
  }
  // Splits at spaces and skips empty pieces, so double or trailing spaces add no words. "CTS DSR"
  // gives the ranges 0 to 3 and 4 to 7.
  static std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find(' ', from);
      if (end == std::string::npos) end = text.size();
      if (end > from) words.push_back(text.substr(from, end - from));
      from = end + 1;
    }
    return words;
  }
  static std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
  }

  // The report as one JSON object, for scripts.
  std::string JsonReport(bool ok) {
    auto error = [](DWORD code) { return code == NO_ERROR ? std::string("null") : JsonString(ErrorName(code)); };
    std::string out = "{\"ok\":" + std::string(JsonBool(ok)) + ",\"port\":" + JsonStringOrNull(portName_) +
                      ",\"steps\":" + JsonList(steps_);
    // The byte count is all or nothing: a run that broke off halfway reports 0, although some
    // chunks had come back.
    out += ",\"data\":{\"bytes\":" + std::to_string(moved_ ? bytes_ : 0) + ",\"byteExact\":" + JsonBool(moved_) +
           ",\"seconds\":" + Number(wallSeconds_) + ",\"machineSeconds\":" + Number(machineSeconds_) + "}";
    // Steps that gave no result appear as null, here and below, so a script finds the same keys in
    // every report.
    if (haveStats_) {
      out += ",\"statistics\":{\"transmitted\":" + std::to_string(stats_.TransmittedCount) +
             ",\"received\":" + std::to_string(stats_.ReceivedCount) +
             ",\"framingErrors\":" + std::to_string(stats_.FrameErrorCount) +
             ",\"overrunErrors\":" + std::to_string(stats_.SerialOverrunErrorCount) +
             ",\"bufferOverrunErrors\":" + std::to_string(stats_.BufferOverrunErrorCount) +
             ",\"parityErrors\":" + std::to_string(stats_.ParityErrorCount) + "}";
    } else {
      out += ",\"statistics\":null";
    }
    if (haveLines_) {
      std::vector<std::string> errors;
      for (const auto& [bit, name] : {std::pair<DWORD, const char*>{CE_BREAK, "break"}, {CE_RXPARITY, "parity"},
                                      {CE_FRAME, "framing"}, {CE_OVERRUN, "overrun"},
                                      {CE_RXOVER, "receive overflow"}}) {
        if (lineErrors_ & bit) errors.push_back(name);
      }
      out += ",\"modemLines\":{\"cts\":" + std::string(JsonBool(modem_ & MS_CTS_ON)) +
             ",\"dsr\":" + JsonBool(modem_ & MS_DSR_ON) + ",\"dcd\":" + JsonBool(modem_ & MS_RLSD_ON) +
             ",\"ring\":" + JsonBool(modem_ & MS_RING_ON) + "}";
      std::string events = EventNames(eventsSeen_);
      // The word "none" is meant for people; in JSON it becomes an empty list.
      out += ",\"events\":" + JsonList(events == "none" ? std::vector<std::string>{} : Words(events));
      out += ",\"lineErrors\":" + JsonList(errors);
    } else {
      out += ",\"modemLines\":null,\"events\":null,\"lineErrors\":null";
    }
    if (removed_) {
      out += ",\"surpriseRemoval\":{\"bytesUnderWay\":" + std::to_string(removal_.underWay) +
             ",\"written\":" + std::to_string(removal_.wrote) + ",\"writeError\":" + error(removal_.writeError) +
             ",\"read\":" + std::to_string(removal_.read) + ",\"readError\":" + error(removal_.readError) +
             ",\"portWentAway\":true}";
    } else {
      out += ",\"surpriseRemoval\":null";
    }
    out += ",\"shutdown\":{\"clean\":" + std::string(JsonBool(clean_)) +
           ",\"handlesLeftOpen\":" + std::to_string(handlesLeftOpen_) +
           ",\"verifierReports\":" + JsonList(verifierReports_) + "}";
    out += ",\"stateFile\":" + JsonString(state_.path) + ",\"failures\":" + JsonList(failures_) + "}";
    return out;
  }

  // NTSTATUS is signed, so it goes through the 32-bit ULONG first. Where unsigned long has 64
  // bits, a direct cast would widen 0xC0000001 to 0xFFFFFFFFC0000001, which does not fit the
  // buffer.
  static std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
    return text;
  }

  StateLocation state_;
  bool keep_;
  size_t bytes_;
  // Null until Boot succeeds. Steps after Boot use it without a test, relying on the chain in Run.
  std::unique_ptr<Machine> machine_;
  // Refers to the object that Plug returned and is not owned here. It is still asked for its port
  // name after Unplug, so that object has to outlive the removal.
  Sensor* sensor_ = nullptr;
  std::string portName_;
  // INVALID_HANDLE_VALUE whenever no port is open; every close has to restore it.
  HANDLE port_ = INVALID_HANDLE_VALUE;
  int step_ = 0;
  bool moved_ = false;
  bool removed_ = false;
  bool clean_ = false;
  std::vector<std::string> failures_;
  // What the JSON report tells, kept as the steps go.
  bool json_ = false;
  std::vector<std::string> steps_;
  double wallSeconds_ = 0, machineSeconds_ = 0;
  bool haveStats_ = false;
  SerialPerfStats stats_{};
  bool haveLines_ = false;
  DWORD modem_ = 0, eventsSeen_ = 0, lineErrors_ = 0;
  // How the two 1 MiB requests ended; meaningful only once removed_ is true.
  struct Removal {
    size_t underWay = 0;
    DWORD wrote = 0, writeError = NO_ERROR, read = 0, readError = NO_ERROR;
  } removal_;
  size_t handlesLeftOpen_ = 0;
  std::vector<std::string> verifierReports_;
};

}  // namespace

// Reads the options in any order, and a repeated --mib takes the last value. The machine is not
// touched until all arguments have passed.
int RunDemo(Args& args, const StateLocation& state) {
  bool keep = false;
  bool json = false;
  size_t mib = 4;
  while (!args.Done()) {
    std::string item = args.Take();
    if (item == "--keep") {
      keep = true;
    } else if (item == "--json") {
      json = true;
    } else if (item == "--mib" || item.rfind("--mib=", 0) == 0) {
      // Takes both spellings, "--mib 8" and "--mib=8"; without a value the command ends with the
      // usage status.
      auto value = args.Value("--mib", item);
      if (!value) return kExitUsage;
      char* end = nullptr;
      unsigned long number = std::strtoul(value->c_str(), &end, 10);
      // The end pointer must reach the terminator, which refuses "12x", and the empty text is
      // refused by itself. "-1" and numbers too large for the type come out of strtoul as huge
      // values, so the upper limit catches them.
      if (value->empty() || *end != '\0' || number < 1 || number > 256) {
        return UsageError(args, "--mib takes a whole number from 1 to 256, not '" + *value + "'");
      }
      mib = number;
    } else {
      return UsageError(args, "unknown argument '" + item + "'");
    }
  }
  Demo demo(state, keep, mib, json);
  return demo.Run();
}

}  // namespace orv
