// Requests from applications: opening by name, the file object and create
// parameters a driver sees, buffered I/O copied in and out, asynchronous
// requests with their waits and cancellation, and close.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <semaphore>
#include <thread>
#include <vector>

#include "driver/platform/nt_kernel.h"
#include "driver/platform/nt_rtl.h"
#include "emu/kernel/debug_output.h"
#include "emu/kernel/device_tree.h"
#include "emu/kernel/io_user_requests.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/scheduler.h"
#include "io_test_stack.h"

namespace io_test {
namespace {

// METHOD_BUFFERED routes input and output through the IRP's one system buffer, which the handlers
// below read and write. With device type 0x1B and function 1 the code works out to (0x1B << 16) |
// (1 << 2) = 0x001B0004.
constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Puts one named, buffered device behind a DOS-style link and notes the major function of each
// request that reaches it, in order of arrival. A test steers the device by assigning handler_,
// and reads majors_ to see what was sent.
class UserRequestTest : public IoStackTest {
 protected:
  void SetUp() override {
    // The base must run first: it creates the driver object that AddDevice hands to
    // IoCreateDevice.
    IoStackTest::SetUp();
    port_ = AddDevice(u"\\Device\\TIV_USB0", nullptr, DO_BUFFERED_IO);
    UNICODE_STRING link{}, target{};
    link.Buffer = linkName_.data();
    // UNICODE_STRING lengths count bytes, not characters, and leave out the terminator: the 16
    // characters of the link name give 32.
    link.Length = link.MaximumLength = USHORT(linkName_.size() * 2);
    target.Buffer = targetName_.data();
    target.Length = target.MaximumLength = USHORT(targetName_.size() * 2);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    // Replaces the dispatch that AddDevice installed. The major is recorded before the handler
    // runs, so a request the handler fails is counted too. An empty handler_ completes with
    // success, which lets Open work before a test has set one.
    Ext(port_).dispatch = [this](PDEVICE_OBJECT device, PIRP irp) {
      majors_.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
      return handler_ ? handler_(device, irp) : Complete(irp, STATUS_SUCCESS);
    };
  }
  // The link goes while the kernel is still up; the base then deletes the devices, drops the
  // driver and shuts the rest down.
  void TearDown() override {
    UNICODE_STRING link{};
    link.Buffer = linkName_.data();
    link.Length = link.MaximumLength = USHORT(linkName_.size() * 2);
    IoDeleteSymbolicLink(&link);
    IoStackTest::TearDown();
  }

  // Opens through the link, so each use also exercises name resolution. A failure is recorded as a
  // test failure but does not stop the test, because a function that returns a value cannot use
  // ASSERT.
  emu::DeviceFile Open() {
    auto opened = emu::OpenDevice(u"\\DosDevices\\COM3");
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    return std::move(opened.file);
  }

  std::u16string linkName_ = u"\\DosDevices\\COM3";
  std::u16string targetName_ = u"\\Device\\TIV_USB0";
  PDEVICE_OBJECT port_ = nullptr;
  Handler handler_;
  std::vector<UCHAR> majors_;
};

TEST_F(UserRequestTest, OpeningByDosNameSendsCreateWithTheFileObjectAndClosingCleansUpFirst) {
  // Runs for the create, the cleanup and the close alike, so the file object checks hold for all
  // three, while the create parameters are looked at for the create alone: the Parameters union
  // means something else in the other two.
  handler_ = [&](PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    EXPECT_NE(stack->FileObject, nullptr);
    EXPECT_EQ(stack->FileObject->DeviceObject, device);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
      // Options packs two values: the disposition in the top 8 bits and the create options in the
      // lower 24. FILE_OPEN is 1, so the shift must leave 1, and the directory flag is tested in
      // the lower part.
      EXPECT_EQ(stack->Parameters.Create.Options >> 24, ULONG(FILE_OPEN));
      EXPECT_EQ(stack->Parameters.Create.Options & FILE_DIRECTORY_FILE, 0u);
      EXPECT_EQ(stack->Parameters.Create.SecurityContext->DesiredAccess,
                GENERIC_READ | GENERIC_WRITE);
      // The name resolved to the device with nothing left over, so the driver sees an empty file
      // name. The device interface test below covers an open that does leave a remainder.
      EXPECT_EQ(stack->FileObject->FileName.Length, 0);
    }
    return Complete(irp, STATUS_SUCCESS);
  };
  {
    emu::DeviceFile file = Open();
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Device(), port_);
    EXPECT_EQ(port_->ReferenceCount, 1);
  }  // going out of scope closes it
  // Cleanup comes when the handle goes and close when the file object does, so the order matters
  // as well as the set.
  EXPECT_EQ(majors_, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(port_->ReferenceCount, 0);
  EXPECT_EQ(emu::LiveIrpCount(), 0u);
}

// The first case is refused by the driver, which therefore sees the create and nothing more. The
// other two fail in name lookup, a missing name and a missing directory, before any request is
// built.
TEST_F(UserRequestTest, AFailedOpenGetsNoCleanupOrClose) {
  struct Case {
    const char16_t* name;
    NTSTATUS driverAnswer;
    NTSTATUS expected;
    size_t requests;
  };
  const Case cases[] = {
      {u"\\DosDevices\\COM3", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, 1},
      {u"\\DosDevices\\COM4", STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"\\Nowhere\\COM3", STATUS_SUCCESS, STATUS_OBJECT_PATH_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(emu::Narrow(c.name));
    // The list belongs to the fixture and would otherwise carry over the requests of the case
    // before.
    majors_.clear();
    handler_ = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, c.driverAnswer); };
    auto opened = emu::OpenDevice(c.name);
    EXPECT_EQ(opened.status, c.expected);
    EXPECT_FALSE(opened.file.IsOpen());
    EXPECT_EQ(majors_.size(), c.requests);
    EXPECT_EQ(port_->ReferenceCount, 0);
  }
}

TEST_F(UserRequestTest, ExclusiveAndInitializingDevicesRefuseOpens) {
  emu::DeviceFile first = Open();
  // Set after the first open, so that open stands and the next one finds the device already in
  // use.
  port_->Flags |= DO_EXCLUSIVE;
  EXPECT_EQ(emu::OpenDevice(u"\\Device\\TIV_USB0").status, STATUS_ACCESS_DENIED);
  first.Close();
  // The file returned here is a temporary, closed at the end of the statement. No open is left, so
  // the refusal that follows comes from DO_DEVICE_INITIALIZING and not from the exclusive flag.
  EXPECT_EQ(emu::OpenDevice(u"\\Device\\TIV_USB0").status, STATUS_SUCCESS);
  port_->Flags |= DO_DEVICE_INITIALIZING;
  EXPECT_EQ(emu::OpenDevice(u"\\Device\\TIV_USB0").status, STATUS_NO_SUCH_DEVICE);
  port_->Flags &= ~(DO_DEVICE_INITIALIZING | DO_EXCLUSIVE);
}

// The number of bytes copied back follows Information, unless the status is an error.
// STATUS_BUFFER_OVERFLOW (0x80000005) has severity bits 10, a warning, and still copies;
// STATUS_INVALID_PARAMETER (0xC000000D) has 11, an error, and copies nothing.
TEST_F(UserRequestTest, BufferedControlCopiesTheInputInAndInformationBytesBack) {
  struct Case {
    NTSTATUS status;
    ULONG_PTR information;
    size_t copiedBack;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, 3, 3},
      {STATUS_SUCCESS, 0, 0},
      {STATUS_BUFFER_OVERFLOW, 8, 8},  // a warning still hands data back
      {STATUS_INVALID_PARAMETER, 8, 0},
  };
  emu::DeviceFile file = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status);
    handler_ = [&](PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      // The file stays open across the cases, so the last handler also receives its cleanup and
      // close when the test ends. Those carry no control parameters or system buffer to check.
      if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS);
      EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, kBufferedCode);
      EXPECT_EQ(stack->Parameters.DeviceIoControl.InputBufferLength, 4u);
      EXPECT_EQ(stack->Parameters.DeviceIoControl.OutputBufferLength, 8u);
      auto* system = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      EXPECT_EQ(std::vector<uint8_t>(system, system + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
      // The system buffer serves both directions, as large as the larger.
      for (int i = 0; i < 8; ++i) system[i] = uint8_t(0xA0 + i);
      return Complete(irp, c.status, c.information);
    };
    const uint8_t input[4] = {1, 2, 3, 4};
    // 0xEE lies outside the 0xA0 to 0xA7 the driver writes, so an untouched byte can be told from
    // a copied one. With Information 3 the result is A0 A1 A2 followed by five EE.
    std::vector<uint8_t> output(8, 0xEE);
    emu::IoResult result = file.DeviceControl(kBufferedCode, input, output);
    EXPECT_EQ(result.status, c.status);
    // Information reaches the caller as the driver set it, even in the error case, where it says 8
    // although no byte was copied.
    EXPECT_EQ(result.information, c.information);
    for (size_t i = 0; i < output.size(); ++i) {
      EXPECT_EQ(output[i], i < c.copiedBack ? uint8_t(0xA0 + i) : 0xEE) << "byte " << i;
    }
  }
}

TEST_F(UserRequestTest, MoreInformationThanTheBufferHoldsIsReportedAndCut) {
  emu::DeviceFile file = Open();
  handler_ = [&](PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
      return Complete(irp, STATUS_SUCCESS);
    }
    // With no input, the system buffer is as large as the 4-byte output. The handler fills just
    // that much and then claims 64 bytes below.
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, 4);
    return Complete(irp, STATUS_SUCCESS, 64);
  };
  std::vector<uint8_t> output(4, 0);
  emu::IoResult result = file.DeviceControl(kBufferedCode, {}, output);
  ExpectVerifierReport("irp-information-exceeds-buffer");
  // The claimed count is passed on unchanged; it is the copy that is limited to the 4 bytes of the
  // caller's buffer.
  EXPECT_EQ(result.information, 64u);
  EXPECT_EQ(output, std::vector<uint8_t>(4, 0x5A));
}

TEST_F(UserRequestTest, ReadsAndWritesGoThroughTheSystemBufferOfABufferedDevice) {
  emu::DeviceFile file = Open();
  std::vector<uint8_t> written;
  // Declared before `written`, the file is closed after that vector is gone, and its cleanup and
  // close still run this handler. The early return keeps them away from the captured reference.
  handler_ = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_READ && stack->MajorFunction != IRP_MJ_WRITE) {
      return Complete(irp, STATUS_SUCCESS);
    }
    auto* system = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // On a DO_BUFFERED_IO device the driver must be handed the kernel's copy, not the
    // application's own memory.
    EXPECT_NE(system, irp->UserBuffer);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
      written.assign(system, system + stack->Parameters.Write.Length);
      return Complete(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
    }
    EXPECT_EQ(stack->Parameters.Read.Length, 16u);
    std::memcpy(system, "hello", 5);
    return Complete(irp, STATUS_SUCCESS, 5);
  };
  const uint8_t data[] = {'A', 'T', '\r'};
  EXPECT_EQ(file.Write(data).information, 3u);
  EXPECT_EQ(written, (std::vector<uint8_t>{'A', 'T', '\r'}));
  std::vector<uint8_t> buffer(16, 0);
  EXPECT_EQ(file.Read(buffer).information, 5u);
  // Compares one byte past the five returned: the sixth must still be the 0 the buffer began with.
  // The explicit length 6 is needed because a plain literal would stop at its first null.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), std::string("hello\0", 6));
}

// A query fills the system buffer for the caller, and a set brings the caller's data in through
// the same field. The driver reads which structure to expect from the information class.
TEST_F(UserRequestTest, InformationRequestsUseTheSystemBufferBothWays) {
  emu::DeviceFile file = Open();
  handler_ = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_QUERY_INFORMATION) {
      EXPECT_EQ(stack->Parameters.QueryFile.FileInformationClass, FileStandardInformation);
      EXPECT_EQ(stack->Parameters.QueryFile.Length, sizeof(FILE_STANDARD_INFORMATION));
      auto* info = static_cast<FILE_STANDARD_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
      info->NumberOfLinks = 1;
      return Complete(irp, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
    }
    if (stack->MajorFunction != IRP_MJ_SET_INFORMATION) return Complete(irp, STATUS_SUCCESS);
    EXPECT_EQ(stack->Parameters.SetFile.FileInformationClass, FileEndOfFileInformation);
    auto* info = static_cast<FILE_END_OF_FILE_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
    EXPECT_EQ(info->EndOfFile.QuadPart, 77);
    return Complete(irp, STATUS_SUCCESS);
  };
  FILE_STANDARD_INFORMATION standard{};
  // A value the driver never writes, so finding 1 afterwards proves that the answer was copied
  // over the caller's structure.
  standard.NumberOfLinks = 9;
  auto queried = file.QueryInformation(FileStandardInformation, emu::WritableBytesOf(standard));
  EXPECT_EQ(queried.status, STATUS_SUCCESS);
  // The size of FILE_STANDARD_INFORMATION: two 8-byte sizes, a 4-byte link count, two 1-byte flags
  // and 2 bytes of padding.
  EXPECT_EQ(queried.information, 24u);
  EXPECT_EQ(standard.NumberOfLinks, 1u);
  FILE_END_OF_FILE_INFORMATION end{};
  end.EndOfFile.QuadPart = 77;
  EXPECT_EQ(file.SetInformation(FileEndOfFileInformation, emu::BytesOf(end)).status,
            STATUS_SUCCESS);
}

// A read the device keeps until it is cancelled or the test completes it.
PIRP g_heldRead = nullptr;

// A cancel routine is entered with the cancel spin lock held and must release it at the IRQL saved
// in the IRP. The release has to come before the completion, and the IRP may not be touched after
// it.
VOID NTAPI CancelHeldRead(PDEVICE_OBJECT, PIRP irp) {
  g_heldRead = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED);
}

TEST_F(UserRequestTest, AsynchronousReadWaitsInKernelTimeAndEndsByCompletionOrCancel) {
  emu::DeviceFile file = Open();
  handler_ = [&](PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
      return Complete(irp, STATUS_SUCCESS);
    }
    // Marking the IRP pending and returning STATUS_PENDING go together: one without the other
    // misleads the I/O manager about who finishes the request.
    IoMarkIrpPending(irp);
    g_heldRead = irp;
    IoSetCancelRoutine(irp, CancelHeldRead);
    return STATUS_PENDING;
  };
  std::vector<uint8_t> buffer(4, 0);

  emu::PendingIo completed = file.ReadAsync(buffer);
  EXPECT_EQ(completed.DispatchStatus(), STATUS_PENDING);
  int64_t before = emu::ElapsedTime();
  // Times are in 100-ns units, so 10 * 10000 is 10 ms. Running out yields an empty optional and
  // leaves the request pending, which is why the same object can be waited on again below.
  EXPECT_FALSE(completed.WaitFor(10 * 10000).has_value());  // 10 ms
  EXPECT_GE(emu::ElapsedTime() - before, 10 * 10000);
  EXPECT_FALSE(completed.Done());
  ASSERT_NE(g_heldRead, nullptr);
  PIRP irp = g_heldRead;
  // Taking the cancel routine back decides who completes the IRP. Getting CancelHeldRead returned
  // means cancellation has not started and the test owns the request; a null would mean the cancel
  // routine has it, and completing here would be a second completion.
  ASSERT_EQ(IoSetCancelRoutine(irp, nullptr), CancelHeldRead);
  // Goes into the system buffer; the completion with Information 2 is what carries the two bytes
  // to the caller's buffer.
  std::memcpy(irp->AssociatedIrp.SystemBuffer, "ok", 2);
  Complete(irp, STATUS_SUCCESS, 2, IO_SERIAL_INCREMENT);
  auto result = completed.WaitFor(10 * 10000);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, STATUS_SUCCESS);
  EXPECT_EQ(buffer[0], 'o');
  EXPECT_EQ(buffer[1], 'k');

  emu::PendingIo cancelled = file.ReadAsync(buffer);
  std::vector<NTSTATUS> told;
  cancelled.OnDone([&](const emu::IoResult& r) { told.push_back(r.status); });
  // The cancel routine completes the IRP during this call, so the callback has already run once by
  // the next line, with no wait in between.
  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_EQ(told, std::vector<NTSTATUS>{STATUS_CANCELLED});
  EXPECT_EQ(cancelled.Wait().status, STATUS_CANCELLED);
  EXPECT_FALSE(cancelled.Cancel());  // nothing left to cancel
  // Asked for after the end, the answer comes at once.
  cancelled.OnDone([&](const emu::IoResult& r) { told.push_back(r.status); });
  EXPECT_EQ(told, (std::vector<NTSTATUS>{STATUS_CANCELLED, STATUS_CANCELLED}));
}

TEST_F(UserRequestTest, DroppingAnUnfinishedRequestCancelsIt) {
  emu::DeviceFile file = Open();
  handler_ = [&](PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
      return Complete(irp, STATUS_SUCCESS);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeldRead);
    g_heldRead = irp;
    return STATUS_PENDING;
  };
  std::vector<uint8_t> buffer(4, 0);
  { emu::PendingIo dropped = file.ReadAsync(buffer); }
  // CancelHeldRead clears this pointer, so null shows that the request ended through the driver's
  // own cancel routine.
  EXPECT_EQ(g_heldRead, nullptr);
  auto log = emu::CompletionLog();
  ASSERT_FALSE(log.empty());
  // The file is still open here, so no cleanup or close has been logged after the cancelled read.
  EXPECT_EQ(log.back().status, STATUS_CANCELLED);
}

// Reads held by the test's driver. Its cancel routine ends a cancelled read
// at once, 50 ms later from a timer's DPC (as a driver whose other holder
// ends it), or never (the driver keeps it until the test lets it go).
enum class CancelEnds { AtOnce, Later, Never };
// State shared by the dispatch handler, the cancel routine and the timer's DPC. A read sits in
// `held` until it is cancelled or taken by the test; with CancelEnds::Later it moves to `ending`
// until the DPC completes it. Being in one list at a time is what keeps it from being completed
// twice.
struct HeldReads {
  CancelEnds cancel = CancelEnds::AtOnce;
  std::vector<PIRP> held;  // under the cancel spin lock
  std::vector<PETHREAD> senders;  // each read's Tail.Overlay.Thread, as it came
  int cancels = 0;
  KTIMER timer{};
  KDPC dpc{};
  std::vector<PIRP> ending;  // the reads the DPC ends, under the cancel spin lock
};
// How the callbacks find the running test's state. It is set in the fixture's SetUp and cleared in
// TearDown once the held reads have ended.
HeldReads* g_reads = nullptr;

// Takes the whole list under the lock and completes the reads after releasing it, since completion
// may run other code that wants the lock. One run can end several reads.
VOID NTAPI EndCancelledReads(PKDPC, PVOID, PVOID, PVOID) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  std::vector<PIRP> ending = std::exchange(g_reads->ending, {});
  IoReleaseCancelSpinLock(irql);
  for (PIRP irp : ending) Complete(irp, STATUS_CANCELLED);
}

VOID NTAPI CancelReadAsTold(PDEVICE_OBJECT, PIRP irp) {
  HeldReads& reads = *g_reads;
  ++reads.cancels;
  // The read stays in `held`, so Held can still hand it to the test after its cancel routine has
  // run.
  if (reads.cancel == CancelEnds::Never) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    return;
  }
  // Removed before the lock is released; otherwise Held could pick up the same read and it would
  // be completed a second time.
  std::erase(reads.held, irp);
  if (reads.cancel == CancelEnds::Later) reads.ending.push_back(irp);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  if (reads.cancel == CancelEnds::AtOnce) {
    Complete(irp, STATUS_CANCELLED);
    return;
  }
  LARGE_INTEGER due;
  due.QuadPart = -50 * 10000;
  // The negative due time is relative: 50 * 10000 units, or 50 ms. Setting a timer that is already
  // queued restarts it, so two reads cancelled in quick succession are both ended by one DPC, 50
  // ms after the second.
  KeSetTimer(&reads.timer, due, &reads.dpc);
}

class ThreadRequestTest : public UserRequestTest {
 protected:
  void SetUp() override {
    UserRequestTest::SetUp();
    KeInitializeTimer(&reads_.timer);
    KeInitializeDpc(&reads_.dpc, EndCancelledReads, nullptr);
    g_reads = &reads_;
    handler_ = [this](PDEVICE_OBJECT, PIRP irp) {
      if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
        return Complete(irp, STATUS_SUCCESS);
      }
      KIRQL irql;
      // The lock spans setting the cancel routine and adding the read to the list, so a cancel
      // cannot run in between and miss it in `held`.
      IoAcquireCancelSpinLock(&irql);
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, CancelReadAsTold);
      reads_.held.push_back(irp);
      reads_.senders.push_back(irp->Tail.Overlay.Thread);
      IoReleaseCancelSpinLock(irql);
      return STATUS_PENDING;
    };
  }
  // The reads must end first, while g_reads and the device are still there for the callbacks to
  // use.
  void TearDown() override {
    // What the test left held ends now.
    EndHeld();
    g_reads = nullptr;
    UserRequestTest::TearDown();
  }
  // Empties the list and passes the reads to the caller, who must then complete them. Their cancel
  // routines are left set, so EndHeld clears each one before completing.
  std::vector<PIRP> Held() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    std::vector<PIRP> held = std::exchange(reads_.held, {});
    IoReleaseCancelSpinLock(irql);
    return held;
  }
  // The driver ends every read it holds, cancelled or not.
  void EndHeld() {
    for (PIRP irp : Held()) {
      IoSetCancelRoutine(irp, nullptr);
      Complete(irp, STATUS_CANCELLED);
    }
  }
  size_t HeldCount() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    size_t count = reads_.held.size();
    IoReleaseCancelSpinLock(irql);
    return count;
  }

  HeldReads reads_;
};

// An application thread that sends what `issue` sends and ends at once; the
// requests are the test's. Join only once the thread's end can be over: after
// a kernel wait for it, or virtual time stands still meanwhile.
class EndingThread {
 public:
  // Returns once `issue` has run on the new thread, so the requests and the thread pointer can be
  // read from then on, even though the thread may still be ending.
  explicit EndingThread(std::function<std::vector<emu::PendingIo>()> issue) {
    std::binary_semaphore issued(0);
    // Started in the body because thread_ is declared first: from the initialiser list it could
    // run before requests_, kthread_ and ended_ were constructed.
    thread_ = std::thread([&, issue = std::move(issue)] {
      {
        emu::AttachedThread self("application");
        kthread_ = PsGetCurrentThread();
        requests_ = issue();
        issued.release();
      }
      // Stored after the inner scope closes, because leaving it destroys the AttachedThread, and
      // that is where the thread's end cancels its requests and waits for them.
      ended_ = emu::ElapsedTime();
    });
    issued.acquire();
  }
  ~EndingThread() { Join(); }
  void Join() {
    // Lets the destructor follow an explicit Join, since a thread can be joined just once.
    if (thread_.joinable()) thread_.join();
  }
  std::vector<emu::PendingIo>& Requests() { return requests_; }
  PETHREAD Thread() const { return kthread_; }
  // Kernel time once its end was over; -1 while it is not.
  int64_t Ended() const { return ended_.load(); }

 private:
  std::thread thread_;
  std::vector<emu::PendingIo> requests_;
  PETHREAD kthread_ = nullptr;
  std::atomic<int64_t> ended_{-1};
};


constexpr int64_t kMs = 10000;  // 100-ns units

TEST_F(ThreadRequestTest, AnEndingThreadsRequestsAreCancelledThroughItsDriverAndWaitedFor) {
  for (CancelEnds mode : {CancelEnds::AtOnce, CancelEnds::Later}) {
    SCOPED_TRACE(mode == CancelEnds::AtOnce ? "cancel ends the read at once" : "cancel ends it 50 ms later");
    reads_.cancel = mode;
    reads_.cancels = 0;
    reads_.senders.clear();
    emu::DeviceFile file = Open();
    std::vector<uint8_t> mine(4), first(4), second(4);
    // Sent by the test's own thread on the same file, as the control: the other thread's end must
    // leave it pending.
    emu::PendingIo own = file.ReadAsync(mine);
    const int64_t before = emu::ElapsedTime();
    EndingThread application([&] {
      std::vector<emu::PendingIo> sent;
      sent.push_back(file.ReadAsync(first));
      sent.push_back(file.ReadAsync(second));
      return sent;
    });
    for (emu::PendingIo& request : application.Requests()) {
      // Waiting in kernel time comes before Join because it moves the virtual clock to the DPC
      // that ends the reads in the Later mode. The limit of 1000 ms is far above the 50 ms needed.
      std::optional<emu::IoResult> result = request.WaitFor(1000 * kMs);
      ASSERT_TRUE(result.has_value()) << "still pending after its thread ended";
      EXPECT_EQ(result->status, STATUS_CANCELLED);
    }
    application.Join();
    EXPECT_EQ(reads_.cancels, 2) << "through the driver's cancel routine";
    if (mode == CancelEnds::Later) {
      EXPECT_GE(application.Ended() - before, 50 * kMs) << "the thread ended before its requests did";
    }
    // Shows that each IRP carries the thread that sent it: the test's read first, then the two
    // from the application.
    EXPECT_EQ(reads_.senders,
              (std::vector<PETHREAD>{PsGetCurrentThread(), application.Thread(), application.Thread()}));
    EXPECT_FALSE(own.Done()) << "another thread's request is left alone";
    EXPECT_EQ(HeldCount(), 1u);
    EXPECT_TRUE(own.Cancel());
    // In the Later mode the cancel has merely started the timer, so this wait covers the 50 ms
    // until the DPC completes the read.
    EXPECT_EQ(own.Wait().status, STATUS_CANCELLED);
  }
}

TEST_F(ThreadRequestTest, ARequestItsDriverDoesNotEndIsLeftToItAfterFiveMinutes) {
  reads_.cancel = CancelEnds::Never;
  emu::DeviceFile file = Open();
  std::vector<uint8_t> buffer(4);
  // Empties the log so that the searches below can find just what this test produced.
  emu::ClearDebugOutput();
  const int64_t before = emu::ElapsedTime();
  EndingThread application([&] {
    std::vector<emu::PendingIo> sent;
    sent.push_back(file.ReadAsync(buffer));
    return sent;
  });
  const std::string line = "not completed within five minutes";
  // In kernel time, while the thread waits.
  emu::AdvanceClock(before + (5 * 60 - 1) * 1000 * kMs - emu::ElapsedTime());
  EXPECT_EQ(application.Ended(), -1) << "the thread gave up before five minutes";
  EXPECT_EQ(emu::DebugOutputText().find(line), std::string::npos);
  // The driver was asked to cancel at the start of the wait; what follows is waiting, not repeated
  // cancelling.
  EXPECT_EQ(reads_.cancels, 1);
  emu::AdvanceClock(2000 * kMs);
  application.Join();
  EXPECT_NE(emu::DebugOutputText().find(line), std::string::npos);
  emu::PendingIo& request = application.Requests().front();
  EXPECT_FALSE(request.Done());
  // Ended by its driver at last, it still completes into its requester's storage.
  std::vector<PIRP> held = Held();
  // Still in the list because the Never mode's cancel routine returns without removing it.
  ASSERT_EQ(held.size(), 1u);
  std::memcpy(held[0]->AssociatedIrp.SystemBuffer, "late", 4);
  Complete(held[0], STATUS_SUCCESS, 4);
  EXPECT_EQ(request.Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "late");
}

TEST_F(ThreadRequestTest, CancellingTheCallersRequestsOnAFileLeavesOthersAndReturnsOnceTheyEnded) {
  reads_.cancel = CancelEnds::Later;
  emu::DeviceFile file = Open();
  // A second open of the same device, so the two reads differ in their file object alone.
  emu::DeviceFile other = Open();
  std::vector<uint8_t> a(4), b(4), c(4);
  emu::PendingIo mine = file.ReadAsync(a);
  emu::PendingIo mineOnOther = other.ReadAsync(b);
  // A thread that stays while the test cancels, then ends.
  KEVENT leave;
  KeInitializeEvent(&leave, NotificationEvent, FALSE);
  emu::PendingIo theirs;
  std::binary_semaphore issued(0);
  std::thread application([&] {
    emu::AttachedThread self("application");
    theirs = file.ReadAsync(c);
    issued.release();
    // Keeps the thread alive during the cancellation below, so that its read cannot end through
    // its thread's end instead.
    KeWaitForSingleObject(&leave, Executive, KernelMode, FALSE, nullptr);
  });
  issued.acquire();

  EXPECT_TRUE(file.CancelCallersRequests());
  // Cancelling starts a 50 ms timer here, so the read being done already shows that the call
  // waited for the DPC.
  EXPECT_TRUE(mine.Done()) << "returned before the cancelled request ended";
  EXPECT_EQ(mine.Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(reads_.cancels, 1);
  EXPECT_FALSE(mineOnOther.Done()) << "a request on another file is left alone";
  EXPECT_FALSE(theirs.Done()) << "another thread's request is left alone";
  EXPECT_FALSE(file.CancelCallersRequests()) << "nothing of the caller's is left on the file";

  KeSetEvent(&leave, IO_NO_INCREMENT, FALSE);
  // As with EndingThread, the kernel wait has to precede the join so that virtual time reaches the
  // DPC that lets the thread finish.
  std::optional<emu::IoResult> ended = theirs.WaitFor(1000 * kMs);
  application.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, STATUS_CANCELLED) << "ended with its thread";
  EXPECT_TRUE(other.CancelCallersRequests());
  EXPECT_EQ(mineOnOther.Wait().status, STATUS_CANCELLED);
}

TEST_F(UserRequestTest, ADeviceDeletedWhileOpenStillGetsItsCloseAndGoesAfterIt) {
  emu::DeviceFile file = Open();
  // Keeps TearDown from destroying the extension and deleting the device a second time.
  devices_.clear();
  IoDeleteDevice(port_);  // surprise removal took the device away under the handle
  EXPECT_FALSE(emu::IsDeviceObjectLive(port_));
  EXPECT_EQ(emu::OpenDevice(u"\\Device\\TIV_USB0").status, STATUS_OBJECT_NAME_NOT_FOUND);
  auto closed = file.Close();
  EXPECT_EQ(closed.close, STATUS_SUCCESS);
  // The cleanup and close were recorded by the dispatch function kept in the device extension, so
  // the deleted device's memory has to last until the close is done.
  EXPECT_EQ(majors_, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(UserRequestTest, OpeningADeviceInterfaceReachesTheTopOfTheStackWithTheReferenceString) {
  emu::DeviceNodeSpec plan;
  plan.instanceId = "USB\\VID_1A2B&PID_0001\\ORV9";
  emu::DevInst node = emu::CreateDeviceNode(plan);
  PDEVICE_OBJECT pdo = AddDevice(u"\\Device\\00000077");
  PDEVICE_OBJECT fdo = AddDevice(nullptr, pdo);
  emu::SetPhysicalDeviceObject(node, pdo);
  std::u16string fileName;
  // Set on the upper device, so the create must arrive there although the interface was registered
  // for the lower one.
  Ext(fdo).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
      // The file object names the device that was opened, not the top of the stack that receives
      // the IRP.
      EXPECT_EQ(stack->FileObject->DeviceObject, pdo);
      // Length is in bytes, hence the halving, and it is used because a counted string need not
      // end in a null.
      fileName.assign(stack->FileObject->FileName.Buffer,
                      stack->FileObject->FileName.Length / 2);
    }
    return Complete(irp, STATUS_SUCCESS);
  };
  std::u16string ref = u"Port";
  UNICODE_STRING reference{USHORT(ref.size() * 2), USHORT(ref.size() * 2), ref.data()};
  UNICODE_STRING name{};
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_COMPORT, &reference, &name),
            STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);
  {
    auto opened = emu::OpenDevice(std::u16string(name.Buffer, name.Length / 2));
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    // The reference string arrives as the remainder of the path, with a backslash in front.
    EXPECT_EQ(fileName, u"\\Port");
  }
  // The inner block has closed the file by now. The interface is disabled while its name is still
  // valid, then the name that the registration allocated is freed, and the node lets go of the
  // device before it is removed.
  IoSetDeviceInterfaceState(&name, FALSE);
  RtlFreeUnicodeString(&name);
  emu::SetPhysicalDeviceObject(node, nullptr);
  emu::RemoveDeviceNode(node);
}

TEST_F(UserRequestTest, DriverBuiltControlRequestSignalsItsEventWithTheStatusBlockFilled) {
  PDEVICE_OBJECT lower = AddDevice(u"\\Device\\IoBus");
  const ULONG internalCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
  Ext(lower).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(stack->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer)[0] = 0x42;
    return Complete(irp, STATUS_SUCCESS, 1);
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  uint8_t out[2] = {0, 0};
  // TRUE selects IRP_MJ_INTERNAL_DEVICE_CONTROL over the ordinary control code path. The event,
  // status block and output live on this stack frame, so the request must be over before the test
  // returns.
  PIRP irp = IoBuildDeviceIoControlRequest(internalCode, lower, nullptr, 0, out, sizeof out, TRUE,
                                           &event, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS status = IoCallDriver(lower, irp);
  // Needed only if the driver kept the request. Here it completes inside IoCallDriver, so the
  // event is already signalled.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 1u);
  EXPECT_EQ(out[0], 0x42);
  // Information was 1, so the second of the two output bytes keeps its initial value.
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(emu::LiveIrpCount(), 0u);  // the I/O manager freed it
}

}  // namespace
}  // namespace io_test
