// Files, overlapped requests and events as an application uses them, against a
// port device of the test's own.
#include <functional>
#include <semaphore>
#include <thread>

#include "emu/kernel/scheduler.h"
#include "emu/win32/win32_comm.h"
#include "fake_port.h"

namespace frontdoor_test {
namespace {

// Fixture for the tests that need a port. The fake device behind it logs the requests it gets, and
// a test finishes pended ones itself with Deliver or RaiseEvents. Many tests name their handle
// port, which hides the fixture's port() and is why one of them writes this->port().
class Files : public FakePortTest {
 protected:
  // Share mode 0 and OPEN_EXISTING are what a serial port requires. With the default flags the
  // handle is synchronous, so reads, writes and event waits on it block until answered; pass
  // FILE_FLAG_OVERLAPPED for requests that may stay pending.
  HANDLE OpenPort(DWORD flags = 0, const char* name = "COM9") {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
};

TEST_F(Files, PortNamesOpenTheDeviceWithTheCreateOptionsOfTheHandlesMode) {
  for (const char* name : {"COM9", "\\\\.\\COM9", "com9", "COM9:"}) {
    SCOPED_TRACE(name);
    // Emptied on each round, so the indexes below count from this name's own create request.
    ClearLog();
    HANDLE port = OpenPort(0, name);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
    std::vector<LoggedRequest> log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].major, IRP_MJ_CREATE);
    // The top byte of the create options carries the disposition and the lower 24 bits the flags.
    // OPEN_EXISTING arrives as FILE_OPEN, which is 1, so options of 0x01000060 would be FILE_OPEN
    // with the non-directory and synchronous flags.
    EXPECT_EQ(log[0].createOptions >> 24, (ULONG)FILE_OPEN);
    EXPECT_TRUE(log[0].createOptions & FILE_NON_DIRECTORY_FILE);
    EXPECT_TRUE(log[0].createOptions & FILE_SYNCHRONOUS_IO_NONALERT);
    EXPECT_FALSE(log[0].createOptions & FILE_DIRECTORY_FILE);
    // Cleanup comes when the last handle goes and close when the last reference to the file object
    // goes. With no request outstanding, both have arrived by the time CloseHandle returns.
    EXPECT_EQ(log[1].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(log[2].major, IRP_MJ_CLOSE);
  }
  ClearLog();
  HANDLE overlapped = OpenPort(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(overlapped, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Log()[0].createOptions & FILE_SYNCHRONOUS_IO_NONALERT);
  EXPECT_TRUE(CloseHandle(overlapped));
}

TEST_F(Files, OpenFailuresGiveTheWin32Reasons) {
  EXPECT_EQ(OpenPort(0, "COM8"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

  HANDLE first = OpenPort();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // The port is exclusive: while the first handle is open, a second open is refused as access
  // denied rather than as not found.
  EXPECT_EQ(OpenPort(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

  // 99 is no creation disposition. The port is still held by the first handle here, so getting
  // ERROR_INVALID_PARAMETER instead of ERROR_ACCESS_DENIED shows that the argument is checked
  // before the device is asked.
  EXPECT_EQ(CreateFileA("COM9", GENERIC_READ, 0, nullptr, 99, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  EXPECT_TRUE(CloseHandle(first));
  // No handle has been opened since the first close, so the old value names nothing and both the
  // second close and the read must fail on the handle itself.
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  DWORD count = 0;
  char byte = 0;
  EXPECT_FALSE(ReadFile(first, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(Files, OverlappedReadPendsThenPostsItsResultAndSetsItsEvent) {
  HANDLE port = OpenPort(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // reset by the read
  uint8_t buffer[8] = {};
  DWORD count = 77;
  EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
  // With the wait flag FALSE an unfinished request is reported as ERROR_IO_INCOMPLETE, unlike the
  // ERROR_IO_PENDING that started it.
  EXPECT_FALSE(GetOverlappedResult(port, &ov, &count, FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);

  // Three bytes for a buffer of eight: the read ends with what was delivered and does not wait to
  // be filled.
  Deliver({'a', 'b', 'c'});
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  EXPECT_TRUE(GetOverlappedResult(port, &ov, &count, FALSE));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");

  // A read the device ends with a timeout is a success with a short count.
  EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &ov));
  // STATUS_TIMEOUT is 0x102, a code of success severity, so GetOverlappedResult returns TRUE and
  // the single byte is reported as the count.
  Deliver({'z'}, STATUS_TIMEOUT);
  EXPECT_TRUE(GetOverlappedResult(port, &ov, &count, TRUE));
  EXPECT_EQ(count, 1u);

  // Finished at once: TRUE with the count, and the event is set all the same.
  uint8_t data[2] = {1, 2};
  // The event is manual-reset and still signalled from the read before. Clearing it makes sure the
  // signal seen after the write is the write's own.
  ResetEvent(ov.hEvent);
  EXPECT_TRUE(WriteFile(port, data, 2, &count, &ov));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);

  CloseHandle(ov.hEvent);
  CloseHandle(port);
}

// On a handle opened without FILE_FLAG_OVERLAPPED the call waits for its
// answer, yet an OVERLAPPED passed to it is the request's all the same: its
// event is reset as the request starts and set as it ends, and Internal and
// InternalHigh hold the status and the count.
TEST_F(Files, ASynchronousHandlesRequestPostsItsResultAndEventIntoItsOverlapped) {
  HANDLE port = OpenPort();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;

  // Finished by the device at once.
  ov.Internal = STATUS_PENDING;
  EXPECT_TRUE(WriteFile(port, "abc", 3, &count, &ov));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  // STATUS_SUCCESS is zero, the same as in a fresh OVERLAPPED. Internal was therefore seeded with
  // STATUS_PENDING, so a zero here proves the call stored it.
  EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_SUCCESS);
  EXPECT_EQ(ov.InternalHigh, 3u);

  // Pended by the device and answered while the caller waits; the event, set
  // from before, is reset meanwhile.
  uint8_t buffer[8] = {};
  BOOL read = FALSE;
  std::binary_semaphore attached(0);
  std::thread reader([&] {
    // The read blocks its caller, so it needs a thread of its own, attached to the emulated kernel
    // before it makes any call.
    emu::AttachedThread self("reader");
    attached.release();
    read = ReadFile(port, buffer, sizeof buffer, &count, &ov);
  });
  // The reader must be attached before WaitForIdle is called; otherwise the machine could count as
  // idle with the read not yet issued, and the pending count below would be 0.
  attached.acquire();
  emu::WaitForIdle();
  ASSERT_EQ(PendingCount(), 1u);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT) << "reset as the read started";
  Deliver({'x', 'y'}, STATUS_TIMEOUT);
  // The join orders the reader's writes to read, count and buffer before the checks that follow.
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_TIMEOUT);
  EXPECT_EQ(ov.InternalHigh, 2u);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));

  CloseHandle(ov.hEvent);
  CloseHandle(port);
}

TEST_F(Files, ReadAndWriteWithoutAnOverlappedOnAnOverlappedHandleAreRefused) {
  HANDLE port = OpenPort(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // Drops the create request from the log, so that an empty log further down means neither refused
  // call was sent on.
  ClearLog();
  // Requests the device would finish at once, so that a call let through
  // shows as a success rather than as a wait.
  uint8_t buffer[4] = {};
  // A nonzero start value shows that the refused call itself sets the count to zero.
  DWORD count = 9;
  EXPECT_FALSE(ReadFile(port, buffer, 0, &count, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  count = 9;
  EXPECT_FALSE(WriteFile(port, "ab", 2, &count, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Log().empty()) << "nothing reached the device";
  // The functions without an OVERLAPPED of their own still wait for their answer.
  EXPECT_TRUE(SetCommMask(port, EV_RXCHAR));
  CloseHandle(port);
}

// A call that succeeds leaves the thread's last error as it found it.
TEST_F(Files, SuccessfulCallsLeaveTheLastErrorAlone) {
  HANDLE sync = OpenPort();
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The cases run in order and share ov: GetOverlappedResult looks at the request that the
  // WriteFile case before it finished, so it must stay after it.
  struct Case {
    const char* name;
    std::function<BOOL()> call;
  } cases[] = {
      {"ReadFile of nothing", [&] { DWORD n; return ReadFile(sync, nullptr, 0, &n, nullptr); }},
      {"WriteFile", [&] { DWORD n; return WriteFile(sync, "ab", 2, &n, nullptr); }},
      {"WriteFile with an OVERLAPPED", [&] { DWORD n; return WriteFile(sync, "ab", 2, &n, &ov); }},
      {"GetOverlappedResult", [&] { DWORD n; return GetOverlappedResult(sync, &ov, &n, FALSE); }},
      {"DeviceIoControl",
       [&] {
         ULONG mask = 0;
         DWORD n;
         return DeviceIoControl(sync, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask, &n, nullptr);
       }},
      {"SetCommMask", [&] { return SetCommMask(sync, EV_RXCHAR); }},
      {"FlushFileBuffers", [&] { return FlushFileBuffers(sync); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero code that none of these calls would produce reveals both a call that clears the
    // last error to zero and one that leaves an internal error behind.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  }
  CloseHandle(ov.hEvent);
  CloseHandle(sync);
}

TEST_F(Files, CancelIoAndCloseHandleEndOutstandingRequestsAsAborted) {
  HANDLE port = OpenPort(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  OVERLAPPED read{};
  read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint8_t buffer[4];
  ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &read));

  // Another thread's CancelIo leaves this thread's request alone.
  std::thread other([&] {
    emu::AttachedThread self("other");
    EXPECT_TRUE(CancelIo(port));
  });  // joined at once: no wait of this thread can race its attachment
  other.join();
  EXPECT_EQ(PendingCount(), 1u);

  // CancelIo covers the calling thread's own requests, so the same call that did nothing from the
  // other thread now ends the read.
  EXPECT_TRUE(CancelIo(port));
  DWORD count = 5;
  EXPECT_FALSE(GetOverlappedResult(port, &read, &count, TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
  EXPECT_EQ(count, 0u);

  // Closing with a read, a write and an event wait outstanding: every one ends
  // aborted and its event is set.
  {
    // The fixture's mutex guards the device's settings. The inner scope releases it before the
    // requests below are issued.
    std::lock_guard lock(this->port().mutex);
    // Without this the device would finish the two-byte write at once, and the close would find no
    // write to abort.
    this->port().holdWrites = true;
  }
  // WaitCommEvent is refused while no mask is set, so the mask has to come before the wait can
  // pend.
  SetCommMask(port, EV_RXCHAR);
  OVERLAPPED write{}, wait{};
  write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  wait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD events = 0xFFFF;
  ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &read));
  ASSERT_FALSE(WriteFile(port, "hi", 2, nullptr, &write));
  ASSERT_FALSE(WaitCommEvent(port, &events, &wait));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  EXPECT_EQ(PendingCount(), 3u);
  EXPECT_TRUE(CloseHandle(port));
  HANDLE all[] = {read.hEvent, write.hEvent, wait.hEvent};
  // A timeout of zero on a wait for all three: the requests must have ended before CloseHandle
  // returned, not some time after.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_OBJECT_0);
  // The port handle is closed, so GetOverlappedResult can no longer be asked; the status is read
  // straight from each OVERLAPPED.
  for (OVERLAPPED* ov : {&read, &write, &wait}) {
    EXPECT_EQ(static_cast<NTSTATUS>(ov->Internal), STATUS_CANCELLED);
  }
  EXPECT_EQ(events, 0xFFFFu) << "a cancelled wait reports no mask";
  for (HANDLE event : all) CloseHandle(event);
}

// A thread that ends takes its outstanding requests with it: they end
// aborted, seen from any other thread, and the requests of the threads that
// stay are left alone.
TEST_F(Files, AThreadsOverlappedRequestsEndAbortedAsTheThreadEnds) {
  HANDLE port = OpenPort(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
  OVERLAPPED mine{}, read{}, wait{};
  for (OVERLAPPED* ov : {&mine, &read, &wait}) ov->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Both buffers, like the OVERLAPPEDs and the events word, belong to the test and not to the
  // thread, because the requests and the checks on them outlast the thread's stack.
  uint8_t buffer[4] = {}, theirs[4] = {};
  ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &mine));
  DWORD events = 0xFFFF;
  std::thread application([&] {
    emu::AttachedThread self("application");
    EXPECT_FALSE(ReadFile(port, theirs, sizeof theirs, nullptr, &read));
    EXPECT_FALSE(WaitCommEvent(port, &events, &wait));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  });  // the device ends a cancelled request in its cancel routine: no wait to race
  application.join();
  // Three requests were outstanding, this thread's read and the other's read and event wait; the
  // count falls from 3 to 1.
  EXPECT_EQ(PendingCount(), 1u) << "only the ended thread's requests went";
  for (OVERLAPPED* ov : {&read, &wait}) {
    DWORD count = 7;
    EXPECT_EQ(WaitForSingleObject(ov->hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(port, ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_EQ(events, 0xFFFFu);
  // The surviving read is the one left to take this byte, which shows it still works after the
  // other thread's requests were aborted.
  Deliver({'k'});
  DWORD count = 0;
  EXPECT_TRUE(GetOverlappedResult(port, &mine, &count, TRUE));
  EXPECT_EQ(count, 1u);
  for (OVERLAPPED* ov : {&mine, &read, &wait}) CloseHandle(ov->hEvent);
  CloseHandle(port);
}

TEST_F(Files, OverlappedWaitCommEventDeliversTheMaskIntoTheCallersWord) {
  HANDLE port = OpenPort(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DWORD events = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(WaitCommEvent(port, &events, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << "no mask set yet";

  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_CTS));
  DWORD mask = 0;
  EXPECT_TRUE(GetCommMask(port, &mask));
  EXPECT_EQ(mask, (DWORD)(EV_RXCHAR | EV_CTS));
  EXPECT_FALSE(WaitCommEvent(port, &events, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  // Both events are raised together and one wait reports them in one mask: EV_RXCHAR is 1 and
  // EV_CTS is 8, so the word becomes 9.
  RaiseEvents(EV_RXCHAR | EV_CTS);
  DWORD count = 0;
  EXPECT_TRUE(GetOverlappedResult(port, &ov, &count, TRUE));
  // The count is the size of the mask the device returned, a four-byte ULONG, not the number of
  // events.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(events, (DWORD)(EV_RXCHAR | EV_CTS));
  CloseHandle(ov.hEvent);
  CloseHandle(port);
}

// Needs no port, just the emulated kernel with its events, threads and clock.
class Events : public emu_test::KernelTest {};

TEST_F(Events, WaitsAndSleepsRunInVirtualTime) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(manual, 1000), WAIT_TIMEOUT);
  // Exact equality holds because the clock is virtual and moves by the time waited: 1000 for the
  // wait that timed out, then 250 more for the sleep, 1250 in all.
  EXPECT_EQ(GetTickCount() - start, 1000u);
  Sleep(250);
  EXPECT_EQ(GetTickCount() - start, 1250u);

  // A manual-reset event stays signalled; an auto-reset one lets one wait through.
  SetEvent(manual);
  SetEvent(automatic);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  HANDLE both[] = {manual, automatic};
  SetEvent(automatic);
  // The manual event was just reset, so index 1 satisfies the wait. That also consumes the
  // auto-reset event, which is why it is set again next.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(automatic);
  // A wait for all that times out must take nothing. The auto-reset event stays signalled, so
  // setting the manual one is enough for the next wait to succeed.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "the wait-all took it";

  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(manual);
  CloseHandle(automatic);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(manual));
}

TEST_F(Events, AnotherThreadsSetEventWakesAWaiter) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::binary_semaphore attached(0);
  std::thread setter([&] {
    emu::AttachedThread self("setter");
    attached.release();
    Sleep(500);
    SetEvent(event);
  });
  attached.acquire();
  // The clock stands still while this attached thread runs, so the start time matches the moment
  // the setter's sleep began, and the wait lasts exactly 500.
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(GetTickCount() - start, 500u);
  setter.join();
  CloseHandle(event);
}

// The mapping is a pure function, so no fixture is used. It is not reversible:
// STATUS_DELETE_PENDING and STATUS_ACCESS_DENIED, for example, both become ERROR_ACCESS_DENIED.
// The last case is a status outside the table, which gives ERROR_MR_MID_NOT_FOUND instead of
// passing through unchanged.
TEST(StatusMapping, KernelStatusesBecomeThePlatformsWin32Errors) {
  struct Case {
    NTSTATUS status;
    DWORD error;
  } cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
      {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
      {STATUS_NOT_A_DIRECTORY, ERROR_DIRECTORY},
      {STATUS_PENDING, ERROR_IO_PENDING},
      {STATUS_SERIAL_COUNTER_TIMEOUT, ERROR_COUNTER_TIMEOUT},
      {static_cast<NTSTATUS>(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
  }
}

}  // namespace
}  // namespace frontdoor_test
