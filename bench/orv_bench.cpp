// The benchmarks of the emulated machine with the UsbTivOrv driver: each
// command measures one figure and prints it as rows of a Markdown table
// (what | figure | value), which scripts/run-bench.sh gathers into
// bench/README.md.
//
//   orv_bench timed full|high [MiB]   loopback through one port on a timed bus, virtual time
//   orv_bench untimed [MiB]           loopback on the untimed bus, real clock, and the
//                                     pseudo-terminal pair doing the same in the same run
//   orv_bench latency [count]         read and write latency on the real clock
//   orv_bench idle [seconds]          CPU used by 1 and by 9 open, idle ports
//   orv_bench nine [KiB]              nine ports at once at full speed, virtual time
//   orv_bench pool                    pool in use per open port, by tag
//   orv_bench machine [count]         boot, load the driver, plug, start and open a port:
//                                     time per machine, as a fuzz target makes one per input
//   orv_bench scale [KiB]             1 and 9 ports at full speed on the real clock:
//                                     aggregate throughput and the process's CPU
//   orv_bench rx|tx KiB               only the receive or the transmit path, virtual
//                                     time: the runs callgrind counts instructions of
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_port.h"
#include "emu/kernel/pool.h"
#include "emu/usb/bus_timing.h"
#include "pty_reference.h"

namespace {

using emu::machine::Machine;
using emu::machine::MachineOptions;
using emu::machine::Sensor;
using emu::machine::SensorSpec;
using emu::usb::BusSpeed;

constexpr double kMiB = 1024.0 * 1024.0;

void Row(const char* what, const char* figure, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Row(const char* what, const char* figure, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  std::printf("| %s | %s | %s |\n", what, figure, value);
  std::fflush(stdout);
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "orv_bench: %s (error %lu)\n", what, static_cast<unsigned long>(GetLastError()));
  std::exit(1);
}

// A machine with the driver loaded and `count` sensors plugged and started.
struct Rig {
  Machine machine;
  std::vector<Sensor*> sensors;
  std::vector<HANDLE> ports;

  Rig(MachineOptions options, size_t count, bool loopback = true) : machine(options) {
    if (!NT_SUCCESS(machine.LoadDriver())) Die("the driver did not load");
    for (size_t i = 0; i < count; ++i) {
      SensorSpec plan;
      char serial[32];
      std::snprintf(serial, sizeof serial, "ORV%07zu", i + 1);
      plan.serial = serial;
      plan.loopback = loopback;
      Sensor& sensor = machine.Plug(plan);
      if (!NT_SUCCESS(sensor.StartStatus()) || sensor.PortName().empty()) Die("a sensor did not start");
      sensors.push_back(&sensor);
    }
  }
  void SetSpeed(BusSpeed speed) {
    for (Sensor* s : sensors) s->Bus().SetSpeed(speed);
  }
  void OpenAll(bool overlapped = false) {
    for (Sensor* s : sensors) {
      HANDLE port = bench::OpenPort(s->PortName(), overlapped);
      if (port == INVALID_HANDLE_VALUE) Die("a port did not open");
      ports.push_back(port);
    }
  }
  void CloseAll() {
    for (HANDLE port : ports) CloseHandle(port);
    ports.clear();
  }
  ~Rig() {
    CloseAll();
    emu::machine::ShutdownReport report = machine.Shutdown();
    for (const auto& finding : report.reports) {
      std::fprintf(stderr, "verifier: %s: %s\n", finding.rule.c_str(), finding.detail.c_str());
    }
  }
};

size_t Argument(int argc, char** argv, int index, size_t fallback) {
  return argc > index ? std::strtoul(argv[index], nullptr, 10) : fallback;
}

void CheckRuns(const std::vector<bench::PortRun>& runs) {
  for (const bench::PortRun& r : runs) {
    if (r.failed || r.wrongBytes != 0) {
      std::fprintf(stderr, "orv_bench: a port moved %zu of %zu bytes back, %zu wrong\n", r.read,
                   r.written, r.wrongBytes);
      std::exit(1);
    }
  }
}

// ---- 1. loopback throughput on a timed bus, virtual time -------------------
// The bus gives the same times for the same transfers every run, but the
// threads of the machine race each other within one instant of machine time
// (how much the writer has put into the transmit ring when the transmit
// thread takes its chunk, for one), so the figure of one run varies: each is
// run several times on a fresh machine, and the median and the range given.
constexpr int kRuns = 5;

std::string Spread(std::vector<double> percents) {
  std::sort(percents.begin(), percents.end());
  char text[128];
  std::snprintf(text, sizeof text, "%.1f %% (%.1f to %.1f %% over %zu runs)", bench::Percentile(percents, 50),
                percents.front(), percents.back(), percents.size());
  return text;
}

int Timed(BusSpeed speed, size_t mebibytes) {
  const double limit = double(emu::usb::FiguresFor(speed).BulkBytesPerSecond());
  std::vector<double> out, in;
  for (int i = 0; i < kRuns; ++i) {
    MachineOptions options;
    options.timerResolution = 1250;  // a tick per high-speed microframe
    Rig rig(options, 1);
    rig.SetSpeed(speed);
    rig.OpenAll(/*overlapped=*/true);
    size_t bytes = mebibytes << 20;
    bench::PortRun run = bench::RunLoopback(rig.machine, rig.sensors, rig.ports, bytes, 4096).front();
    CheckRuns({run});
    out.push_back(100 * double(run.written) / run.writeSeconds / limit);
    in.push_back(100 * double(run.read) / run.readSeconds / limit);
  }
  std::string what = std::string("loopback, ") + emu::usb::SpeedName(speed) + " speed, virtual time";
  char figure[96];
  std::snprintf(figure, sizeof figure, "write (bulk OUT), share of %.0f B/s", limit);
  Row(what.c_str(), figure, "%s", Spread(out).c_str());
  std::snprintf(figure, sizeof figure, "read (bulk IN), share of %.0f B/s", limit);
  Row(what.c_str(), figure, "%s", Spread(in).c_str());
  return 0;
}

// ---- 2 and 3. untimed bus on the real clock, and the pseudo-terminal pair ---
int Untimed(size_t mebibytes) {
  size_t bytes = mebibytes << 20;
  double ourSeconds = 0, ourCpu = 0;
  {
    MachineOptions options;
    options.clock = emu::machine::Clock::Real;
    Rig rig(options, 1);
    rig.OpenAll(/*overlapped=*/true);
    const double cpu = bench::ProcessCpuSeconds();
    const double wall = bench::WallSeconds();
    std::vector<bench::PortRun> runs = bench::RunLoopback(rig.machine, rig.sensors, rig.ports, bytes, 4096);
    ourSeconds = bench::WallSeconds() - wall;
    ourCpu = bench::ProcessCpuSeconds() - cpu;
    CheckRuns(runs);
  }
  bench::PtyRun pty = bench::RunPtyLoopback(bytes, 4096);
  if (pty.failed || pty.wrongBytes != 0) Die("the pseudo-terminal pair lost bytes");
  const double mib = double(bytes) / kMiB;
  const double ours = mib / ourSeconds, theirs = mib / pty.seconds;
  const double ourPerMiB = ourCpu / mib, theirPerMiB = pty.cpuSeconds / mib;
  Row("loopback, untimed bus, real clock", "each way", "%.1f MiB/s (%.2f x the pty pair)", ours,
      ours / theirs);
  Row("loopback, untimed bus, real clock", "CPU per MiB moved each way", "%.3f s (%.2f x the pty pair)",
      ourPerMiB, ourPerMiB / theirPerMiB);
  Row("pty pair (openpty, raw), same run", "each way", "%.1f MiB/s", theirs);
  Row("pty pair (openpty, raw), same run", "CPU per MiB moved each way", "%.3f s", theirPerMiB);
  return 0;
}

// ---- 4. latency on the real clock ------------------------------------------
struct Latencies {
  std::vector<double> read, write;
};

void MeasureReadLatency(Rig& rig, size_t bytes, size_t count, std::vector<double>& out) {
  HANDLE port = rig.ports.front();
  Sensor& sensor = *rig.sensors.front();
  if (!bench::SetWholeReads(port)) Die("SetCommTimeouts");
  std::atomic<int> phase{0};  // 1: the reader is about to wait; 2: it returned
  std::atomic<double> returnedAt{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    emu::machine::ApplicationThread attached("latency reader");
    std::vector<uint8_t> buffer(bytes);
    while (!stop) {
      phase = 1;
      DWORD got = 0;
      ReadFile(port, buffer.data(), DWORD(bytes), &got, nullptr);
      returnedAt = bench::WallSeconds();
      if (got != bytes) Die("a latency read came back short");
      phase = 2;
      while (phase == 2 && !stop) std::this_thread::yield();
    }
  });
  std::vector<uint8_t> data(bytes, 0x42);
  for (size_t i = 0; i < count; ++i) {
    while (phase != 1) std::this_thread::yield();
    rig.machine.AdvanceClock(std::chrono::milliseconds(2));  // the reader is waiting in the driver
    double sentAt = bench::WallSeconds();
    sensor.InjectReceived(data);
    while (phase != 2) std::this_thread::yield();
    out.push_back(returnedAt - sentAt);
    if (i + 1 == count) stop = true;
    phase = 0;
  }
  reader.join();
}

// On the real clock the wire log is polled without sleeping; in virtual time
// the clock is moved in small steps instead (a thread of the machine that
// spins would stop it).
void MeasureWriteLatency(Rig& rig, size_t bytes, size_t count, std::vector<double>& out) {
  const bool real = emu::CurrentClockMode() == emu::ClockMode::Real;
  auto now = [&] { return real ? bench::WallSeconds() : double(rig.machine.Now().count()) / 1e6; };
  HANDLE port = rig.ports.front();
  emu::usb::WireLog& wire = rig.sensors.front()->Wire();
  std::vector<uint8_t> data(bytes, 0x24);
  for (size_t i = 0; i < count; ++i) {
    rig.machine.AdvanceClock(std::chrono::microseconds(1500 + 97 * (i % 31)));  // any phase of the 3 ms poll
    wire.Clear();
    double start = now();
    DWORD done = 0;
    if (!WriteFile(port, data.data(), DWORD(bytes), &done, nullptr) || done != bytes) Die("WriteFile");
    size_t onWire = 0;
    while (onWire < bytes) {
      onWire = 0;
      for (const auto& e : wire.Events(emu::usb::WireKind::Bulk)) onWire += e.data.size();
      if (onWire < bytes && !real) rig.machine.AdvanceClock(std::chrono::microseconds(50));
      if (now() - start > 5) Die("written bytes never reached the wire");
    }
    out.push_back(now() - start);
  }
}

int Latency(size_t count) {
  MachineOptions options;
  options.clock = emu::machine::Clock::Real;
  Rig rig(options, 1, /*loopback=*/false);
  rig.OpenAll();
  for (size_t bytes : {size_t(1), size_t(4096)}) {
    std::vector<double> read, write;
    MeasureReadLatency(rig, bytes, count, read);
    MeasureWriteLatency(rig, bytes, count, write);
    std::string size = bytes == 1 ? "1 byte" : "4 KiB";
    std::string r = "read latency, " + size + ", real clock";
    std::string w = "write latency, " + size + ", real clock";
    Row(r.c_str(), "bulk-IN data to ReadFile's return: median / p99",
        "%.3f ms / %.3f ms", 1e3 * bench::Percentile(read, 50), 1e3 * bench::Percentile(read, 99));
    Row(w.c_str(), "WriteFile to the bytes on the bulk-OUT wire: median / p99",
        "%.3f ms / %.3f ms", 1e3 * bench::Percentile(write, 50), 1e3 * bench::Percentile(write, 99));
  }
  return 0;
}

// The same writes in virtual time: the part of the write latency that the
// transmit poll and the driver's own timers account for, whatever the host.
int VirtualWriteLatency(size_t count) {
  Rig rig(MachineOptions{}, 1, /*loopback=*/false);
  rig.OpenAll();
  for (size_t bytes : {size_t(1), size_t(4096)}) {
    std::vector<double> write;
    MeasureWriteLatency(rig, bytes, count, write);
    std::string w = std::string("write latency, ") + (bytes == 1 ? "1 byte" : "4 KiB") + ", virtual time";
    Row(w.c_str(), "WriteFile to the bytes on the bulk-OUT wire: median / p99",
        "%.3f ms / %.3f ms", 1e3 * bench::Percentile(write, 50), 1e3 * bench::Percentile(write, 99));
  }
  return 0;
}

// ---- 5. idle cost ------------------------------------------------------------
double IdleCpuPercent(Rig& rig, double seconds) {
  rig.machine.AdvanceClock(std::chrono::milliseconds(200));
  const double cpu = bench::ProcessCpuSeconds();
  const double wall = bench::WallSeconds();
  rig.machine.AdvanceClock(std::chrono::microseconds(int64_t(seconds * 1e6)));
  return 100 * (bench::ProcessCpuSeconds() - cpu) / (bench::WallSeconds() - wall);
}

int Idle(size_t seconds) {
  MachineOptions options;
  options.clock = emu::machine::Clock::Real;
  for (size_t count : {size_t(1), size_t(9)}) {
    Rig rig(options, count);
    double closed = IdleCpuPercent(rig, double(seconds));
    rig.OpenAll();
    double open = IdleCpuPercent(rig, double(seconds));
    std::string what = "idle, " + std::to_string(count) + (count == 1 ? " port" : " ports");
    Row(what.c_str(), "CPU with the ports open (and with them closed)", "%.2f %% of a core (%.2f %%)",
        open, closed);
  }
  return 0;
}

// ---- 6. nine ports at once at full speed ----------------------------------------
int Nine(size_t kibibytes) {
  const double limit = double(emu::usb::FiguresFor(BusSpeed::Full).BulkBytesPerSecond());
  std::vector<double> aggregates, spreads;
  double lowest = 1e18, highest = 0;
  for (int i = 0; i < kRuns; ++i) {
    Rig rig(MachineOptions{}, 9);
    rig.SetSpeed(BusSpeed::Full);
    rig.OpenAll(/*overlapped=*/true);
    size_t bytes = kibibytes << 10;
    std::vector<bench::PortRun> runs = bench::RunLoopback(rig.machine, rig.sensors, rig.ports, bytes, 4096);
    CheckRuns(runs);
    double slowest = 0, low = 1e18, high = 0, sum = 0;
    for (const bench::PortRun& r : runs) {
      double rate = double(r.read) / r.readSeconds;
      slowest = std::max(slowest, r.readSeconds);
      low = std::min(low, rate);
      high = std::max(high, rate);
      sum += rate;
    }
    aggregates.push_back(100 * 9.0 * double(bytes) / slowest / (9 * limit));
    spreads.push_back(100 * (high - low) / (sum / 9));
    lowest = std::min(lowest, low);
    highest = std::max(highest, high);
  }
  char figure[128];
  std::snprintf(figure, sizeof figure, "aggregate read, share of 9 x %.0f B/s (each sensor on a bus of its own)",
                limit);
  Row("nine ports at once, full speed, virtual time", figure, "%s", Spread(aggregates).c_str());
  std::sort(spreads.begin(), spreads.end());
  Row("nine ports at once, full speed, virtual time", "spread between ports: (highest - lowest) / mean",
      "median %.1f %%, at most %.1f %%; port rates %.0f to %.0f B/s", bench::Percentile(spreads, 50),
      spreads.back(), lowest, highest);
  return 0;
}

// ---- 7. pool in use per open port ---------------------------------------------
void PoolRows(const std::map<uint32_t, emu::PoolUsage>& before, const char* figure) {
  std::map<uint32_t, emu::PoolUsage> after = emu::PoolUsageByTag();
  bool changed = false;
  for (const auto& [tag, usage] : after) {
    auto old = before.find(tag);
    emu::PoolUsage was = old == before.end() ? emu::PoolUsage{} : old->second;
    long bytes = long(usage.bytes) - long(was.bytes);
    long blocks = long(usage.blocks) - long(was.blocks);
    if (bytes == 0 && blocks == 0) continue;
    std::string what = std::string(figure) + ", tag " + emu::PoolTagText(tag);
    Row("pool in use per open port", what.c_str(), "%+ld bytes in %+ld blocks (%zu bytes in %zu blocks before)",
        bytes, blocks, was.bytes, was.blocks);
    changed = true;
  }
  if (!changed) Row("pool in use per open port", figure, "no change, any tag");
}

int Pool() {
  Rig rig(MachineOptions{}, 1);
  rig.machine.WaitForIdle();
  std::map<uint32_t, emu::PoolUsage> started = emu::PoolUsageByTag();
  std::string path = "\\\\.\\" + rig.sensors.front()->PortName();
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) Die("CreateFileA");
  rig.ports.push_back(port);
  rig.machine.AdvanceClock(std::chrono::milliseconds(10));
  PoolRows(started, "opened with the defaults, idle");
  std::map<uint32_t, emu::PoolUsage> opened = emu::PoolUsageByTag();
  if (!SetupComm(port, 65536, 4096)) Die("SetupComm");
  rig.machine.AdvanceClock(std::chrono::milliseconds(10));
  PoolRows(opened, "then SetupComm(65536, 4096)");
  return 0;
}

// ---- 8. machines per second ---------------------------------------------------------
// What a machine-per-input fuzz target pays before its input does anything:
// a fresh kernel, the driver, a sensor plugged and started, its port opened.
int Machines(size_t count) {
  std::vector<double> wall, cpu;
  for (size_t i = 0; i < count; ++i) {
    const double c = bench::ProcessCpuSeconds();
    const double w = bench::WallSeconds();
    {
      Rig rig(MachineOptions{}, 1);
      std::string path = "\\\\.\\" + rig.sensors.front()->PortName();
      HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (port == INVALID_HANDLE_VALUE) Die("CreateFileA");
      rig.ports.push_back(port);
      wall.push_back(bench::WallSeconds() - w);
      cpu.push_back(bench::ProcessCpuSeconds() - c);
    }
  }
  Row("machine: boot, load the driver, plug, start, open the port", "wall clock: median / p90 (CPU, median)",
      "%.2f ms / %.2f ms (%.2f ms CPU), %zu machines", 1e3 * bench::Percentile(wall, 50),
      1e3 * bench::Percentile(wall, 90), 1e3 * bench::Percentile(cpu, 50), count);
  return 0;
}

// ---- 9. one port and nine at full rate on the real clock -------------------------------
int Scale(size_t kibibytes) {
  const double limit = double(emu::usb::FiguresFor(BusSpeed::Full).BulkBytesPerSecond());
  for (size_t count : {size_t(1), size_t(9)}) {
    MachineOptions options;
    options.clock = emu::machine::Clock::Real;
    Rig rig(options, count);
    rig.SetSpeed(BusSpeed::Full);
    rig.OpenAll(/*overlapped=*/true);
    const double cpu = bench::ProcessCpuSeconds();
    const double wall = bench::WallSeconds();
    std::vector<bench::PortRun> runs =
        bench::RunLoopback(rig.machine, rig.sensors, rig.ports, kibibytes << 10, 4096);
    const double seconds = bench::WallSeconds() - wall;
    const double used = bench::ProcessCpuSeconds() - cpu;
    CheckRuns(runs);
    const double bytes = double(count) * double(kibibytes << 10);
    std::string what = std::to_string(count) + (count == 1 ? " port" : " ports") +
                       " at full speed, real clock (each sensor on a bus of its own)";
    char figure[128];
    std::snprintf(figure, sizeof figure, "aggregate read, share of %zu x %.0f B/s; CPU", count, limit);
    Row(what.c_str(), figure, "%.1f %% (%.2f MB/s); %.0f %% of a core, %.3f s per MiB", 100 * bytes / seconds / (double(count) * limit),
        bytes / seconds / 1e6, 100 * used / seconds, used / (bytes / kMiB));
  }
  return 0;
}

// ---- the paths alone, for callgrind ------------------------------------------------
int ReceiveOnly(size_t kibibytes) {
  MachineOptions options;
  Rig rig(options, 1, /*loopback=*/false);
  rig.OpenAll();
  size_t bytes = kibibytes << 10;
  // Filled in one go, so that counting instructions counts the path, not this.
  std::vector<uint8_t> data(bytes, 0x55);
  rig.sensors.front()->InjectReceived(data);
  std::vector<uint8_t> buffer(16384);
  size_t got = 0;
  while (got < bytes) {
    DWORD n = 0;
    if (!ReadFile(rig.ports.front(), buffer.data(), DWORD(buffer.size()), &n, nullptr) || n == 0) break;
    got += n;
  }
  std::printf("received %zu of %zu bytes\n", got, bytes);
  return got == bytes ? 0 : 1;
}

int TransmitOnly(size_t kibibytes) {
  MachineOptions options;
  Rig rig(options, 1, /*loopback=*/false);
  rig.OpenAll();
  size_t bytes = kibibytes << 10;
  std::vector<uint8_t> chunk(4096);
  for (size_t at = 0; at < bytes; at += chunk.size()) {
    DWORD n = 0;
    if (!WriteFile(rig.ports.front(), chunk.data(), DWORD(chunk.size()), &n, nullptr)) Die("WriteFile");
  }
  rig.machine.AdvanceClock(std::chrono::milliseconds(50));
  size_t sent = rig.sensors.front()->ReceivedFromHost().size();
  std::printf("sent %zu of %zu bytes\n", sent, bytes);
  return sent == bytes ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: orv_bench timed full|high [MiB] | untimed [MiB] | latency [count] | idle [s] |\n"
               "                 nine [KiB] | pool | machine [count] | scale [KiB] | rx KiB | tx KiB\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "timed") {
    if (argc < 3) return Usage();
    BusSpeed speed = std::strcmp(argv[2], "high") == 0 ? BusSpeed::High : BusSpeed::Full;
    return Timed(speed, Argument(argc, argv, 3, speed == BusSpeed::High ? 32 : 4));
  }
  if (command == "untimed") return Untimed(Argument(argc, argv, 2, 64));
  if (command == "latency") {
    size_t count = Argument(argc, argv, 2, 200);
    return Latency(count) | VirtualWriteLatency(count);
  }
  if (command == "idle") return Idle(Argument(argc, argv, 2, 5));
  if (command == "nine") return Nine(Argument(argc, argv, 2, 1024));
  if (command == "pool") return Pool();
  if (command == "machine") return Machines(Argument(argc, argv, 2, 50));
  if (command == "scale") return Scale(Argument(argc, argv, 2, 2048));
  if (command == "rx") return ReceiveOnly(Argument(argc, argv, 2, 1024));
  if (command == "tx") return TransmitOnly(Argument(argc, argv, 2, 1024));
  return Usage();
}
