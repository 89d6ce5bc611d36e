// The concurrent stress: the machine's thread drives rounds of open, traffic
// and close on every port and the machine events between and during them;
// five application threads per port issue the traffic. See concurrent_stress.h
// for what every seed must keep.
#include "concurrent_stress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <semaphore>
#include <sstream>
#include <thread>

#include "devices/descriptor_builder.h"
#include "devices/orv_sensor.h"
#include "driver/platform/nt_serial.h"
#include "emu/win32/win32_comm.h"

namespace reliability {

std::string CalmStreamMismatch(const std::vector<uint8_t>& heldOver, const std::vector<uint8_t>& sent,
                               const std::vector<uint8_t>& back) {
  std::vector<uint8_t> expected(heldOver);
  expected.insert(expected.end(), sent.begin(), sent.end());
  if (back == expected) return {};
  size_t at = size_t(std::mismatch(back.begin(), back.end(), expected.begin(), expected.end()).first - back.begin());
  return std::to_string(sent.size()) + " sent after " + std::to_string(heldOver.size()) +
         " held over from the last round, " + std::to_string(back.size()) + " read; they part at byte " +
         std::to_string(at);
}

namespace {

using emu::machine::Machine;
using emu::machine::Sensor;
using Clock = std::chrono::steady_clock;

// Byte values: each writer has its own range, so the reader can tell the two
// streams apart; the sensor's own bursts have a third. The flow-control
// characters, the immediate character and the error character are outside
// all three and are left out of every comparison.
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kErrorChar = 0xFD;
constexpr uint8_t kImmediate = 0xFE;
constexpr uint8_t kWriterBase[2] = {0x20, 0x80};
constexpr int kWriterSpan = 0x60;
constexpr uint8_t kBurstBase = 0xE0;
constexpr int kBurstSpan = 0x1C;
constexpr int kBurstStream = 2;

// Which stream a byte belongs to: 0 and 1 the writers, 2 the sensor's bursts,
// -1 none (control characters).
int StreamOf(uint8_t byte) {
  if (byte >= kWriterBase[0] && byte < kWriterBase[0] + kWriterSpan) return 0;
  if (byte >= kWriterBase[1] && byte < kWriterBase[1] + kWriterSpan) return 1;
  if (byte >= kBurstBase && byte < kBurstBase + kBurstSpan) return kBurstStream;
  return -1;
}

std::vector<uint8_t> Only(const std::vector<uint8_t>& bytes, int stream) {
  std::vector<uint8_t> out;
  for (uint8_t byte : bytes) {
    if (StreamOf(byte) == stream) out.push_back(byte);
  }
  return out;
}

// Where `part` stops being an in-order selection of `whole`, or npos.
size_t FirstOutOfOrder(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  size_t at = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    while (at < whole.size() && whole[at] != part[i]) ++at;
    if (at == whole.size()) return i;
    ++at;
  }
  return std::string::npos;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The last few things that crossed the sensor's wire, for a failure's text.
std::string WireTail(const Sensor& sensor, size_t count = 8) {
  static const char* const kKinds[] = {"control", "bulk", "interrupt", "abort", "reset"};
  std::vector<emu::usb::WireEvent> events = sensor.Wire().Events();
  std::string text = "; the wire ended with:";
  for (size_t i = events.size() > count ? events.size() - count : 0; i < events.size(); ++i) {
    const auto& event = events[i];
    char line[96];
    std::snprintf(line, sizeof line, " [%s %02X%s %zu bytes%s]", kKinds[int(event.kind)],
                  event.kind == emu::usb::WireKind::Control ? event.setup.bRequest : event.endpoint,
                  "", event.data.size(), event.stalled ? " stalled" : "");
    text += line;
  }
  return text;
}

// ---- the shared record of the run --------------------------------------------
class Findings {
 public:
  void Add(std::string text) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 40) list_.push_back(std::move(text));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::move(list_);
  }
  bool Any() {
    std::lock_guard lock(mutex_);
    return !list_.empty();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
};

enum class OpKind { Read, Write, Wait, XoffCounter };

const char* KindName(OpKind kind) {
  switch (kind) {
    case OpKind::Read: return "read";
    case OpKind::Write: return "write";
    case OpKind::Wait: return "wait on mask";
    case OpKind::XoffCounter: return "XOFF counter";
  }
  return "?";
}

// An overlapped request with the buffer and event it needs until it ends.
struct Pending {
  OpKind kind = OpKind::Read;
  OVERLAPPED ov{};
  std::vector<uint8_t> buffer;
  DWORD mask = 0;        // the wait's answer
  uint64_t order = 0;    // reads: the reader's issue order
  bool ended = false;
};

// Everything known about one port across the run. The application threads of
// a round write only their own parts (each writer its stream, the reader the
// reads); the machine's thread reads them once every thread says it is done.
struct Slot {
  int index = 0;
  std::string serial;
  Sensor* sensor = nullptr;              // the present incarnation
  std::vector<Sensor*> incarnations;     // every one, in plug order (wire logs)
  std::string portName;
  bool removalPending = false;           // pulled; the remove follows the close

  std::vector<uint8_t> offered[2];       // each writer's bytes, in issue order
  uint64_t offeredCount[2] = {0, 0};
  std::vector<std::vector<uint8_t>> reads;  // by issue order: what each read got
  std::mutex readsMutex;
  std::vector<uint8_t> bursts;           // what the sensor was told to send

  // ---- the round ----
  HANDLE port = INVALID_HANDLE_VALUE;
  bool overlappedHandle = true;
  bool calm = false;
  std::atomic<bool> pulled{false};        // surprise removal during the round
  std::atomic<bool> classTrouble{false};  // class requests refused or slow this round
  std::atomic<bool> lossy{false};         // a purge, a cancel or line trouble
  std::atomic<bool> overrunSeen{false};
  // A bulk endpoint was halted: without a pipe reset (which this system's
  // version may not make) the port fails its transfers until the sensor is
  // plugged again, which the next pause between rounds does.
  std::atomic<bool> endpointHalted{false};
  // Output could not reach the sensor this round (it took no data, or its
  // bulk-OUT endpoint is halted): the port reports the loss as a device
  // error on the write it hit, or on the next one.
  std::atomic<bool> outputTrouble{false};
  std::atomic<bool> stop{false};
  size_t wireAtRoundStart = 0;
  DWORD calmLeft = 0;
  size_t abortsAtRoundStart = 0;  // bytes still in the port after a calm round's drain
  size_t readsAtRoundStart = 0;
  size_t burstsAtRoundStart = 0;
  // What the sensor still had for the host when the round's open began (the
  // last round's loopback or bursts, which no read took before the close):
  // it reaches the reader before anything of this round. Set by the
  // machine's thread at the open, read by it after the close.
  std::vector<uint8_t> heldOverAtRoundStart;
  size_t offeredAtRoundStart[2] = {0, 0};
};

struct ThreadState {
  std::string name;
  std::atomic<const char*> doing{"starting"};
  std::atomic<bool> done{false};
  // Left to the machine's thread at the end; the thread stays until they are done.
  std::vector<std::unique_ptr<Pending>> pending;
};

// ---- what Windows could answer ------------------------------------------------
bool IsGone(NTSTATUS status) {
  return status == STATUS_DELETE_PENDING || status == STATUS_NO_SUCH_DEVICE ||
         status == STATUS_DEVICE_REMOVED || status == STATUS_DEVICE_NOT_CONNECTED;
}

bool IsGoneError(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND || error == ERROR_DEVICE_REMOVED ||
         error == ERROR_DEVICE_NOT_CONNECTED;
}

class Run {
 public:
  explicit Run(const ConcurrentStressPlan& plan) : plan_(plan), random_(plan.seed) {}
  ConcurrentStressOutcome Go();

 private:
  // machine side
  void PlugSlot(Slot& slot);
  void Round(int round);
  bool OpenSlot(Slot& slot, std::mt19937& random);
  void MachineEvent(Slot& slot);
  void Release(Slot& slot, bool readerDone);
  DWORD ReadRecorded(Slot& slot, const char* call);
  void CloseSlot(Slot& slot, std::vector<std::unique_ptr<ThreadState>>& threads);
  void Drain(Slot& slot);
  void QuietEvents();
  void CheckStreams(Slot& slot);
  void CheckCalmRound(Slot& slot);
  void CheckReports(const char* when);

  // application side
  void ReaderProgram(Slot& slot, ThreadState& self, uint64_t seed);
  void WriterProgram(Slot& slot, ThreadState& self, int writer, uint64_t seed);
  void WaiterProgram(Slot& slot, ThreadState& self, uint64_t seed);
  void FiddlerProgram(Slot& slot, ThreadState& self, uint64_t seed);

  std::unique_ptr<Pending> Start(Slot& slot, OpKind kind, size_t length);
  bool Issue(Slot& slot, Pending& op, const std::vector<uint8_t>& input = {});
  void Reap(Slot& slot, ThreadState& self, bool wait);
  void Finish(Slot& slot, Pending& op);
  void CheckEnd(Slot& slot, OpKind kind, NTSTATUS status, size_t information, size_t requested,
                DWORD mask);
  void CheckError(Slot& slot, const char* call, DWORD error, bool resourcesAllowed = false);
  void RecordRead(Slot& slot, uint64_t order, const uint8_t* bytes, size_t count);
  void Count() { operations_.fetch_add(1, std::memory_order_relaxed); }
  // A call of an application thread has returned.
  void Returned() { returns_.fetch_add(1, std::memory_order_relaxed); }
  bool OutOfTime() const {
    return plan_.wallSecondsLimit > 0 &&
           std::chrono::duration<double>(Clock::now() - began_).count() > plan_.wallSecondsLimit;
  }
  // ORV_CSTRESS_TRACE=1: what the machine's thread does, as it does it.
  template <typename... Args>
  void Trace(const Slot& slot, const char* format, Args... args) {
    if (!trace_) return;
    std::fprintf(stderr, "[ trace    ] %8lld ms port %d round %d: ", (long long)machine_->Now().count() / 1000,
                 slot.index, round_);
    std::fprintf(stderr, format, args...);
    std::fputc('\n', stderr);
  }
  void Fail(const Slot& slot, const std::string& text) {
    findings_.Add("port " + std::to_string(slot.index) + " (" + slot.portName + "), round " +
                  std::to_string(round_) + ": " + text);
  }

  DCB RandomState(Slot& slot, std::mt19937& random, bool calm);
  COMMTIMEOUTS RandomTimeouts(std::mt19937& random, const Slot& slot);

  ConcurrentStressPlan plan_;
  std::mt19937 random_;  // the machine's thread's own
  std::unique_ptr<Machine> machine_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Findings findings_;
  std::atomic<uint64_t> operations_{0};
  std::atomic<uint64_t> returns_{0};
  uint64_t bytesEchoed_ = 0;
  uint64_t calmRounds_ = 0;
  int round_ = 0;
  Clock::time_point began_ = Clock::now();
  bool trace_ = std::getenv("ORV_CSTRESS_TRACE") != nullptr;
};

// ---- requests ------------------------------------------------------------------
std::unique_ptr<Pending> Run::Start(Slot&, OpKind kind, size_t length) {
  auto op = std::make_unique<Pending>();
  op->kind = kind;
  op->buffer.resize(length);
  op->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return op;
}

// Issues an overlapped request on the round's handle. True when it is in
// flight or done (Finish has been called for what is done).
bool Run::Issue(Slot& slot, Pending& op, const std::vector<uint8_t>& input) {
  Count();
  BOOL ok = FALSE;
  DWORD count = 0;
  switch (op.kind) {
    case OpKind::Read:
      ok = ReadFile(slot.port, op.buffer.data(), DWORD(op.buffer.size()), &count, &op.ov);
      break;
    case OpKind::Write:
      ok = WriteFile(slot.port, op.buffer.data(), DWORD(op.buffer.size()), &count, &op.ov);
      break;
    case OpKind::Wait:
      ok = WaitCommEvent(slot.port, &op.mask, &op.ov);
      break;
    case OpKind::XoffCounter:
      ok = DeviceIoControl(slot.port, IOCTL_SERIAL_XOFF_COUNTER, const_cast<uint8_t*>(input.data()),
                           DWORD(input.size()), nullptr, 0, &count, &op.ov);
      break;
  }
  if (ok || GetLastError() == ERROR_IO_PENDING) return true;
  // Refused at once: the request never reached the point of pending.
  DWORD error = GetLastError();
  op.ended = true;
  CheckError(slot, KindName(op.kind), error, false);
  if (op.kind == OpKind::Read) RecordRead(slot, op.order, nullptr, 0);
  return false;
}

void Run::Finish(Slot& slot, Pending& op) {
  op.ended = true;
  NTSTATUS status = NTSTATUS(__atomic_load_n(&op.ov.Internal, __ATOMIC_ACQUIRE));
  size_t information = op.ov.InternalHigh;
  CheckEnd(slot, op.kind, status, information, op.buffer.size(), op.mask);
  if (op.kind == OpKind::Read) {
    RecordRead(slot, op.order, op.buffer.data(), std::min(information, op.buffer.size()));
  }
}

// Collects what has ended; with `wait`, waits a little for the oldest first.
void Run::Reap(Slot& slot, ThreadState& self, bool wait) {
  if (wait && !self.pending.empty()) {
    WaitForSingleObject(self.pending.front()->ov.hEvent, 1 + DWORD(Mix(operations_) % 40));
  }
  for (auto it = self.pending.begin(); it != self.pending.end();) {
    Pending& op = **it;
    if (!HasOverlappedIoCompleted(&op.ov)) {
      ++it;
      continue;
    }
    // The event is set after the status is written; the status alone says done.
    Finish(slot, op);
    CloseHandle(op.ov.hEvent);
    it = self.pending.erase(it);
  }
}

void Run::RecordRead(Slot& slot, uint64_t order, const uint8_t* bytes, size_t count) {
  std::lock_guard lock(slot.readsMutex);
  if (slot.reads.size() <= order) slot.reads.resize(order + 1);
  slot.reads[order].assign(bytes, bytes + count);
}

void Run::CheckEnd(Slot& slot, OpKind kind, NTSTATUS status, size_t information, size_t requested,
                   DWORD mask) {
  std::string what = std::string(KindName(kind)) + " of " + std::to_string(requested) + " ended with " +
                     Hex(uint32_t(status)) + ", " + std::to_string(information) + " bytes";
  if (status == STATUS_PENDING) return Fail(slot, what + ": still pending");
  if (IsGone(status)) {
    if (!slot.pulled) Fail(slot, what + ": a removal status on a present sensor");
    return;
  }
  if (status == STATUS_UNSUCCESSFUL && slot.endpointHalted) return;
  if (status == STATUS_IO_DEVICE_ERROR && (kind == OpKind::Write || kind == OpKind::XoffCounter) &&
      (slot.outputTrouble || slot.endpointHalted)) {
    return;
  }
  if (status == STATUS_CANCELLED) {
    bool transfer = kind == OpKind::Write || kind == OpKind::Read;
    if (transfer && information > requested) Fail(slot, what + ": more than asked");
    return;
  }
  switch (kind) {
    case OpKind::Read:
      if (status != STATUS_SUCCESS && status != STATUS_TIMEOUT) Fail(slot, what);
      else if (information > requested) Fail(slot, what + ": more than asked");
      break;
    case OpKind::Write:
      if (status == STATUS_SUCCESS && information != requested) Fail(slot, what + ": a short success");
      else if (status == STATUS_TIMEOUT && information > requested) Fail(slot, what + ": more than asked");
      else if (status != STATUS_SUCCESS && status != STATUS_TIMEOUT) Fail(slot, what);
      break;
    case OpKind::Wait: {
      constexpr DWORD kAllEvents = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD |
                                   EV_BREAK | EV_ERR | EV_RING | EV_PERR | EV_RX80FULL | EV_EVENT1 |
                                   EV_EVENT2;
      if (status == STATUS_INVALID_PARAMETER) break;  // no mask, or another wait pending
      if (status != STATUS_SUCCESS) Fail(slot, what);
      else if (information != sizeof(DWORD)) Fail(slot, what + ": not one mask");
      else if ((mask & ~kAllEvents) != 0) Fail(slot, what + ": events " + Hex(mask));
      break;
    }
    case OpKind::XoffCounter:
      if (status != STATUS_SUCCESS && status != STATUS_SERIAL_COUNTER_TIMEOUT &&
          status != STATUS_SERIAL_MORE_WRITES && status != STATUS_INVALID_PARAMETER &&
          status != STATUS_TIMEOUT)  // its character is queued as a write, with the write timeouts
        Fail(slot, what);
      break;
  }
}

// A call that failed at once: the error must be one the platform gives for it.
void Run::CheckError(Slot& slot, const char* call, DWORD error, bool resourcesAllowed) {
  if (IsGoneError(error)) {
    if (!slot.pulled) Fail(slot, std::string(call) + " failed with removal error " + std::to_string(error));
    return;
  }
  switch (error) {
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_PARAMETER:
      return;
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_NOT_ENOUGH_MEMORY:
      if (resourcesAllowed) return;
      break;
    case ERROR_IO_DEVICE:
      // Output lost on the way to a sensor that took none or stalled it.
      if (slot.outputTrouble || slot.endpointHalted) return;
      break;
    case ERROR_SEM_TIMEOUT:
    case ERROR_GEN_FAILURE:
      // A class request the sensor refused or answered too late, or a
      // transfer on a halted endpoint.
      if (slot.classTrouble || slot.endpointHalted) return;
      break;
    default:
      break;
  }
  Fail(slot, std::string(call) + " failed with error " + std::to_string(error));
}

// ---- settings --------------------------------------------------------------------
DCB Run::RandomState(Slot& slot, std::mt19937& random, bool calm) {
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(slot.port, &dcb)) {
    CheckError(slot, "GetCommState", GetLastError());
    dcb.DCBlength = sizeof dcb;
  }
  static const DWORD kRates[] = {CBR_1200, CBR_9600, CBR_19200, CBR_57600, CBR_115200, 230400, 921600};
  dcb.BaudRate = kRates[pick(7)];
  dcb.fBinary = 1;
  dcb.ByteSize = 8;  // seven would mask the writers' upper range
  dcb.Parity = calm ? NOPARITY : BYTE(pick(3));
  dcb.fParity = dcb.Parity != NOPARITY;
  dcb.StopBits = pick(2) ? ONESTOPBIT : TWOSTOPBITS;
  dcb.fOutxCtsFlow = pick(4) == 0;
  dcb.fOutxDsrFlow = pick(4) == 0;
  dcb.fDtrControl = pick(3);
  dcb.fRtsControl = pick(4);
  dcb.fDsrSensitivity = calm ? 0 : pick(6) == 0;
  dcb.fTXContinueOnXoff = pick(2);
  dcb.fOutX = pick(3) == 0;
  dcb.fInX = pick(3) == 0;
  dcb.fErrorChar = calm ? 0 : pick(4) == 0;
  dcb.fNull = 0;  // the streams have no NUL; stripping would change nothing
  dcb.fAbortOnError = calm ? 0 : pick(5) == 0;
  dcb.XonChar = char(kXon);
  dcb.XoffChar = char(kXoff);
  dcb.ErrorChar = char(kErrorChar);
  dcb.EofChar = 0x1A;
  dcb.EvtChar = char(kWriterBase[pick(2)] + pick(kWriterSpan));
  dcb.XonLim = WORD(pick(2048));
  dcb.XoffLim = WORD(pick(2048));
  if (!calm && (dcb.fDsrSensitivity || dcb.fErrorChar || dcb.fAbortOnError)) slot.lossy = true;
  return dcb;
}

// Read timeouts always end: a read that waits with no limit would keep a
// synchronous caller for good. The write side may have none on an overlapped
// handle; a synchronous handle serves one call at a time, so a write held for
// good there would shut every other thread out, the one that could lift the
// hold included.
COMMTIMEOUTS Run::RandomTimeouts(std::mt19937& random, const Slot& slot) {
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  COMMTIMEOUTS timeouts{};
  switch (pick(4)) {
    case 0:  // whatever is there
      timeouts.ReadIntervalTimeout = MAXDWORD;
      break;
    case 1:  // a total limit, with a gap limit now and then
      timeouts.ReadTotalTimeoutConstant = 1 + pick(800);
      timeouts.ReadTotalTimeoutMultiplier = pick(3);
      if (pick(2)) timeouts.ReadIntervalTimeout = 1 + pick(30);
      break;
    case 2:  // the first byte or the constant
      timeouts.ReadIntervalTimeout = MAXDWORD;
      timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
      timeouts.ReadTotalTimeoutConstant = 1 + pick(500);
      break;
    default:
      timeouts.ReadTotalTimeoutConstant = 1 + pick(3000);
      break;
  }
  if (!slot.overlappedHandle || (!slot.calm && pick(2))) {
    timeouts.WriteTotalTimeoutConstant = slot.overlappedHandle ? 1 + pick(400) : 200 + pick(2000);
    timeouts.WriteTotalTimeoutMultiplier = pick(2);
  }
  return timeouts;
}

// ---- application threads ------------------------------------------------------------
void Run::ReaderProgram(Slot& slot, ThreadState& self, uint64_t seed) {
  std::mt19937 random{uint32_t(seed)};
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  for (int i = 0; i < plan_.operationsPerThread && !slot.stop && !OutOfTime(); ++i) {
    uint32_t choice = pick(10);
    if (!slot.overlappedHandle) {
      // A synchronous read: it ends by the timeouts, which always end.
      self.doing = "synchronous read";
      std::vector<uint8_t> buffer(1 + pick(pick(4) == 0 ? 4096 : 300));
      uint64_t order;
      {
        std::lock_guard lock(slot.readsMutex);
        order = slot.reads.size();
        slot.reads.emplace_back();
      }
      DWORD count = 0;
      Count();
      BOOL ok = ReadFile(slot.port, buffer.data(), DWORD(buffer.size()), &count, nullptr);
      if (!ok) CheckError(slot, "ReadFile", GetLastError());
      if (count > buffer.size()) Fail(slot, "ReadFile returned more than asked");
      RecordRead(slot, order, buffer.data(), std::min<size_t>(count, buffer.size()));
      Returned();
      if (pick(3) == 0) Sleep(pick(20));
      continue;
    }
    if (choice < 6 && self.pending.size() < 4) {
      self.doing = "overlapped read";
      auto op = Start(slot, OpKind::Read, 1 + pick(pick(4) == 0 ? 4096 : 300));
      {
        std::lock_guard lock(slot.readsMutex);
        op->order = slot.reads.size();
        slot.reads.emplace_back();
      }
      if (Issue(slot, *op)) {
        self.pending.push_back(std::move(op));
      } else {
        CloseHandle(op->ov.hEvent);
      }
    } else if (choice == 6 && !slot.calm) {
      self.doing = "CancelIo";
      Count();
      if (!CancelIo(slot.port)) CheckError(slot, "CancelIo", GetLastError());
      slot.lossy = true;
    } else if (choice == 7) {
      self.doing = "sleep";
      Sleep(pick(30));
    }
    Returned();
    self.doing = "reaping";
    Reap(slot, self, pick(2) == 0);
  }
  self.doing = "done";
}

void Run::WriterProgram(Slot& slot, ThreadState& self, int writer, uint64_t seed) {
  std::mt19937 random{uint32_t(seed)};
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  auto fill = [&](std::vector<uint8_t>& bytes) {
    for (auto& byte : bytes) {
      byte = uint8_t(kWriterBase[writer] +
                     Mix(plan_.seed * 1000003ull + uint64_t(slot.index) * 31 + uint64_t(writer) * 7 +
                         (slot.offeredCount[writer]++ << 8)) % kWriterSpan);
    }
    slot.offered[writer].insert(slot.offered[writer].end(), bytes.begin(), bytes.end());
  };
  for (int i = 0; i < plan_.operationsPerThread && !slot.stop && !OutOfTime(); ++i) {
    uint32_t choice = pick(10);
    size_t length = 1 + pick(pick(5) == 0 ? 2048 : 200);
    if (!slot.overlappedHandle) {
      self.doing = "synchronous write";
      std::vector<uint8_t> bytes(length);
      fill(bytes);
      DWORD count = 0;
      Count();
      BOOL ok = WriteFile(slot.port, bytes.data(), DWORD(bytes.size()), &count, nullptr);
      if (!ok) CheckError(slot, "WriteFile", GetLastError());
      if (count > bytes.size()) Fail(slot, "WriteFile wrote more than asked");
      Returned();
      if (pick(3) == 0) Sleep(pick(20));
      continue;
    }
    if (choice < 6 && self.pending.size() < 3) {
      self.doing = "overlapped write";
      auto op = Start(slot, OpKind::Write, length);
      fill(op->buffer);
      if (Issue(slot, *op)) {
        self.pending.push_back(std::move(op));
      } else {
        CloseHandle(op->ov.hEvent);
      }
    } else if (choice == 6 && !slot.calm) {
      self.doing = "CancelIo";
      Count();
      if (!CancelIo(slot.port)) CheckError(slot, "CancelIo", GetLastError());
      slot.lossy = true;
    } else if (choice == 7 && pick(4) == 0 && slot.overlappedHandle) {
      // The flush waits for output with no limit, so not on a handle that
      // serves one call at a time.
      self.doing = "FlushFileBuffers";
      Count();
      if (!FlushFileBuffers(slot.port)) CheckError(slot, "FlushFileBuffers", GetLastError());
    } else if (choice == 8) {
      self.doing = "sleep";
      Sleep(pick(30));
    }
    Returned();
    self.doing = "reaping";
    Reap(slot, self, pick(2) == 0);
  }
  self.doing = "done";
}

void Run::WaiterProgram(Slot& slot, ThreadState& self, uint64_t seed) {
  std::mt19937 random{uint32_t(seed)};
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  static const DWORD kMasks[] = {EV_RXCHAR, EV_TXEMPTY, EV_DSR | EV_RLSD | EV_RING, EV_ERR | EV_BREAK,
                                 EV_RXFLAG | EV_RX80FULL, EV_RXCHAR | EV_TXEMPTY | EV_DSR | EV_ERR, 0};
  for (int i = 0; i < plan_.operationsPerThread && !slot.stop && !OutOfTime(); ++i) {
    switch (pick(6)) {
      case 0: {
        self.doing = "SetCommMask";
        Count();
        if (!SetCommMask(slot.port, kMasks[pick(7)])) CheckError(slot, "SetCommMask", GetLastError());
        break;
      }
      case 1:
      case 2:
        // A synchronous wait would hold a synchronous handle until an event
        // that may never come: only on an overlapped handle.
        if (slot.overlappedHandle && self.pending.empty()) {
          self.doing = "overlapped WaitCommEvent";
          auto op = Start(slot, OpKind::Wait, 0);
          if (Issue(slot, *op)) {
            self.pending.push_back(std::move(op));
          } else {
            CloseHandle(op->ov.hEvent);
          }
        }
        break;
      case 3: {
        self.doing = "ClearCommError";
        DWORD errors = 0;
        COMSTAT stat{};
        Count();
        if (!ClearCommError(slot.port, &errors, &stat)) {
          CheckError(slot, "ClearCommError", GetLastError());
        } else if (errors & (CE_RXOVER | CE_OVERRUN)) {
          slot.overrunSeen = true;
        }
        break;
      }
      case 4: {
        self.doing = "status queries";
        DWORD modem = 0;
        COMMPROP properties{};
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        Count();
        if (!GetCommModemStatus(slot.port, &modem)) CheckError(slot, "GetCommModemStatus", GetLastError());
        Count();
        if (!GetCommProperties(slot.port, &properties)) CheckError(slot, "GetCommProperties", GetLastError());
        Count();
        if (!GetCommState(slot.port, &dcb)) CheckError(slot, "GetCommState", GetLastError());
        break;
      }
      default:
        self.doing = "sleep";
        Sleep(pick(40));
        break;
    }
    Returned();
    self.doing = "reaping";
    Reap(slot, self, pick(2) == 0);
  }
  self.doing = "done";
}

void Run::FiddlerProgram(Slot& slot, ThreadState& self, uint64_t seed) {
  std::mt19937 random{uint32_t(seed)};
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  for (int i = 0; i < plan_.operationsPerThread && !slot.stop && !OutOfTime(); ++i) {
    switch (pick(11)) {
      case 0:
        if (!slot.calm) {
          self.doing = "PurgeComm";
          DWORD flags = 1 + pick(15);
          slot.lossy = true;
          Count();
          if (!PurgeComm(slot.port, flags)) CheckError(slot, "PurgeComm", GetLastError());
        }
        break;
      case 1: {
        self.doing = "SetCommState";
        DCB dcb = RandomState(slot, random, slot.calm);
        Count();
        if (!SetCommState(slot.port, &dcb)) CheckError(slot, "SetCommState", GetLastError());
        break;
      }
      case 2: {
        self.doing = "SetCommTimeouts";
        COMMTIMEOUTS timeouts = RandomTimeouts(random, slot);
        Count();
        if (!SetCommTimeouts(slot.port, &timeouts)) CheckError(slot, "SetCommTimeouts", GetLastError());
        break;
      }
      case 3:
        self.doing = "TransmitCommChar";
        Count();
        if (!TransmitCommChar(slot.port, char(kImmediate))) CheckError(slot, "TransmitCommChar", GetLastError());
        break;
      case 4: {
        self.doing = "XOFF counter";
        SERIAL_XOFF_COUNTER counter{};
        // No time limit only where nothing waits for it: an overlapped request
        // that the close ends.
        counter.Timeout = slot.overlappedHandle && pick(4) == 0 ? 0 : 1 + pick(2000);
        counter.Counter = LONG(pick(6)) - 1;
        counter.XoffChar = char(kXoff);
        std::vector<uint8_t> input(reinterpret_cast<uint8_t*>(&counter),
                                   reinterpret_cast<uint8_t*>(&counter) + sizeof counter);
        if (slot.overlappedHandle) {
          auto op = Start(slot, OpKind::XoffCounter, 0);
          if (Issue(slot, *op, input)) {
            self.pending.push_back(std::move(op));
          } else {
            CloseHandle(op->ov.hEvent);
          }
        } else {
          DWORD count = 0;
          Count();
          if (!DeviceIoControl(slot.port, IOCTL_SERIAL_XOFF_COUNTER, input.data(), DWORD(input.size()),
                               nullptr, 0, &count, nullptr)) {
            DWORD error = GetLastError();
            if (error != ERROR_COUNTER_TIMEOUT && error != ERROR_MORE_WRITES) {
              CheckError(slot, "XOFF counter", error);
            }
          }
        }
        break;
      }
      case 5: {
        self.doing = "EscapeCommFunction";
        static const DWORD kFunctions[] = {SETXOFF, SETXON, SETRTS, CLRRTS, SETDTR, CLRDTR, SETBREAK};
        DWORD function = kFunctions[pick(7)];
        if (slot.calm && (function == SETXOFF || function == SETBREAK)) break;
        Count();
        if (!EscapeCommFunction(slot.port, function)) CheckError(slot, "EscapeCommFunction", GetLastError());
        if (function == SETBREAK || function == SETXOFF) {
          Sleep(pick(50));
          Count();
          if (!EscapeCommFunction(slot.port, function == SETBREAK ? CLRBREAK : SETXON))
            CheckError(slot, "EscapeCommFunction", GetLastError());
        }
        break;
      }
      case 6:
        if (!slot.calm) {
          self.doing = "SetupComm";
          Count();
          if (!SetupComm(slot.port, 64 + pick(16384), pick(8192)))
            CheckError(slot, "SetupComm", GetLastError(), true);
        }
        break;
      case 7: {
        // The port is exclusive: a second open is refused.
        self.doing = "second CreateFile";
        std::string path = "\\\\.\\" + slot.portName;
        Count();
        HANDLE again = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
        if (again != INVALID_HANDLE_VALUE) {
          Fail(slot, "a second open of an open port succeeded");
          CloseHandle(again);
        } else if (GetLastError() != ERROR_ACCESS_DENIED &&
                   // refused as every request is while a flush is being dispatched
                   GetLastError() != ERROR_OPERATION_ABORTED &&
                   !(slot.pulled && GetLastError() == ERROR_FILE_NOT_FOUND)) {
          Fail(slot, "a second open failed with error " + std::to_string(GetLastError()));
        }
        break;
      }
      case 8:
        if (!slot.calm) {
          self.doing = "CancelIo";
          Count();
          if (!CancelIo(slot.port)) CheckError(slot, "CancelIo", GetLastError());
        }
        break;
      case 9: {
        self.doing = "SetCommMask";
        Count();
        if (!SetCommMask(slot.port, pick(2) ? EV_RXCHAR | EV_TXEMPTY : EV_DSR | EV_ERR))
          CheckError(slot, "SetCommMask", GetLastError());
        break;
      }
      default:
        self.doing = "sleep";
        Sleep(pick(40));
        break;
    }
    Returned();
    self.doing = "reaping";
    Reap(slot, self, pick(2) == 0);
  }
  self.doing = "done";
}

// ---- the machine's side -----------------------------------------------------------------
void Run::PlugSlot(Slot& slot) {
  Count();
  emu::machine::SensorSpec plan;
  plan.serial = slot.serial;
  slot.sensor = &machine_->Plug(plan);
  slot.incarnations.push_back(slot.sensor);
  if (slot.sensor->StartStatus() != STATUS_SUCCESS) {
    Fail(slot, "plugging the sensor: start " + Hex(uint32_t(slot.sensor->StartStatus())));
  }
  std::string name = slot.sensor->PortName();
  if (name.empty()) Fail(slot, "plugged sensor has no port");
  if (!slot.portName.empty() && name != slot.portName) {
    Fail(slot, "the sensor came back as " + name + " instead of " + slot.portName);
  }
  if (!name.empty()) slot.portName = name;
}

bool Run::OpenSlot(Slot& slot, std::mt19937& random) {
  std::string path = "\\\\.\\" + slot.portName;
  slot.overlappedHandle = random() % 4 != 0;
  // Every Plug and Play start gives the port its default line settings,
  // which keep only the low seven bits of a received byte until the
  // application sets the word length: a byte the sensor still held from the
  // last round (an immediate 0xFE, a burst, the other writer's) would reach
  // the reader as a byte of writer 0's range. The sensor holds back what it
  // has for the host until this open's settings are in place. (A halted
  // endpoint stays halted: its stall is the sensor's to keep.)
  bool holding = !slot.endpointHalted;
  if (holding) slot.sensor->Device().SetEndpointBehaviour(devices::kBulkInEndpoint, emu::usb::Answer::Nak);
  slot.heldOverAtRoundStart = slot.sensor->Device().HeldForHost();
  struct LetGo {
    Sensor* sensor;
    bool holding;
    ~LetGo() {
      if (holding) sensor->Device().SetEndpointBehaviour(devices::kBulkInEndpoint, emu::usb::Answer::Ack);
    }
  } letGo{slot.sensor, holding};
  Count();
  slot.port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          slot.overlappedHandle ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (slot.port == INVALID_HANDLE_VALUE) {
    // A port whose bulk-IN endpoint is halted cannot post its read.
    if (slot.endpointHalted && GetLastError() == ERROR_GEN_FAILURE) return false;
    Fail(slot, "open failed with error " + std::to_string(GetLastError()) + WireTail(*slot.sensor));
    return false;
  }
  // Timeouts that end, before any thread reads (a fresh port has none).
  COMMTIMEOUTS timeouts = RandomTimeouts(random, slot);
  Count();
  if (!SetCommTimeouts(slot.port, &timeouts)) CheckError(slot, "SetCommTimeouts", GetLastError());
  DCB dcb = RandomState(slot, random, true);
  Count();
  if (!SetCommState(slot.port, &dcb)) CheckError(slot, "SetCommState", GetLastError());
  return true;
}

void Run::MachineEvent(Slot& slot) {
  auto pick = [this](uint32_t n) { return uint32_t(random_() % n); };
  if (slot.pulled) return;
  Sensor& sensor = *slot.sensor;
  Count();
  uint32_t event = pick(slot.calm ? 3 : 10);
  Trace(slot, "machine event %u", event);
  switch (event) {
    case 0: {  // a burst; now and then past the XOFF threshold
      std::vector<uint8_t> burst(pick(4) == 0 ? 2000 + pick(10000) : 1 + pick(600));
      for (auto& byte : burst) byte = uint8_t(kBurstBase + pick(kBurstSpan));
      slot.bursts.insert(slot.bursts.end(), burst.begin(), burst.end());
      sensor.InjectReceived(burst);
      break;
    }
    case 1: {
      emu::machine::SerialState state;
      state.dcd = pick(2);
      state.dsr = pick(3) != 0;
      state.ring = pick(4) == 0;
      sensor.SetSerialState(state);
      break;
    }
    case 2:
      // Late answers (under the one-second limit in a calm round).
      if (pick(2)) {
        sensor.SlowClassRequests(std::chrono::milliseconds(slot.calm ? 50 + pick(400) : 200 + pick(1500)));
        slot.classTrouble = true;
      } else {
        sensor.RestoreClassRequests();
      }
      break;
    case 3:
      slot.lossy = true;
      sensor.SignalLineErrors(pick(2), pick(2), pick(2));
      break;
    case 4:
      slot.lossy = true;
      sensor.SignalBreak();
      break;
    case 5:
      slot.classTrouble = true;
      sensor.StallClassRequests();
      break;
    case 6: {
      bool taking = pick(2);
      if (!taking) slot.outputTrouble = true;
      sensor.SetTakingData(taking);
      slot.lossy = true;
      break;
    }
    case 7:
      slot.lossy = true;
      slot.endpointHalted = true;
      slot.outputTrouble = true;
      sensor.StallEndpoint(pick(2) ? devices::kBulkInEndpoint : devices::kBulkOutEndpoint);
      break;
    case 8:
      sensor.RestoreClassRequests();
      sensor.SetTakingData(true);
      break;
    default:
      if (pick(6) == 0) {
        // The sensor is pulled with the port open; the remove follows the close.
        slot.lossy = true;
        slot.pulled = true;
        machine_->Unplug(sensor, emu::machine::Removal::Surprise);
        slot.removalPending = true;
      }
      break;
  }
}

// Ends whatever holds output or waits, so each thread's last call returns.
// Input that nobody reads holds output as well: a loopback sensor takes no
// more while it still has data for a port whose receive buffer is full. So
// once the reader has gone, what the port holds is read out (and recorded
// like the reader's reads, so the streams are still compared whole).
void Run::Release(Slot& slot, bool readerDone) {
  // With abort-on-error, line errors not yet taken refuse every request but
  // this one: the calls below would not reach the port.
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(slot.port, &errors, &status) && (errors & (CE_RXOVER | CE_OVERRUN))) {
    slot.overrunSeen = true;
  }
  if (!slot.pulled) {
    slot.sensor->RestoreClassRequests();
    slot.sensor->SetTakingData(true);
    emu::machine::SerialState state;
    state.dsr = true;
    state.dcd = true;
    slot.sensor->SetSerialState(state);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(slot.port, &dcb)) {
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fOutX = 0;
    dcb.fDsrSensitivity = 0;
    SetCommState(slot.port, &dcb);
  }
  EscapeCommFunction(slot.port, SETXON);
  EscapeCommFunction(slot.port, CLRBREAK);
  SetCommMask(slot.port, 0);
  if (!readerDone || slot.pulled) return;
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(slot.port, &timeouts)) return;
  // Reads return at once with what is there; the write timeouts stay.
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  SetCommTimeouts(slot.port, &timeouts);
  for (int i = 0; i < 32 && ReadRecorded(slot, "ReadFile of the held input") != 0; ++i) {
  }
}

// One read by the machine's thread, recorded in issue order with the
// reader's; the handle's read timeouts decide how long it waits.
DWORD Run::ReadRecorded(Slot& slot, const char* call) {
  std::vector<uint8_t> buffer(4096);
  uint64_t order;
  {
    std::lock_guard lock(slot.readsMutex);
    order = slot.reads.size();
    slot.reads.emplace_back();
  }
  DWORD count = 0;
  BOOL ok;
  if (slot.overlappedHandle) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ok = ReadFile(slot.port, buffer.data(), DWORD(buffer.size()), &count, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(slot.port, &ov, &count, TRUE);
    CloseHandle(ov.hEvent);
  } else {
    ok = ReadFile(slot.port, buffer.data(), DWORD(buffer.size()), &count, nullptr);
  }
  if (!ok) {
    CheckError(slot, call, GetLastError());
    count = 0;
  }
  RecordRead(slot, order, buffer.data(), count);
  return count;
}

// What is still in the port once the threads are done: read until nothing
// more comes, so a calm round can be compared whole. The service that takes
// received bytes in also sends the control lines, and waits for each class
// request: a sensor answering late (as a calm round allows) holds reception
// back meanwhile, so the sensor answers at once from here on, and quiet means
// no byte for longer than any class request may take.
void Run::Drain(Slot& slot) {
  slot.sensor->RestoreClassRequests();
  COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 500, 0, 0};
  SetCommTimeouts(slot.port, &timeouts);
  for (int quiet = 0; quiet < 3;) {
    quiet = ReadRecorded(slot, "draining ReadFile") == 0 ? quiet + 1 : 0;
  }
}

void Run::CloseSlot(Slot& slot, std::vector<std::unique_ptr<ThreadState>>& threads) {
  if (slot.calm && !slot.lossy && !slot.pulled) {
    Drain(slot);
    // An overrun is a documented loss: the port's own count says whether one
    // happened (ClearCommError would only say it for errors not yet taken).
    SERIALPERF_STATS stats{};
    DWORD returned = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(slot.port, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats, &returned,
                              slot.overlappedHandle ? &ov : nullptr);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(slot.port, &ov, &returned, TRUE);
    CloseHandle(ov.hEvent);
    if (!ok || stats.BufferOverrunErrorCount != 0 || stats.SerialOverrunErrorCount != 0) slot.overrunSeen = true;
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(slot.port, &errors, &status)) {
      slot.calmLeft = status.cbInQue;
      if (errors & (CE_RXOVER | CE_OVERRUN)) slot.overrunSeen = true;
    }
  }
  std::vector<std::unique_ptr<Pending>> left;
  for (auto& thread : threads) {
    for (auto& op : thread->pending) left.push_back(std::move(op));
    thread->pending.clear();
  }
  Count();
  // Closing with requests outstanding: the cleanup ends every one of them.
  if (!CloseHandle(slot.port)) Fail(slot, "CloseHandle failed with error " + std::to_string(GetLastError()));
  slot.port = INVALID_HANDLE_VALUE;
  for (auto& op : left) {
    if (WaitForSingleObject(op->ov.hEvent, 600000) != WAIT_OBJECT_0 && !HasOverlappedIoCompleted(&op->ov)) {
      Fail(slot, std::string(KindName(op->kind)) + " still pending ten minutes after the close");
      op.release();  // its buffers may still be written; keep them
      continue;
    }
    Finish(slot, *op);
    CloseHandle(op->ov.hEvent);
  }
}

void Run::CheckCalmRound(Slot& slot) {
  if (!slot.calm || slot.lossy || slot.pulled || slot.overrunSeen) return;
  ++calmRounds_;
  std::vector<uint8_t> got;
  {
    std::lock_guard lock(slot.readsMutex);
    for (size_t i = slot.readsAtRoundStart; i < slot.reads.size(); ++i) {
      got.insert(got.end(), slot.reads[i].begin(), slot.reads[i].end());
    }
  }
  std::vector<uint8_t> wire = slot.sensor->ReceivedFromHost();
  wire.erase(wire.begin(), wire.begin() + long(std::min(slot.wireAtRoundStart, wire.size())));
  const std::vector<uint8_t>& held = slot.heldOverAtRoundStart;
  std::string left = "; " + std::to_string(slot.sensor->Device().PendingToHost()) + " still in the sensor, " +
                     std::to_string(slot.calmLeft) + " in the port after the drain";
  for (int writer = 0; writer < 2; ++writer) {
    std::string mismatch = CalmStreamMismatch(Only(held, writer), Only(wire, writer), Only(got, writer));
    if (!mismatch.empty()) Fail(slot, "calm round: writer " + std::to_string(writer) + ": " + mismatch + left);
  }
  std::vector<uint8_t> bursts(slot.bursts.begin() + long(slot.burstsAtRoundStart), slot.bursts.end());
  std::string mismatch = CalmStreamMismatch(Only(held, kBurstStream), bursts, Only(got, kBurstStream));
  if (!mismatch.empty()) {
    Fail(slot, "calm round: burst bytes: " + mismatch + left + "; " +
                   std::to_string(slot.sensor->Wire().Count(emu::usb::WireKind::Abort) - slot.abortsAtRoundStart) +
                   " aborts in the round");
  }
}

void Run::CheckStreams(Slot& slot) {
  std::vector<uint8_t> got, wire;
  for (auto& read : slot.reads) got.insert(got.end(), read.begin(), read.end());
  for (Sensor* sensor : slot.incarnations) {
    std::vector<uint8_t> part = sensor->ReceivedFromHost();
    wire.insert(wire.end(), part.begin(), part.end());
  }
  for (int writer = 0; writer < 2; ++writer) {
    std::vector<uint8_t> back = Only(got, writer), sent = Only(wire, writer);
    bytesEchoed_ += back.size();
    size_t at = FirstOutOfOrder(back, sent);
    if (at != std::string::npos) {
      Fail(slot, "writer " + std::to_string(writer) + ": read byte " + std::to_string(at) + " of " +
                     std::to_string(back.size()) + " is not in wire order");
    }
    at = FirstOutOfOrder(sent, slot.offered[writer]);
    if (at != std::string::npos) {
      Fail(slot, "writer " + std::to_string(writer) + ": wire byte " + std::to_string(at) + " of " +
                     std::to_string(sent.size()) + " was never offered in that order");
    }
  }
  std::vector<uint8_t> back = Only(got, kBurstStream);
  size_t at = FirstOutOfOrder(back, slot.bursts);
  if (at != std::string::npos) {
    Fail(slot, "burst byte " + std::to_string(at) + " of " + std::to_string(back.size()) +
                   " read out of order or never sent");
  }
}

void Run::CheckReports(const char* when) {
  for (const auto& report : machine_->TakeReports()) {
    findings_.Add(std::string("verifier ") + when + ": " + report.rule + ": " + report.detail);
  }
}

// Events that need every port closed.
void Run::QuietEvents() {
  auto pick = [this](uint32_t n) { return uint32_t(random_() % n); };
  for (auto& slotPointer : slots_) {
    Slot& slot = *slotPointer;
    if (slot.removalPending) {
      // The pulled sensor's remove followed the close; plug it back in.
      slot.removalPending = false;
      slot.endpointHalted = false;
      Trace(slot, "plugged back");
      PlugSlot(slot);
      continue;
    }
    Count();
    uint32_t event = slot.endpointHalted ? 2 : pick(6);
    Trace(slot, "quiet event %u", event);
    switch (event) {
      case 0:
        if (NTSTATUS status = machine_->Restart(*slot.sensor); status != STATUS_SUCCESS)
          Fail(slot, "restart of a closed port: " + Hex(uint32_t(status)));
        break;
      case 1: {
        NTSTATUS status = machine_->Stop(*slot.sensor);
        if (status != STATUS_SUCCESS) Fail(slot, "stop of a closed port: " + Hex(uint32_t(status)));
        machine_->AdvanceClock(std::chrono::milliseconds(pick(100)));
        status = machine_->Start(*slot.sensor);
        if (status != STATUS_SUCCESS) Fail(slot, "start after a stop: " + Hex(uint32_t(status)));
        break;
      }
      case 2: {
        NTSTATUS status = machine_->Unplug(*slot.sensor, emu::machine::Removal::Orderly);
        if (status != STATUS_SUCCESS) Fail(slot, "orderly removal of a closed port: " + Hex(uint32_t(status)));
        machine_->AdvanceClock(std::chrono::milliseconds(pick(100)));
        slot.endpointHalted = false;
        PlugSlot(slot);
        break;
      }
      default:
        break;
    }
  }
  if (pick(4) == 0) {
    static const SYSTEM_POWER_STATE kStates[] = {PowerSystemSleeping1, PowerSystemSleeping2,
                                                 PowerSystemSleeping3, PowerSystemHibernate};
    Count();
    NTSTATUS status = machine_->SleepSystem(kStates[pick(4)]);
    if (status != STATUS_SUCCESS) findings_.Add("sleep with every port closed: " + Hex(uint32_t(status)));
    machine_->AdvanceClock(std::chrono::milliseconds(pick(500)));
    status = machine_->WakeSystem();
    if (status != STATUS_SUCCESS) findings_.Add("wake: " + Hex(uint32_t(status)));
  }
  CheckReports("between rounds");
}

void Run::Round(int round) {
  round_ = round;
  auto pick = [this](uint32_t n) { return uint32_t(random_() % n); };
  std::vector<std::vector<std::unique_ptr<ThreadState>>> threads(slots_.size());
  std::vector<std::thread> running;
  // The threads attach before the machine's thread moves the clock.
  std::counting_semaphore<64> attached(0);
  // A thread's requests end with it, as on Windows: each thread stays until
  // the round's close has ended what it left outstanding.
  HANDLE roundOver = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int started = 0;
  for (size_t s = 0; s < slots_.size(); ++s) {
    Slot& slot = *slots_[s];
    slot.calm = pick(4) == 0;
    slot.pulled = false;
    slot.classTrouble = false;
    slot.outputTrouble = false;
    slot.lossy = false;
    slot.overrunSeen = false;
    slot.stop = false;
    if (!OpenSlot(slot, random_)) continue;
    slot.wireAtRoundStart = slot.sensor->ReceivedFromHost().size();
    slot.abortsAtRoundStart = slot.sensor->Wire().Count(emu::usb::WireKind::Abort);
    slot.readsAtRoundStart = slot.reads.size();
    slot.burstsAtRoundStart = slot.bursts.size();
    static const char* const kNames[] = {"reader", "writer 0", "writer 1", "waiter", "fiddler"};
    for (int t = 0; t < 5; ++t) {
      auto state = std::make_unique<ThreadState>();
      state->name = "port " + std::to_string(s) + " " + kNames[t];
      ThreadState* self = state.get();
      uint64_t seed = Mix(uint64_t(plan_.seed) << 20 | uint64_t(round) << 8 | s << 4 | uint64_t(t));
      threads[s].push_back(std::move(state));
      running.emplace_back([this, &slot, self, t, seed, &attached, roundOver] {
        emu::machine::ApplicationThread thread(self->name);
        attached.release();
        switch (t) {
          case 0: ReaderProgram(slot, *self, seed); break;
          case 1: WriterProgram(slot, *self, 0, seed); break;
          case 2: WriterProgram(slot, *self, 1, seed); break;
          case 3: WaiterProgram(slot, *self, seed); break;
          default: FiddlerProgram(slot, *self, seed); break;
        }
        self->done = true;
        WaitForSingleObject(roundOver, INFINITE);
      });
      ++started;
    }
  }
  for (int i = 0; i < started; ++i) attached.acquire();

  auto allDone = [&threads] {
    for (auto& list : threads) {
      for (auto& thread : list) {
        if (!thread->done) return false;
      }
    }
    return true;
  };
  // Machine events while the threads run. A thread may sit in a call that
  // something held (flow control, a break, a wait on the mask); once no call
  // has returned for a while of machine time, the holds are let go, and a
  // call that still does not return is a hang.
  uint64_t seen = returns_;
  auto lastProgress = machine_->Now();
  bool released = false;
  while (!allDone()) {
    Slot& slot = *slots_[pick(uint32_t(slots_.size()))];
    if (!released && slot.port != INVALID_HANDLE_VALUE && pick(3) == 0) MachineEvent(slot);
    machine_->AdvanceClock(std::chrono::milliseconds(released ? 100 : pick(25)));
    if (OutOfTime()) {
      for (auto& each : slots_) each->stop = true;
    }
    if (returns_ != seen) {
      seen = returns_;
      lastProgress = machine_->Now();
      continue;
    }
    auto still = machine_->Now() - lastProgress;
    if (still > std::chrono::seconds(5) && (!released || still % std::chrono::seconds(1) < std::chrono::milliseconds(100))) {
      released = true;
      for (size_t s = 0; s < slots_.size(); ++s) {
        Slot& each = *slots_[s];
        each.stop = true;
        if (each.port != INVALID_HANDLE_VALUE) Release(each, !threads[s].empty() && threads[s][0]->done);
      }
    }
    if (still > std::chrono::minutes(10)) {
      std::string stuck;
      for (auto& list : threads) {
        for (auto& thread : list) {
          if (!thread->done) stuck += "\n  " + thread->name + " in " + thread->doing.load();
        }
      }
      std::fprintf(stderr, "seed %u round %d: calls that never return, ten minutes after their holds went:%s\n",
                   plan_.seed, round, stuck.c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  for (size_t s = 0; s < slots_.size(); ++s) {
    Slot& slot = *slots_[s];
    if (slot.port == INVALID_HANDLE_VALUE) continue;
    CloseSlot(slot, threads[s]);
    CheckCalmRound(slot);
  }
  SetEvent(roundOver);
  for (auto& thread : running) thread.join();
  CloseHandle(roundOver);
  CheckReports("after the close");
  QuietEvents();
}

ConcurrentStressOutcome Run::Go() {
  // Machine time that runs away (a wait that retries for ever) never trips the
  // machine's own hang detection, so wall time bounds a seed too.
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(watchMutex);
    auto limit = std::chrono::seconds(std::getenv("ORV_CSTRESS_WATCHDOG") != nullptr
                                          ? std::strtol(std::getenv("ORV_CSTRESS_WATCHDOG"), nullptr, 10)
                                          : 300);
    if (!watchWake.wait_for(lock, limit, [&] { return finished; })) {
      std::fprintf(stderr, "seed %u round %d: still running after %lld s of wall time\n", plan_.seed, round_,
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
  });
  struct StopWatch {
    std::mutex& mutex;
    std::condition_variable& wake;
    bool& finished;
    std::thread& thread;
    ~StopWatch() {
      {
        std::lock_guard lock(mutex);
        finished = true;
      }
      wake.notify_all();
      thread.join();
    }
  } stopWatch{watchMutex, watchWake, finished, watchdog};
  emu::machine::MachineOptions options;
  options.clock = plan_.clock;
  options.processors = plan_.processors;
  if (plan_.processors == 1) options.timerResolution = emu::kUniprocessorTick;
  // A verifier report or a hang prints and stops the run where it happens.
  options.abortOnVerifierReport = true;
  machine_ = std::make_unique<Machine>(options);
  ConcurrentStressOutcome outcome;
  if (NTSTATUS status = machine_->LoadDriver(); status != STATUS_SUCCESS) {
    outcome.failures.push_back("driver load: " + Hex(uint32_t(status)));
    return outcome;
  }
  for (int i = 0; i < plan_.ports; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->index = i;
    slot->serial = "ORVC000" + std::to_string(i + 1);
    PlugSlot(*slot);
    slots_.push_back(std::move(slot));
  }
  for (int round = 0; round < plan_.rounds && !findings_.Any() && !OutOfTime(); ++round) Round(round);
  for (auto& slot : slots_) CheckStreams(*slot);
  emu::machine::ShutdownReport report = machine_->Shutdown();
  if (report.handlesLeftOpen != 0) {
    findings_.Add(std::to_string(report.handlesLeftOpen) + " handles left open at shutdown");
  }
  for (const auto& finding : report.reports) findings_.Add("at shutdown: " + finding.rule + ": " + finding.detail);
  outcome.operations = operations_;
  outcome.bytesEchoed = bytesEchoed_;
  outcome.calmRounds = calmRounds_;
  outcome.failures = findings_.Take();
  return outcome;
}

}  // namespace

ConcurrentStressOutcome RunConcurrentStress(const ConcurrentStressPlan& plan) {
  Run run(plan);
  return run.Go();
}

}  // namespace reliability
