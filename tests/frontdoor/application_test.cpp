// The sensor's COM port as a Windows application sees it with a loopback plug:
// set-up, timeouts, overlapped requests, events, purges, errors, and the
// sensor being pulled out, with what crossed the USB wire.
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <semaphore>
#include <thread>
#include <vector>

#include "application_fixture.h"

namespace frontdoor_test {
namespace {

using emu::usb::WireKind;

std::vector<devices::LineCoding> LineCodingsOnTheWire(const emu::usb::WireLog& wire) {
  std::vector<devices::LineCoding> codings;
  for (const auto& event : wire.Requests(devices::kSetLineCoding)) {
    if (!event.stalled) codings.push_back(devices::LineCoding::FromBytes(event.data));
  }
  return codings;
}

TEST_F(Application, SetCommStateReachesTheSensorAsLineCodingAndControlLines) {
  OpenPort();
  // The port is exclusive: a second open is refused and the first goes on working.
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  ASSERT_TRUE(SetCommState(port_, &dcb)) << GetLastError();
  devices::LineCoding coding = sensor_->LineCoding();
  EXPECT_EQ(coding.dteRate, 115200u);
  EXPECT_EQ(coding.dataBits, 8);
  EXPECT_EQ(coding.parityType, 0);
  EXPECT_EQ(coding.charFormat, 0);
  EXPECT_EQ(LineCodingsOnTheWire(sensor_->Wire()).back(), coding);
  EXPECT_TRUE(sensor_->ControlLines() & 0x01) << "DTR on";

  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  ASSERT_TRUE(SetCommState(port_, &dcb)) << GetLastError();
  coding = sensor_->LineCoding();
  EXPECT_EQ(coding.dteRate, 9600u);
  EXPECT_EQ(coding.dataBits, 7);
  EXPECT_EQ(coding.parityType, 2) << "even";
  EXPECT_EQ(coding.charFormat, 2) << "two stop bits";
  EXPECT_EQ(sensor_->ControlLines(), 0x02) << "RTS on, DTR off";
  auto lineStates = sensor_->Wire().Requests(devices::kSetControlLineState);
  ASSERT_FALSE(lineStates.empty());
  EXPECT_EQ(lineStates.back().setup.wValue, 0x02);

  DCB back{};
  ASSERT_TRUE(GetCommState(port_, &back));
  EXPECT_EQ(back.BaudRate, 9600u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.Parity, EVENPARITY);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  EXPECT_EQ(back.fRtsControl, (DWORD)RTS_CONTROL_ENABLE);
  EXPECT_EQ(back.fDtrControl, (DWORD)DTR_CONTROL_DISABLE);

  // A framing the port does not have is refused, and the sensor keeps its coding.
  dcb.ByteSize = 5;
  dcb.StopBits = TWOSTOPBITS;
  EXPECT_FALSE(SetCommState(port_, &dcb));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sensor_->LineCoding().dataBits, 7);
}

struct ReadCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  const char* buffered;     // in the port before the read
  DWORD arrivesAt;          // ms after the read starts, 0: nothing arrives
  const char* arriving;
  DWORD length;
  DWORD expectedCount;
  DWORD expectedMs;
};

TEST_F(Application, ReadsEndAsEachKindOfTimeoutSays) {
  const ReadCase cases[] = {
      {"return at once, empty", {MAXDWORD, 0, 0, 0, 0}, "", 0, "", 10, 0, 0},
      {"return at once with what is there", {MAXDWORD, 0, 0, 0, 0}, "abc", 0, "", 10, 3, 0},
      {"first byte or 500 ms: nothing", {MAXDWORD, MAXDWORD, 500, 0, 0}, "", 0, "", 10, 0, 500},
      {"first byte or 500 ms: a byte at 200", {MAXDWORD, MAXDWORD, 500, 0, 0}, "", 200, "xy", 10, 1, 200},
      {"first byte or 500 ms: bytes waiting", {MAXDWORD, MAXDWORD, 500, 0, 0}, "abcd", 0, "", 2, 2, 0},
      {"what is there, or wait 10 ms each", {MAXDWORD, 10, 0, 0, 0}, "q", 0, "", 100, 1, 0},
      {"what is there, or wait 10 ms each: nothing", {MAXDWORD, 10, 0, 0, 0}, "", 0, "", 100, 0, 1000},
      {"total 10 ms each plus 50", {0, 10, 50, 0, 0}, "", 0, "", 100, 0, 1050},
      {"total, partly delivered", {0, 10, 50, 0, 0}, "", 300, "hello", 100, 5, 1050},
      {"interval 100 ms after the last byte", {100, 0, 0, 0, 0}, "", 50, "abc", 10, 3, 150},
      {"no timeouts: until full", {0, 0, 0, 0, 0}, "ab", 400, "cd", 4, 4, 400},
      {"no timeout at all", {MAXDWORD, 0, MAXDWORD, 0, 0}, "", 700, "wxyz", 4, 4, 700},
  };
  OpenPort();
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
    COMMTIMEOUTS timeouts = c.timeouts;
    ASSERT_TRUE(SetCommTimeouts(port_, &timeouts));
    if (*c.buffered != '\0') {
      sensor_->InjectReceived(c.buffered);
      Settle();
    }
    char buffer[128] = {};
    DWORD count = 99;
    DWORD start = GetTickCount();
    {
      std::unique_ptr<Later> arrival;
      if (c.arrivesAt != 0) {
        std::string bytes = c.arriving;
        arrival = std::make_unique<Later>(c.arrivesAt, [this, bytes] { sensor_->InjectReceived(bytes); });
      }
      EXPECT_TRUE(ReadFile(port_, buffer, c.length, &count, nullptr)) << GetLastError();
    }
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(count, c.expectedCount);
    EXPECT_GE(elapsed, c.expectedMs) << "not before its due time";
    // A tick for the timeout; where bytes arrive, one more for the arrival
    // (the application's own wait ends at a tick) and one for the driver's
    // interval check, which notices a byte at its next tick.
    EXPECT_LE(elapsed, c.expectedMs + 5 + TickMs() * (c.arrivesAt != 0 ? 3 : 1))
        << "by the first tick after it";
    std::string expected = std::string(c.buffered) + c.arriving;
    EXPECT_EQ(std::string(buffer, count), expected.substr(0, count));
  }
}

TEST_F(Application, AWriteTheSensorDoesNotTakeEndsAtItsTotalTimeoutWithAShortCount) {
  OpenPort();
  SetTimeouts(MAXDWORD, 0, 0, 0, 300);
  sensor_->SetTakingData(false);
  std::vector<uint8_t> data(20000, 'w');
  DWORD written = 0;
  DWORD start = GetTickCount();
  EXPECT_TRUE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  EXPECT_GE(GetTickCount() - start, 300u) << "not before its total timeout";
  EXPECT_LE(GetTickCount() - start, 300u + TickMs()) << "by the first tick after it";
  EXPECT_LT(written, data.size());
  sensor_->SetTakingData(true);
  ASSERT_TRUE(PurgeComm(port_, PURGE_TXCLEAR | PURGE_RXCLEAR));
}

TEST_F(Application, OverlappedRequestsEndAbortedByCancelIoAndByCloseHandle) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  SetTimeouts(0, 0, 0);
  Overlapped read;
  char buffer[16];
  ASSERT_FALSE(ReadFile(port_, buffer, sizeof buffer, nullptr, read.get()));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  machine_->AdvanceClock(std::chrono::milliseconds(50));
  EXPECT_FALSE(read.Signalled());
  EXPECT_TRUE(CancelIo(port_));
  DWORD count = 1;
  EXPECT_FALSE(GetOverlappedResult(port_, read.get(), &count, TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
  EXPECT_EQ(count, 0u);

  // The loopback still works afterwards.
  Overlapped write;
  ASSERT_FALSE(ReadFile(port_, buffer, 4, nullptr, read.get()));
  BOOL done = WriteFile(port_, "ping", 4, nullptr, write.get());
  EXPECT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
  EXPECT_TRUE(GetOverlappedResult(port_, write.get(), &count, TRUE));
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(GetOverlappedResult(port_, read.get(), &count, TRUE));
  EXPECT_EQ(std::string(buffer, count), "ping");

  // A thread that keeps reading while another closes the handle: every read it
  // started ends, each with its data or aborted, and none is left behind.
  std::vector<std::unique_ptr<Overlapped>> reads;
  std::vector<std::array<char, 8>> buffers(64);
  {
    Later closer(30, [this] {
      EXPECT_TRUE(CloseHandle(port_));
    });
    for (size_t i = 0; i < buffers.size(); ++i) {
      auto ov = std::make_unique<Overlapped>();
      if (ReadFile(port_, buffers[i].data(), 8, nullptr, ov->get())) {
        reads.push_back(std::move(ov));
        continue;
      }
      DWORD error = GetLastError();
      if (error == ERROR_INVALID_HANDLE) break;
      EXPECT_EQ(error, (DWORD)ERROR_IO_PENDING);
      reads.push_back(std::move(ov));
      Sleep(1);
    }
  }
  port_ = INVALID_HANDLE_VALUE;
  ASSERT_FALSE(reads.empty());
  for (auto& ov : reads) {
    EXPECT_TRUE(ov->Signalled());
    NTSTATUS status = static_cast<NTSTATUS>(ov->ov.Internal);
    EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_SUCCESS) << std::hex << status;
  }
}

// The common pattern of waiting for the event, then asking without waiting:
// once the event is set the result is there. Readers on several threads keep
// the completions in the port's deferred routines and the readers' wake-ups
// overlapping.

// A read with no time limit, left by a thread that ends, is cancelled with the
// thread and leaves the port's queue: the next read gets what comes back.
TEST_F(Application, AReadLeftByAThreadThatEndsIsCancelledAndLeavesThePortsQueue) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  SetTimeouts(0, 0, 0);
  Overlapped left;
  char buffer[16];
  std::binary_semaphore issued(0);
  std::thread reader([&] {
    emu::machine::ApplicationThread self("reader");
    EXPECT_FALSE(ReadFile(port_, buffer, sizeof buffer, nullptr, left.get()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    issued.release();
  });
  issued.acquire();
  // In a kernel wait, so the machine runs while the thread's end waits.
  DWORD ended = WaitForSingleObject(left.get()->hEvent, 1000);
  reader.join();
  ASSERT_EQ(ended, WAIT_OBJECT_0) << "the read outlived its thread";
  DWORD count = 1;
  EXPECT_FALSE(GetOverlappedResult(port_, left.get(), &count, FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
  EXPECT_EQ(count, 0u);

  Overlapped next, write;
  char got[4];
  ASSERT_FALSE(ReadFile(port_, got, sizeof got, nullptr, next.get()));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  BOOL done = WriteFile(port_, "ping", 4, nullptr, write.get());
  EXPECT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
  EXPECT_TRUE(GetOverlappedResult(port_, write.get(), &count, TRUE));
  EXPECT_TRUE(GetOverlappedResult(port_, next.get(), &count, TRUE));
  EXPECT_EQ(std::string(got, count), "ping");
}
TEST_F(Application, AnOverlappedReadWhoseEventIsSetHasItsResult) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  SetTimeouts(0, 0, 0);
  constexpr int kReaders = 3;
  constexpr int kRounds = 150;
  std::atomic<int> incomplete{0}, failed{0};
  auto reader = [&] {
    for (int round = 0; round < kRounds; ++round) {
      Overlapped read, write;
      char buffer[4] = {};
      DWORD count = 0;
      // Reads are served in order and each write is one transfer, so every
      // read of four with no timeouts ends with four bytes, whoever sent them.
      BOOL started = ReadFile(port_, buffer, sizeof buffer, nullptr, read.get()) ||
                     GetLastError() == ERROR_IO_PENDING;
      started = started && (WriteFile(port_, "ping", 4, nullptr, write.get()) || GetLastError() == ERROR_IO_PENDING);
      if (!started) {
        ++failed;
        return;
      }
      WaitForSingleObject(read.ov.hEvent, INFINITE);
      if (!GetOverlappedResult(port_, read.get(), &count, FALSE)) {
        ++(GetLastError() == ERROR_IO_INCOMPLETE ? incomplete : failed);
      } else if (count != 4) {
        ++failed;
      }
      GetOverlappedResult(port_, write.get(), &count, TRUE);
    }
  };
  std::vector<std::thread> others;
  std::vector<HANDLE> finished;
  for (int r = 1; r < kReaders; ++r) {
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    finished.push_back(done);
    std::binary_semaphore attached(0);
    others.emplace_back([&, done] {
      emu::machine::ApplicationThread self("reader");
      attached.release();
      reader();
      SetEvent(done);
    });
    attached.acquire();
  }
  reader();
  // A kernel wait, so the clock goes on for the other readers meanwhile.
  WaitForMultipleObjects(static_cast<DWORD>(finished.size()), finished.data(), TRUE, INFINITE);
  for (auto& thread : others) thread.join();
  for (HANDLE done : finished) CloseHandle(done);
  EXPECT_EQ(incomplete.load(), 0) << "of " << kReaders * kRounds << " reads";
  EXPECT_EQ(failed.load(), 0);
}

struct EventCase {
  const char* name;
  DWORD mask;
  std::function<void()> cause;
};

TEST_F(Application, WaitCommEventReportsEachEventTheSensorCauses) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  dcb.EvtChar = '\n';
  ASSERT_TRUE(SetCommState(port_, &dcb));
  using emu::machine::SerialState;
  const EventCase cases[] = {
      {"EV_RXCHAR", EV_RXCHAR, [this] { sensor_->InjectReceived("x"); }},
      {"EV_RXFLAG", EV_RXFLAG, [this] { sensor_->InjectReceived("ab\n"); }},
      {"EV_DSR", EV_DSR, [this] { sensor_->SetSerialState({.dsr = true}); }},
      {"EV_RLSD", EV_RLSD, [this] { sensor_->SetSerialState({.dcd = true}); }},
      {"EV_RING", EV_RING, [this] { sensor_->SetSerialState({.ring = true}); }},
      {"EV_BREAK", EV_BREAK, [this] { sensor_->SignalBreak(); }},
      {"EV_ERR", EV_ERR, [this] { sensor_->SignalLineErrors(true, false, false); }},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetCommMask(port_, c.mask));
    Overlapped wait;
    DWORD events = 0;
    ASSERT_FALSE(WaitCommEvent(port_, &events, wait.get()));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    machine_->AdvanceClock(std::chrono::milliseconds(20));
    EXPECT_FALSE(wait.Signalled()) << "nothing happened yet";
    c.cause();
    DWORD count = 0;
    ASSERT_TRUE(GetOverlappedResult(port_, wait.get(), &count, TRUE));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(events, c.mask);
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
    DWORD errors = 0;
    ClearCommError(port_, &errors, nullptr);
  }
}

// Several sensor events in a row, as `orv sensor --dsr on --ring --break
// --line-error parity` sends them: one notification each, faster than the
// port's service reads the line and modem status. None is lost to the one
// after it: each event is reported, and the error word holds the break.
TEST_F(Application, SensorEventsInQuickSuccessionAreEachReported) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  const DWORD mask = EV_DSR | EV_RING | EV_BREAK | EV_ERR;
  ASSERT_TRUE(SetCommMask(port_, mask));
  Overlapped wait;
  DWORD events = 0;
  ASSERT_FALSE(WaitCommEvent(port_, &events, wait.get()));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  DWORD seen = 0;
  {
    // One application thread sends all four before anything else runs.
    emu::machine::SerialState lines{.dsr = true};
    sensor_->SetSerialState(lines);
    lines.ring = true;
    sensor_->SetSerialState(lines);
    sensor_->SignalBreak();
    sensor_->SignalLineErrors(false, true, false);
  }
  Settle();
  DWORD count = 0;
  ASSERT_TRUE(GetOverlappedResult(port_, wait.get(), &count, TRUE));
  seen |= events;
  // Whatever the first wait did not take is in the history for the next.
  for (int more = 0; more < 4 && (seen & mask) != mask; ++more) {
    ASSERT_FALSE(WaitCommEvent(port_, &events, wait.get()));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    Settle();
    if (!wait.Signalled()) break;
    ASSERT_TRUE(GetOverlappedResult(port_, wait.get(), &count, TRUE));
    seen |= events;
  }
  if (!wait.Signalled()) {
    ASSERT_TRUE(SetCommMask(port_, mask));  // ends the wait still pending
    GetOverlappedResult(port_, wait.get(), &count, TRUE);
  }
  EXPECT_EQ(seen, mask);
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
  EXPECT_TRUE(errors & CE_BREAK) << "errors " << errors;
}

TEST_F(Application, WaitCommEventReportsOutputEventsOfTheTransmitSide) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  // EV_TXEMPTY once the last byte is handed on.
  ASSERT_TRUE(SetCommMask(port_, EV_TXEMPTY));
  Overlapped wait, write;
  DWORD events = 0, count = 0;
  ASSERT_FALSE(WaitCommEvent(port_, &events, wait.get()));
  BOOL done = WriteFile(port_, "out", 3, nullptr, write.get());
  EXPECT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(port_, wait.get(), &count, TRUE));
  EXPECT_EQ(events, (DWORD)EV_TXEMPTY);
  ASSERT_TRUE(GetOverlappedResult(port_, write.get(), &count, TRUE));

  // EV_CTS when the transmit side backs up behind a sensor that takes nothing.
  ASSERT_TRUE(SetCommMask(port_, EV_CTS));
  sensor_->SetTakingData(false);
  ASSERT_FALSE(WaitCommEvent(port_, &events, wait.get()));
  std::vector<uint8_t> data(6000, 'c');
  done = WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), nullptr, write.get());
  EXPECT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(port_, wait.get(), &count, TRUE));
  EXPECT_EQ(events, (DWORD)EV_CTS);
  ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR));
  GetOverlappedResult(port_, write.get(), &count, TRUE);
  sensor_->SetTakingData(true);
}

// The CTS the port raises as it opens is part of the open, not a change the
// application could have asked to hear about: a wait armed at once sees no
// EV_CTS. Many opens, because the open and the port's service thread race.
TEST_F(Application, AWaitArmedRightAfterOpenSeesNoChangeFromTheOpen) {
  int spurious = 0;
  for (int round = 0; round < 30; ++round) {
    HANDLE port = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, EV_CTS | EV_DSR | EV_RLSD | EV_RING));
    Overlapped wait;
    DWORD events = 0;
    ASSERT_FALSE(WaitCommEvent(port, &events, wait.get()));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    machine_->AdvanceClock(std::chrono::milliseconds(20));
    if (wait.Signalled()) ++spurious;
    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &modem));
    EXPECT_TRUE(modem & MS_CTS_ON) << "CTS is up all the same";
    ASSERT_TRUE(CloseHandle(port));
  }
  EXPECT_EQ(spurious, 0) << "of 30 opens";
}

TEST_F(Application, SynchronousWaitCommEventReturnsWhenTheEventComes) {
  OpenPort();
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_DSR));
  DWORD events = 0;
  DWORD start = GetTickCount();
  {
    Later cause(250, [this] { sensor_->SetSerialState({.dsr = true}); });
    ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  }
  EXPECT_EQ(events, (DWORD)EV_DSR);
  EXPECT_GE(GetTickCount() - start, 250u);

  // Events seen before the wait are answered at once, together.
  sensor_->InjectReceived("z");
  sensor_->SetSerialState({});
  Settle();
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, (DWORD)(EV_RXCHAR | EV_DSR));
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(port_, &modem));
  EXPECT_FALSE(modem & MS_DSR_ON);
}

struct PurgeCase {
  const char* name;
  DWORD flags;
  bool readAborted;  // the pending read ends aborted, with the bytes it held
};

TEST_F(Application, PurgeCommAbortsAndClearsWhatItsFlagsName) {
  const PurgeCase cases[] = {
      {"RXABORT", PURGE_RXABORT, true},
      // The bytes are in the read's own buffer, not in the port's: nothing to clear.
      {"RXCLEAR", PURGE_RXCLEAR, false},
      {"RXABORT|RXCLEAR", PURGE_RXABORT | PURGE_RXCLEAR, true},
      {"TXABORT", PURGE_TXABORT, false},
      {"TXCLEAR", PURGE_TXCLEAR, false},
      {"all four", PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR, true},
  };
  OpenPort(FILE_FLAG_OVERLAPPED);
  for (const PurgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR | PURGE_RXABORT));
    // A read waiting for its eighth byte, then more bytes than it wants.
    SetTimeouts(0, 0, 0);
    Overlapped read;
    char buffer[8];
    ASSERT_FALSE(ReadFile(port_, buffer, sizeof buffer, nullptr, read.get()));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    sensor_->InjectReceived("1234567");
    Settle();
    EXPECT_FALSE(read.Signalled());
    ASSERT_TRUE(PurgeComm(port_, c.flags));
    Settle();
    EXPECT_EQ(read.Signalled(), c.readAborted);
    if (c.readAborted) {
      DWORD count = 0;
      EXPECT_FALSE(GetOverlappedResult(port_, read.get(), &count, TRUE));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
      // Bytes the read held go with it; what comes next is buffered.
      sensor_->InjectReceived("abc");
      Settle();
      COMSTAT stat{};
      ASSERT_TRUE(ClearCommError(port_, nullptr, &stat));
      EXPECT_EQ(stat.cbInQue, 3u);
    } else {
      sensor_->InjectReceived("8");
      DWORD count = 0;
      ASSERT_TRUE(GetOverlappedResult(port_, read.get(), &count, TRUE));
      EXPECT_EQ(std::string(buffer, count), "12345678");
    }
  }
  EXPECT_FALSE(PurgeComm(port_, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(PurgeComm(port_, 0x10));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Application, PurgeCommOnTheTransmitSideAbortsOrEmptiesAsItsFlagsSay) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  sensor_->SetTakingData(false);
  std::vector<uint8_t> data(20000, 't');
  for (DWORD flags : {DWORD(PURGE_TXABORT), DWORD(PURGE_TXCLEAR), DWORD(PURGE_TXABORT | PURGE_TXCLEAR)}) {
    SCOPED_TRACE(flags);
    Overlapped write;
    ASSERT_FALSE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), nullptr, write.get()));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    machine_->AdvanceClock(std::chrono::milliseconds(20));
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port_, nullptr, &stat));
    EXPECT_GT(stat.cbOutQue, 0u);
    ASSERT_TRUE(PurgeComm(port_, flags));
    DWORD count = 0;
    if (flags & PURGE_TXABORT) {
      EXPECT_FALSE(GetOverlappedResult(port_, write.get(), &count, TRUE));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
      ASSERT_TRUE(ClearCommError(port_, nullptr, &stat));
      EXPECT_EQ(stat.cbOutQue, 0u);
    } else {
      // Only what was queued for the sensor goes; the write itself carries on.
      machine_->AdvanceClock(std::chrono::milliseconds(20));
      EXPECT_FALSE(write.Signalled());
      ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR));
      GetOverlappedResult(port_, write.get(), &count, TRUE);
    }
  }
  sensor_->SetTakingData(true);
}

TEST_F(Application, PurgeRxClearEmptiesTheReceiveBuffer) {
  OpenPort();
  sensor_->InjectReceived("buffered bytes");
  Settle();
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_, nullptr, &stat));
  EXPECT_EQ(stat.cbInQue, 14u);
  ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
  ASSERT_TRUE(ClearCommError(port_, nullptr, &stat));
  EXPECT_EQ(stat.cbInQue, 0u);
  SetTimeouts(MAXDWORD, 0, 0);
  char buffer[16];
  DWORD count = 5;
  ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 0u);
}

TEST_F(Application, ClearCommErrorReportsOverrunsAndFramingErrorsOnce) {
  OpenPort();
  sensor_->SignalLineErrors(true, false, false);
  Settle();
  DWORD errors = 0;
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
  EXPECT_EQ(errors, (DWORD)CE_FRAME);
  ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
  EXPECT_EQ(errors, 0u);

  sensor_->SignalLineErrors(false, true, true);
  Settle();
  ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
  EXPECT_EQ(errors, (DWORD)(CE_OVERRUN | CE_RXPARITY));

  // With abort-on-error, a recorded error fails reads until it is cleared.
  // With abort-on-error, a recorded error fails everything but ClearCommError
  // until that call clears it.
  SetTimeouts(MAXDWORD, 0, 0);
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  dcb.fAbortOnError = TRUE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  sensor_->SignalLineErrors(true, false, false);
  Settle();
  char byte;
  DWORD count = 0;
  EXPECT_FALSE(ReadFile(port_, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(GetCommState(port_, &dcb));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
  ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
  EXPECT_EQ(errors, (DWORD)CE_FRAME);
  EXPECT_TRUE(ReadFile(port_, &byte, 1, &count, nullptr));
  EXPECT_EQ(count, 0u);
}

TEST_F(Application, ControlLinesAndModemStatusCrossTheWire) {
  OpenPort();
  struct Step {
    DWORD function;
    uint16_t lines;
  } steps[] = {{SETDTR, 0x01}, {SETRTS, 0x03}, {CLRDTR, 0x02}, {CLRRTS, 0x00}};
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.function);
    ASSERT_TRUE(EscapeCommFunction(port_, step.function));
    EXPECT_EQ(sensor_->ControlLines(), step.lines);
    EXPECT_EQ(sensor_->Wire().Requests(devices::kSetControlLineState).back().setup.wValue, step.lines);
  }
  // Lines the application does not own are refused.
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  EXPECT_FALSE(EscapeCommFunction(port_, SETRTS));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  EXPECT_TRUE(SetCommBreak(port_));
  EXPECT_TRUE(ClearCommBreak(port_));
  EXPECT_TRUE(EscapeCommFunction(port_, SETXOFF));
  EXPECT_TRUE(EscapeCommFunction(port_, SETXON));

  sensor_->SetSerialState({.dcd = true, .dsr = true});
  Settle();
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(port_, &modem));
  EXPECT_EQ(modem & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON),
            (DWORD)(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON))
      << "CTS is up while the port is open";

  COMMPROP properties{};
  ASSERT_TRUE(GetCommProperties(port_, &properties));
  EXPECT_EQ(properties.wPacketLength, 64);
  EXPECT_EQ(properties.dwProvSubType, (DWORD)PST_RS232);
  EXPECT_EQ(properties.dwMaxBaud, (DWORD)BAUD_USER);
  EXPECT_EQ(properties.dwSettableBaud & BAUD_9600, (DWORD)BAUD_9600);
  EXPECT_EQ(properties.wSettableData, 0x000F);

  ASSERT_TRUE(SetupComm(port_, 128 * 1024, 4096));
  ASSERT_TRUE(GetCommProperties(port_, &properties));
  EXPECT_EQ(properties.dwCurrentRxQueue, 128u * 1024);
}

TEST_F(Application, TransmitCommCharSendsOneByteAheadOfTheQueue) {
  OpenPort();
  ASSERT_TRUE(TransmitCommChar(port_, '!'));
  machine_->AdvanceClock(std::chrono::milliseconds(20));
  std::vector<uint8_t> received = sensor_->ReceivedFromHost();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), '!');
}

// The port under load: a read, an event wait and a write the sensor does not
// take are outstanding when the sensor is pulled out.
struct Load {
  Overlapped read, wait, write;
  char buffer[64];
  DWORD events = 0;
  std::vector<uint8_t> data = std::vector<uint8_t>(20000, 'd');
};

void StartLoad(HANDLE port, emu::machine::Sensor& sensor, Load& load) {
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_DSR));
  ASSERT_FALSE(ReadFile(port, load.buffer, sizeof load.buffer, nullptr, load.read.get()));
  ASSERT_FALSE(WaitCommEvent(port, &load.events, load.wait.get()));
  sensor.SetTakingData(false);
  ASSERT_FALSE(WriteFile(port, load.data.data(), static_cast<DWORD>(load.data.size()), nullptr,
                         load.write.get()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
}

TEST_F(Application, SurpriseRemovalUnderLoadEndsEveryPendingCallAndTheHandleStillCloses) {
  OpenPort(FILE_FLAG_OVERLAPPED);
  SetTimeouts(0, 0, 0);
  Load load;
  ASSERT_NO_FATAL_FAILURE(StartLoad(port_, *sensor_, load));
  machine_->AdvanceClock(std::chrono::milliseconds(50));

  EXPECT_EQ(machine_->Unplug(*sensor_, emu::machine::Removal::Surprise), STATUS_SUCCESS);
  for (Overlapped* ov : {&load.read, &load.wait}) {
    DWORD count = 0;
    EXPECT_EQ(WaitForSingleObject(ov->ov.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(port_, ov->get(), &count, FALSE));
    EXPECT_NE(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
  }
  EXPECT_EQ(WaitForSingleObject(load.write.ov.hEvent, 5000), WAIT_OBJECT_0) << "the write ended";
  DWORD count = 0;
  EXPECT_FALSE(ReadFile(port_, load.buffer, 1, &count, load.read.get()));
  EXPECT_NE(GetLastError(), (DWORD)ERROR_IO_PENDING);
  EXPECT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(sensor_->PortName().empty());
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// The transmit side fails a write whose bytes it drops when the port stops
// under it, so the application never believes that bytes went out that never
// did.
TEST_F(Application, AWriteCutOffBySurpriseRemovalIsNotReportedAsWritten) {
  // The outcome depends on how the shut-down meets the write, so many rounds,
  // each with a sensor of its own.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    emu::machine::Sensor& sensor = machine_->Plug({.serial = "CUT" + std::to_string(round)});
    std::string path = "\\\\.\\" + sensor.PortName();
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    Load load;
    ASSERT_NO_FATAL_FAILURE(StartLoad(port, sensor, load));
    machine_->AdvanceClock(std::chrono::milliseconds(50));
    EXPECT_EQ(machine_->Unplug(sensor, emu::machine::Removal::Surprise), STATUS_SUCCESS);
    DWORD count = 0;
    BOOL written = GetOverlappedResult(port, load.write.get(), &count, TRUE);
    EXPECT_FALSE(written && count == load.data.size()) << "every byte reported written";
    GetOverlappedResult(port, load.read.get(), &count, TRUE);
    GetOverlappedResult(port, load.wait.get(), &count, TRUE);
    CloseHandle(port);
  }
}

}  // namespace
}  // namespace frontdoor_test
