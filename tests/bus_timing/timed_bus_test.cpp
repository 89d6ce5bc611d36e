// Transfers on a timed bus as the function driver sees them in virtual time:
// a transfer completes at the end of the frame that carries its last packet,
// never before; a frame carries at most its packet budget; the interrupt pipe
// is polled at its bInterval; an abort leaves nothing on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/platform/nt_kernel.h"
#include "emu/kernel/scheduler.h"
#include "usb/usb_port_fixture.h"

namespace {

using emu::usb::BusSpeed;

constexpr int64_t kMs = 10000;
constexpr int64_t kUframe = 1250;

struct Transfer {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  std::vector<UCHAR> buffer;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  int64_t completedAt = -1;

  ~Transfer() {
    if (irp != nullptr) IoFreeIrp(irp);
    if (urb != nullptr) ExFreePool(urb);
  }
  static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<Transfer*>(context);
    t->done = true;
    t->status = irp->IoStatus.Status;
    t->completedAt = int64_t(KeQueryInterruptTime());
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  ULONG Length() const { return urb->UrbBulkOrInterruptTransfer.TransferBufferLength; }
};

class TimedBus : public usb_test::UsbPortTest {
 protected:
  // A tick that divides both frame periods, so completions land exactly on
  // frame ends.
  emu::KernelOptions Options() const override { return {.timerResolution = kUframe}; }

  devices::SensorOptions SensorSetup() const override {
    devices::SensorOptions options;
    options.layout.interfaces[0].endpoints[0].interval = pollInterval_;
    return options;
  }

  void SetUp() override {
    UsbPortTest::SetUp();
    if (HasFatalFailure()) return;
    ConfigureQuietly();
  }
  void TearDown() override {
    transfers_.clear();
    UsbPortTest::TearDown();
  }

  // Moves the clock to `offset` past the start of the next full-speed frame
  // whose number is a multiple of 16 (so also a polling frame of every
  // interval used here) and returns that frame start.
  int64_t AlignClock(int64_t offset = 0) {
    int64_t now = emu::ElapsedTime();
    int64_t start = (now / (16 * kMs) + 1) * 16 * kMs;
    emu::AdvanceClock(start + offset - now);
    EXPECT_EQ(emu::ElapsedTime(), start + offset);
    return start;
  }

  Transfer& Send(ULONG kind, ULONG length) {
    auto t = std::make_unique<Transfer>();
    t->buffer.assign(length, UCHAR(0x5A));
    t->urb = BuildTransferUrb(Link(), t->buffer.data(), kind, length);
    PDEVICE_OBJECT pdo = Bus().Pdo();
    t->irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->urb;
    IoSetCompletionRoutine(t->irp, Transfer::Completed, t.get(), TRUE, TRUE, TRUE);
    IoCallDriver(pdo, t->irp);
    transfers_.push_back(std::move(t));
    return *transfers_.back();
  }

  uint8_t pollInterval_ = 1;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

TEST_F(TimedBus, BulkWriteCompletesAtTheFrameItsLengthNeedsAndNotBefore) {
  struct Case {
    BusSpeed speed;
    ULONG bytes;
    int64_t offset;  // into the frame when sent
    int64_t after;   // completion, from the frame start
  };
  const Case cases[] = {
      {BusSpeed::Untimed, 4096, 3000, 3000},
      {BusSpeed::Full, 1, 0, kMs},
      {BusSpeed::Full, 1024, 3000, kMs},
      {BusSpeed::Full, 1216, 0, kMs},
      {BusSpeed::Full, 1217, 0, 2 * kMs},
      {BusSpeed::Full, 4096, 0, 4 * kMs},
      {BusSpeed::High, 1024, 0, kUframe},
      {BusSpeed::High, 4096, 500, kUframe},
  };
  Sensor().SetLoopback(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << emu::usb::SpeedName(c.speed) << " " << c.bytes << " bytes");
    Bus().SetSpeed(c.speed);
    int64_t start = AlignClock(c.offset);
    Transfer& write = Send(PIPE_KIND_BULK_OUT, c.bytes);
    if (c.after > c.offset) {
      emu::AdvanceClock(start + c.after - 1 - emu::ElapsedTime());
      EXPECT_FALSE(write.done) << "completed before its last packet's frame ended";
      EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkOutEndpoint), 1u);
    }
    emu::AdvanceClock(4 * kMs);
    ASSERT_TRUE(write.done);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.Length(), c.bytes);
    EXPECT_EQ(write.completedAt - start, c.after);
  }
}

TEST_F(TimedBus, EachFrameCarriesAtMostItsBulkPacketBudgetInEachDirection) {
  // Four transfers queued at once in each direction: the later ones wait for
  // frames with packets left. Full speed: 19 packets each, one frame each.
  // High speed: 8 packets each against 13 a microframe.
  struct Case {
    BusSpeed speed;
    ULONG bytes;
    std::vector<int64_t> completions;  // from the frame start
  };
  const Case cases[] = {
      {BusSpeed::Full, 19 * 64, {kMs, 2 * kMs, 3 * kMs, 4 * kMs}},
      {BusSpeed::High, 4096, {kUframe, 2 * kUframe, 2 * kUframe, 3 * kUframe}},
  };
  Sensor().SetLoopback(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(emu::usb::SpeedName(c.speed));
    Bus().SetSpeed(c.speed);
    int64_t start = AlignClock();
    std::vector<Transfer*> writes, reads;
    for (int i = 0; i < 4; ++i) reads.push_back(&Send(PIPE_KIND_BULK_IN, c.bytes));
    for (int i = 0; i < 4; ++i) writes.push_back(&Send(PIPE_KIND_BULK_OUT, c.bytes));
    Sensor().InjectReceived(std::vector<UCHAR>(4 * c.bytes, 0x33));
    emu::AdvanceClock(5 * kMs);
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(writes[i]->done && reads[i]->done);
      EXPECT_EQ(writes[i]->completedAt - start, c.completions[i]);
      EXPECT_EQ(reads[i]->completedAt - start, c.completions[i]);
      EXPECT_EQ(reads[i]->Length(), c.bytes);
    }
    transfers_.clear();
  }
}

TEST_F(TimedBus, LoopedBackBytesTakeTheirOwnFramesAndTheSameTimesEveryRun) {
  // 3000 bytes sent while a 4096-byte read waits: the write takes 47 packets
  // (three frames), and so does the echo, ended by its short last packet.
  // Two runs on the same bus give the same times.
  Bus().SetSpeed(BusSpeed::Full);
  std::vector<int64_t> runs[2];
  for (auto& times : runs) {
    int64_t start = AlignClock(2000);
    Transfer& read = Send(PIPE_KIND_BULK_IN, 4096);
    Transfer& write = Send(PIPE_KIND_BULK_OUT, 3000);
    emu::AdvanceClock(10 * kMs);
    ASSERT_TRUE(read.done && write.done);
    EXPECT_EQ(read.Length(), 3000u);
    times = {write.completedAt - start, read.completedAt - start};
    transfers_.clear();
  }
  EXPECT_EQ(runs[0], (std::vector<int64_t>{3 * kMs, 3 * kMs}));
  EXPECT_EQ(runs[1], runs[0]);
}

class TimedInterruptPipe : public TimedBus {
 protected:
  TimedInterruptPipe() { pollInterval_ = 8; }
};

TEST_F(TimedInterruptPipe, NotificationsArriveAtTheNextPollOfTheEndpointsInterval) {
  struct Case {
    BusSpeed speed;
    int64_t readyAt;   // from an aligned frame start
    int64_t expected;  // completion, from the same start
  };
  const Case cases[] = {
      {BusSpeed::Full, 0, kMs},                // polled in this frame
      {BusSpeed::Full, 3 * kMs + 5, 9 * kMs},  // waits for the poll in frame 8
      {BusSpeed::High, 3000, 129 * kUframe},   // 2^(8-1) microframes: frame 128
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << emu::usb::SpeedName(c.speed) << " ready at " << c.readyAt);
    Bus().SetSpeed(c.speed);
    int64_t start = AlignClock();
    Transfer& notify = Send(PIPE_KIND_INTERRUPT, 10);
    emu::AdvanceClock(c.readyAt);
    Sensor().SendSerialState(devices::kStateDsr);
    emu::AdvanceClock(20 * kMs);
    ASSERT_TRUE(notify.done);
    EXPECT_EQ(notify.status, STATUS_SUCCESS);
    EXPECT_EQ(notify.completedAt - start, c.expected);
    transfers_.clear();
  }
}

TEST_F(TimedBus, AbortEndsTransfersOnTheWireWithWhatTheyMoved) {
  Sensor().SetLoopback(false);
  Bus().SetSpeed(BusSpeed::Full);
  AlignClock();
  Transfer& write = Send(PIPE_KIND_BULK_OUT, 4096);  // four frames on the wire
  Transfer& behind = Send(PIPE_KIND_BULK_OUT, 64);  // its packet in the fourth frame
  emu::AdvanceClock(kMs);
  ASSERT_FALSE(write.done);

  struct _URB_PIPE_REQUEST abort{};
  abort.Hdr.Length = sizeof(abort);
  abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  abort.PipeHandle = Link()->BulkOutPipe.PipeHandle;
  EXPECT_EQ(SubmitUrbSync(Port(), reinterpret_cast<PURB>(&abort)), STATUS_SUCCESS);
  // The transfers may come back after the abort, but without waiting for
  // their frames.
  emu::WaitForIdle();
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkOutEndpoint), 0u);
  ASSERT_TRUE(write.done);
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(write.Length(), 4096u);
  EXPECT_EQ(Sensor().ReceivedFromHost().size(), 4096u + 64u);
  ASSERT_TRUE(behind.done);
  EXPECT_EQ(behind.status, STATUS_SUCCESS);
}

}  // namespace
