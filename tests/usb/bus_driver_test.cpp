// The emulated bus driver as a function driver sees it: transfers that wait
// for the device, short transfers, aborts, cancels, stalls and resets, and
// the Plug and Play answers of a bus driver.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "emu/kernel/scheduler.h"
#include "usb_port_fixture.h"

namespace usb_test {
namespace {

using emu::usb::WireKind;

// One transfer sent down without waiting; its completion is recorded.
struct Transfer {
  // Freed by the destructor, so the bus must have completed the request before the Transfer goes
  // away. The test keeps the IRP because Completed stops the I/O manager from finishing with it.
  PIRP irp = nullptr;
  PURB urb = nullptr;
  // The URB points into this vector's storage. Nothing may resize it while the transfer is out, or
  // the bus would work on freed memory.
  std::vector<UCHAR> buffer;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  NTSTATUS returned = STATUS_PENDING;  // what IoCallDriver said
  KIRQL completedAt = PASSIVE_LEVEL;
  int order = 0;                       // place among the completions of the test
  // Set by Submit to the fixture's shared count. The first completion of a test gets order 1, and
  // an order of 0 means the transfer has not completed.
  int* counter = nullptr;

  ~Transfer() {
    if (irp != nullptr) IoFreeIrp(irp);
    if (urb != nullptr) ExFreePool(urb);
  }
  // Runs in the bus's context, at whatever IRQL it completes the request, so it only copies
  // results into the Transfer named by the context pointer. The tests read them after the
  // scheduler has run.
  static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<Transfer*>(context);
    t->completedAt = KeGetCurrentIrql();
    if (t->counter != nullptr) t->order = ++*t->counter;
    t->done = true;
    t->status = irp->IoStatus.Status;
    // Stops completion processing here, which leaves the IRP valid for its owner. The destructor
    // then frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  USBD_STATUS UrbStatus() const { return urb->UrbHeader.Status; }
  // Before completion this is the length asked for, afterwards the count the bus wrote back: a
  // read of 64 that gets "hello" goes from 64 to 5. It reads the bulk or interrupt form of the
  // URB, so it has meaning only for transfers made by Send.
  ULONG Length() const { return urb->UrbBulkOrInterruptTransfer.TransferBufferLength; }
  std::vector<UCHAR> Received() const { return {buffer.begin(), buffer.begin() + Length()}; }
};

// Configures the device before each test and owns the transfers a test sends. The Send helpers
// build a URB and pass it to Submit, which returns at once. A test then runs the scheduler with
// WaitForIdle or AdvanceClock and reads the recorded result from the returned reference.
class BusDriver : public UsbPortTest {
 protected:
  void SetUp() override {
    UsbPortTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // before going on with a half-built fixture.
    if (HasFatalFailure()) return;
    // Opens the pipes that Send and PipeRequest use. It must leave no SET_CONFIGURATION in the
    // wire log, because a later test counts exactly one without clearing the log first.
    ConfigureQuietly();
  }
  void TearDown() override {
    // Nothing may stay with the bus when the kernel checks for leaks.
    transfers_.clear();
    UsbPortTest::TearDown();
  }

  // With no data the buffer is `length` zero bytes, as a read needs. With data, the caller must
  // see that it holds at least `length` bytes, since the URB is built with `length` and not with
  // the vector's size.
  Transfer& Send(ULONG kind, ULONG length, std::vector<UCHAR> data = {}, ULONG flags = ~0u) {
    auto t = std::make_unique<Transfer>();
    t->buffer = data.empty() ? std::vector<UCHAR>(length) : data;
    t->urb = BuildTransferUrb(Link(), t->buffer.data(), kind, length);
    // All ones stands for "keep the flags BuildTransferUrb chose". Zero could not serve, being a
    // valid set of flags for an OUT transfer.
    if (flags != ~0u) t->urb->UrbBulkOrInterruptTransfer.TransferFlags = flags;
    return Submit(std::move(t));
  }

  // Takes ownership of the transfer, sends its URB to the bus device and keeps it until TearDown.
  // The reference stays good while more transfers are added, because the vector holds pointers and
  // the Transfer itself never moves.
  Transfer& Submit(std::unique_ptr<Transfer> t) {
    PDEVICE_OBJECT pdo = Bus().Pdo();
    // One stack location more than the bus device asks for, which leaves one for the sender.
    t->irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->urb;
    // The three TRUEs ask for the callback on success, error and cancel alike, so `done` is set
    // however the request ends.
    IoSetCompletionRoutine(t->irp, Transfer::Completed, t.get(), TRUE, TRUE, TRUE);
    // Must be set before IoCallDriver: the bus may complete the request inside that call, and
    // Completed would then find no counter and leave the order at 0.
    t->counter = &completions_;
    t->returned = IoCallDriver(pdo, t->irp);
    // Moving the unique_ptr leaves the object where it is, so the context pointer given to the
    // completion routine stays valid.
    transfers_.push_back(std::move(t));
    return *transfers_.back();
  }

  // The form of PipeRequest that does not wait. Its URB comes from pool because it has to outlive
  // this call, and the completion gets a place in the test's order, which the waiting form cannot
  // show.
  Transfer& SendPipeRequest(USHORT function, PUSBD_PIPE_INFORMATION pipe) {
    auto t = std::make_unique<Transfer>();
    const USHORT size = sizeof(struct _URB_PIPE_REQUEST);
    t->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kComx));
    RtlZeroMemory(t->urb, size);
    t->urb->UrbHeader.Length = size;
    t->urb->UrbHeader.Function = function;
    t->urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    return Submit(std::move(t));
  }

  // Waits for the answer, so the URB can live on the stack. It returns once the pipe request
  // itself is done; transfers ended by an abort may complete later, and callers run WaitForIdle
  // before looking at them.
  NTSTATUS PipeRequest(USHORT function, PUSBD_PIPE_INFORMATION pipe) {
    struct _URB_PIPE_REQUEST form{};
    form.Hdr.Length = sizeof(form);
    form.Hdr.Function = function;
    form.PipeHandle = pipe->PipeHandle;
    return SubmitUrbSync(Port(), reinterpret_cast<PURB>(&form));
  }

  // A request on the default pipe, sent without waiting.
  Transfer& SendClass(UCHAR request, USHORT index, std::vector<UCHAR> data, bool in) {
    auto t = std::make_unique<Transfer>();
    t->buffer = std::move(data);
    const USHORT size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    t->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kComx));
    RtlZeroMemory(t->urb, size);
    // The buffer's size is the transfer length. An IN request permits a short answer, so a device
    // that returns fewer bytes does not turn the request into an error; for OUT no flag is needed.
    UsbBuildVendorRequest(t->urb, URB_FUNCTION_CLASS_INTERFACE, size,
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, 0,
                          index, t->buffer.data(), nullptr, ULONG(t->buffer.size()), nullptr);
    return Submit(std::move(t));
  }

  // A select-configuration built from these descriptor bytes, sent without waiting.
  Transfer& SendSelect(std::vector<UCHAR> set) {
    auto t = std::make_unique<Transfer>();
    // The bytes move into the Transfer before any pointer into them is taken. The URB refers to
    // this descriptor set, which must therefore live as long as the request.
    t->buffer = std::move(set);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(t->buffer.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    PVOID from = configuration;
    // Lists the interface descriptors in the order they stand in the set, with -1 matching any
    // value. If the set holds fewer interfaces than its header claims, the search returns null and
    // the list ends early.
    for (UCHAR n = 0; n < configuration->bNumInterfaces; ++n) {
      PUSB_INTERFACE_DESCRIPTOR d =
          USBD_ParseConfigurationDescriptorEx(configuration, from, -1, -1, -1, -1, -1);
      if (d == nullptr) break;
      list.push_back({d, nullptr});
      // Steps past the descriptor just found; searching again from its start would return the same
      // one.
      from = reinterpret_cast<UCHAR*>(d) + d->bLength;
    }
    // USBD_CreateConfigurationRequestEx walks the list up to an entry with a null descriptor.
    list.push_back({nullptr, nullptr});
    t->urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
    return Submit(std::move(t));
  }

  // Cleared in TearDown before the base class runs, which frees the IRPs and URBs in time for the
  // leak check.
  std::vector<std::unique_ptr<Transfer>> transfers_;
  int completions_ = 0;
};

// The read goes down first and has to pend, since the device has nothing to send. The write is
// looped back and its five bytes complete the 64-byte read as a short one.
TEST_F(BusDriver, ReadWaitsForDataAndLoopbackReturnsWhatWasSent) {
  Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  EXPECT_FALSE(read.done);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 1u);

  Transfer& write = Send(PIPE_KIND_BULK_OUT, 5, {'h', 'e', 'l', 'l', 'o'});
  emu::WaitForIdle();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(write.Length(), 5u);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.UrbStatus(), USBD_STATUS_SUCCESS);
  EXPECT_EQ(read.Received(), (std::vector<UCHAR>{'h', 'e', 'l', 'l', 'o'}));

  // The log follows the data and not the order of submission: the OUT event comes first although
  // the read was sent before the write.
  auto bulk = Wire().Events(WireKind::Bulk);
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].endpoint, devices::kBulkOutEndpoint);
  EXPECT_EQ(bulk[1].endpoint, devices::kBulkInEndpoint);
  EXPECT_EQ(bulk[1].data, bulk[0].data);
}

// Three bytes arrive for a read of 64. Both rounds report a length of 3; only the flag decides
// whether that counts as success.
TEST_F(BusDriver, ShortReadIsAnErrorUnlessShortTransfersAreAllowed) {
  const UCHAR bytes[] = {1, 2, 3};
  for (bool shortOk : {true, false}) {
    SCOPED_TRACE(shortOk);
    Sensor().InjectReceived(bytes);
    // Passes explicit flags, as the second round needs a read without USBD_SHORT_TRANSFER_OK
    // whatever the builder would choose.
    Transfer& read = Send(PIPE_KIND_BULK_IN, 64, {},
                          USBD_TRANSFER_DIRECTION_IN | (shortOk ? USBD_SHORT_TRANSFER_OK : 0));
    emu::WaitForIdle();
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.Length(), 3u);
    EXPECT_EQ(read.UrbStatus(), shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_EQ(read.status, shortOk ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  }
}

// Two reads on the aborted pipe and one on the interrupt pipe show the reach of an abort: the
// first two are cancelled with length 0, the third stays pending and later completes normally.
TEST_F(BusDriver, AbortEndsEveryTransferOfThatPipeOnly) {
  Transfer& first = Send(PIPE_KIND_BULK_IN, 64);
  Transfer& second = Send(PIPE_KIND_BULK_IN, 64);
  Transfer& notify = Send(PIPE_KIND_INTERRUPT, 10);
  emu::WaitForIdle();
  EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, &Link()->BulkInPipe), STATUS_SUCCESS);
  emu::WaitForIdle();
  for (Transfer* t : {&first, &second}) {
    ASSERT_TRUE(t->done);
    EXPECT_EQ(t->status, STATUS_CANCELLED);
    EXPECT_EQ(t->UrbStatus(), USBD_STATUS_CANCELED);
    EXPECT_EQ(t->Length(), 0u);
  }
  EXPECT_FALSE(notify.done);
  // One abort is logged for the request, not one for each of the two transfers it ended.
  EXPECT_EQ(Wire().Count(WireKind::Abort), 1u);

  // The notification read still works, and is cancellable on its own.
  Sensor().SendSerialState(devices::kStateDsr | devices::kStateDcd);
  emu::WaitForIdle();
  ASSERT_TRUE(notify.done);
  // Ten bytes are an eight-byte header followed by two bytes of state, so the notification code is
  // at index 1 and the state bits begin at index 8.
  ASSERT_EQ(notify.Length(), 10u);
  EXPECT_EQ(notify.buffer[1], devices::kSerialStateNotification);
  EXPECT_EQ(notify.buffer[8], devices::kStateDsr | devices::kStateDcd);
  EXPECT_EQ(Wire().Events(WireKind::Interrupt).size(), 1u);

  Transfer& another = Send(PIPE_KIND_INTERRUPT, 10);
  emu::WaitForIdle();
  // IoCancelIrp returns TRUE only if a cancel routine was set, so this also checks that the bus
  // left the pending request cancellable.
  EXPECT_TRUE(IoCancelIrp(another.irp));
  emu::WaitForIdle();
  ASSERT_TRUE(another.done);
  EXPECT_EQ(another.status, STATUS_CANCELLED);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kNotifyEndpoint), 0u);
}

// URB_FUNCTION_RESET_PIPE clears the halt on both sides (the device gets
// CLEAR_FEATURE(ENDPOINT_HALT)); URB_FUNCTION_SYNC_RESET_PIPE clears only the
// host's, so a device that stalled goes on stalling.
TEST_F(BusDriver, EachResetClearsTheHaltOnlyWhereItsNameSays) {
  struct Case {
    USHORT function;
    bool clearFeatureSent;
    USBD_STATUS next;
  } cases[] = {
      {URB_FUNCTION_RESET_PIPE, true, USBD_STATUS_SUCCESS},
      {URB_FUNCTION_SYNC_RESET_PIPE, false, USBD_STATUS_STALL_PID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Set in each round, because the RESET_PIPE round ends with the endpoint accepting data again.
    Sensor().SetEndpointBehaviour(devices::kBulkOutEndpoint, emu::usb::Answer::Stall);
    Transfer& stalled = Send(PIPE_KIND_BULK_OUT, 2, {1, 2});
    emu::WaitForIdle();
    ASSERT_TRUE(stalled.done);
    EXPECT_EQ(stalled.UrbStatus(), USBD_STATUS_STALL_PID);
    // The second write separates the two halts. STALL_PID is the device's answer on the wire,
    // while ENDPOINT_HALTED is the host refusing to use a pipe it has already marked.
    Transfer& halted = Send(PIPE_KIND_BULK_OUT, 2, {3, 4});
    emu::WaitForIdle();
    ASSERT_TRUE(halted.done);
    EXPECT_EQ(halted.UrbStatus(), USBD_STATUS_ENDPOINT_HALTED);

    // Drops the events of the stalled writes, so that the counts below cover the reset alone.
    Wire().Clear();
    EXPECT_EQ(PipeRequest(c.function, &Link()->BulkOutPipe), STATUS_SUCCESS);
    auto resets = Wire().Events(WireKind::Reset);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].function, c.function);
    EXPECT_EQ(resets[0].endpoint, devices::kBulkOutEndpoint);
    auto clears = Wire().Requests(devices::kClearFeature);
    ASSERT_EQ(clears.size(), c.clearFeatureSent ? 1u : 0u);
    if (c.clearFeatureSent) {
      EXPECT_EQ(clears[0].setup.bmRequestType, 0x02);  // standard, to an endpoint
      EXPECT_EQ(clears[0].setup.wValue, devices::kEndpointHalt);
      EXPECT_EQ(clears[0].setup.wIndex, devices::kBulkOutEndpoint);
    }
    Transfer& after = Send(PIPE_KIND_BULK_OUT, 2, {5, 6});
    emu::WaitForIdle();
    ASSERT_TRUE(after.done);
    EXPECT_EQ(after.UrbStatus(), c.next);
  }
  // Of all the writes in both rounds only the one after RESET_PIPE reached the device. The one
  // after SYNC_RESET_PIPE met the stall again.
  EXPECT_EQ(Sensor().ReceivedFromHost(), (std::vector<uint8_t>{5, 6}));
}

// Each packet carries a data toggle that host and device flip in step. Both
// sides start again at DATA0 together on RESET_PIPE (the host's pipe and, by
// CLEAR_FEATURE(ENDPOINT_HALT), the device's endpoint) and on a new
// configuration. SYNC_RESET_PIPE starts only the host's again, and a device
// that took the CLEAR_FEATURE while the host never saw the reset finish only
// the device's: either way the two are out of step, the next packet each way
// is taken for a repeat and dropped, and the one after it gets through.
TEST_F(BusDriver, DataTogglesStayInStepUnlessOnlyOneSideStartsAgain) {
  const std::vector<UCHAR> one = {1}, two = {2, 3}, three = {4, 5, 6};
  auto moveOnePacketEachWay = [&] {
    Sensor().SetLoopback(false);
    Transfer& write = Send(PIPE_KIND_BULK_OUT, 1, one);
    Sensor().InjectReceived(one);
    Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
    emu::WaitForIdle();
    ASSERT_TRUE(write.done && read.done);
    ASSERT_EQ(read.Received(), one);
  };
  // The next packet each way: what the sensor got of `two`, what the host of `three`.
  auto nextPacketEachWay = [&](std::vector<uint8_t>* toSensor, std::vector<UCHAR>* toHost) {
    size_t before = Sensor().ReceivedFromHost().size();
    Transfer& write = Send(PIPE_KIND_BULK_OUT, 2, two);
    Sensor().InjectReceived(three);
    Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
    emu::WaitForIdle();
    ASSERT_TRUE(write.done);
    EXPECT_EQ(write.status, STATUS_SUCCESS) << "a dropped repeat is acknowledged all the same";
    auto received = Sensor().ReceivedFromHost();
    toSensor->assign(received.begin() + long(before), received.end());
    *toHost = read.done ? read.Received() : std::vector<UCHAR>{};
    if (!read.done) {
      IoCancelIrp(read.irp);
      emu::WaitForIdle();
    }
  };

  struct Case {
    const char* name;
    std::function<void()> reset;
    bool inStep;
  } const cases[] = {
      {"RESET_PIPE", [&] {
         EXPECT_EQ(PipeRequest(URB_FUNCTION_RESET_PIPE, &Link()->BulkOutPipe), STATUS_SUCCESS);
         EXPECT_EQ(PipeRequest(URB_FUNCTION_RESET_PIPE, &Link()->BulkInPipe), STATUS_SUCCESS);
       }, true},
      {"SYNC_RESET_PIPE", [&] {
         EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, &Link()->BulkOutPipe), STATUS_SUCCESS);
         EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, &Link()->BulkInPipe), STATUS_SUCCESS);
       }, false},
      {"a new configuration", [&] { ConfigureQuietly(); }, true},
      {"RESET_PIPE cancelled after the device took it", [&] {
         Sensor().SetRequestBehaviour(devices::kClearFeature, {.delay = 10000000});
         for (PUSBD_PIPE_INFORMATION pipe : {&Link()->BulkOutPipe, &Link()->BulkInPipe}) {
           Transfer& reset = SendPipeRequest(URB_FUNCTION_RESET_PIPE, pipe);
           emu::WaitForIdle();
           ASSERT_FALSE(reset.done);
           IoCancelIrp(reset.irp);
           emu::WaitForIdle();
           ASSERT_TRUE(reset.done);
         }
         Sensor().SetRequestBehaviour(devices::kClearFeature, {});
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureQuietly();      // both toggles at DATA0
    moveOnePacketEachWay();  // and now at DATA1
    if (HasFatalFailure()) return;
    c.reset();
    if (HasFatalFailure()) return;
    Wire().Clear();
    std::vector<uint8_t> toSensor;
    std::vector<UCHAR> toHost;
    nextPacketEachWay(&toSensor, &toHost);
    if (c.inStep) {
      EXPECT_EQ(toSensor, two);
      EXPECT_EQ(toHost, three);
      for (const auto& e : Wire().Events(WireKind::Bulk)) EXPECT_FALSE(e.repeatDropped);
      continue;
    }
    EXPECT_TRUE(toSensor.empty()) << "the device took the write for a repeat";
    EXPECT_TRUE(toHost.empty()) << "the host took the read for a repeat";
    auto bulk = Wire().Events(WireKind::Bulk);
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_TRUE(bulk[0].repeatDropped && bulk[1].repeatDropped);
    // Back in step: the packets after the dropped ones get through.
    nextPacketEachWay(&toSensor, &toHost);
    EXPECT_EQ(toSensor, two);
    EXPECT_EQ(toHost, three);
  }
}

// With the device taking no data the write stays on the pipe, so both kinds of reset must be
// refused as busy. The write completes once data is taken again, which shows the refusals did not
// disturb it.
TEST_F(BusDriver, AResetWhileThePipeHasTransfersFailsAndSendsNothing) {
  Sensor().SetTakingBulkOut(false);
  Transfer& write = Send(PIPE_KIND_BULK_OUT, 3, {7, 8, 9});
  emu::WaitForIdle();
  for (USHORT function : {USHORT(URB_FUNCTION_RESET_PIPE), USHORT(URB_FUNCTION_SYNC_RESET_PIPE)}) {
    SCOPED_TRACE(function);
    EXPECT_EQ(PipeRequest(function, &Link()->BulkOutPipe), STATUS_DEVICE_BUSY);
  }
  EXPECT_EQ(Wire().Count(WireKind::Reset), 0u);
  EXPECT_TRUE(Wire().Requests(devices::kClearFeature).empty());
  EXPECT_FALSE(write.done);
  Sensor().SetTakingBulkOut(true);
  emu::WaitForIdle();
  EXPECT_TRUE(write.done);
}

// A device that goes on sending past the room the host offered babbles: the
// transfer fails, nothing of it counts as received, and the pipe is halted
// until it is reset.
TEST_F(BusDriver, InDataBeyondTheRoomIsABabbleThatHaltsThePipe) {
  // The device sends 3 bytes more than the room offered, so a read of 64 shows 67 bytes on the
  // wire while the URB reports a length of 0.
  Hostile().SetInOverrun(3);
  const UCHAR bytes[] = {1, 2, 3};
  Sensor().InjectReceived(bytes);
  Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.UrbStatus(), USBD_STATUS_BUFFER_OVERRUN);
  EXPECT_FALSE(NT_SUCCESS(read.status));
  EXPECT_EQ(read.Length(), 0u);
  auto bulk = Wire().Events(WireKind::Bulk);
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_TRUE(bulk[0].babble);
  EXPECT_EQ(bulk[0].data.size(), 64u + 3u);

  Hostile().SetInOverrun(0);
  Sensor().InjectReceived(bytes);
  // Data is waiting and the overrun is switched off, yet the read fails because of the halt alone.
  // It must not use up the data either, since the read after the reset still finds 1, 2, 3.
  Transfer& halted = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  ASSERT_TRUE(halted.done);
  EXPECT_EQ(halted.UrbStatus(), USBD_STATUS_ENDPOINT_HALTED);

  // The device itself never stalled: the host's side is all there is to clear.
  EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, &Link()->BulkInPipe), STATUS_SUCCESS);
  Transfer& after = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  ASSERT_TRUE(after.done);
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(after.Received(), (std::vector<UCHAR>{1, 2, 3}));
}

// Every request on the default pipe pends and is answered from the bus's
// DPC, whatever the device answers and however late.
TEST_F(BusDriver, DefaultPipeRequestsPendAndAnswerAtDispatchLevel) {
  // Delays are in units of 100 nanoseconds, so 5000000 is half a second. A stall becomes
  // STATUS_UNSUCCESSFUL; lateness by itself is no error.
  struct Case {
    const char* name;
    devices::Behaviour behaviour;
    NTSTATUS status;
  } cases[] = {
      {"answered", {}, STATUS_SUCCESS},
      {"stalled", {.answer = emu::usb::Answer::Stall}, STATUS_UNSUCCESSFUL},
      {"answered late", {.answer = emu::usb::Answer::Ack, .delay = 5000000}, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sensor().SetRequestBehaviour(devices::kGetLineCoding, c.behaviour);
    Transfer& get = SendClass(devices::kGetLineCoding, Link()->InterfaceNumber, std::vector<UCHAR>(7), true);
    EXPECT_EQ(get.returned, STATUS_PENDING);
    if (c.behaviour.delay != 0) {
      // Stops at 2500000, short of the delay, where nothing may have completed. The second step
      // brings the clock to 7500000, well past it.
      emu::AdvanceClock(c.behaviour.delay / 2);
      EXPECT_FALSE(get.done);
      emu::AdvanceClock(c.behaviour.delay);
    }
    emu::WaitForIdle();
    ASSERT_TRUE(get.done);
    EXPECT_EQ(get.status, c.status);
    EXPECT_EQ(get.completedAt, DISPATCH_LEVEL);
  }
}

// SET_CONFIGURATION obeys the device's knobs like any other request: a device
// that never answers holds the selection, which can be cancelled and leaves
// the old pipes; a late one makes the selection late.
TEST_F(BusDriver, SelectConfigurationWaitsForTheDevicesAnswer) {
  const std::vector<UCHAR> set = devices::BuildConfiguration(devices::TwoInterfaceLayout());
  Sensor().SetRequestBehaviour(devices::kSetConfiguration, {.answer = emu::usb::Answer::Nak});
  Transfer& silent = SendSelect(set);
  EXPECT_EQ(silent.returned, STATUS_PENDING);
  emu::AdvanceClock(100000000);  // ten seconds
  EXPECT_FALSE(silent.done);
  // The bus still holds the request after ten seconds, so only the cancel below ends it.
  EXPECT_EQ(Bus().OutstandingControlRequests(), 1u);
  EXPECT_TRUE(IoCancelIrp(silent.irp));
  emu::WaitForIdle();
  ASSERT_TRUE(silent.done);
  EXPECT_EQ(silent.status, STATUS_CANCELLED);
  // The configuration made before is still the bus's.
  Transfer& write = Send(PIPE_KIND_BULK_OUT, 1, {0x55});
  emu::WaitForIdle();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(write.status, STATUS_SUCCESS);

  // Replaces the Nak behaviour, under which this selection would never be answered either.
  Sensor().SetRequestBehaviour(devices::kSetConfiguration, {.answer = emu::usb::Answer::Ack, .delay = 5000000});
  Transfer& late = SendSelect(set);
  // A quarter of a second is too early, and the next step reaches three quarters. No WaitForIdle
  // follows, so advancing the clock must itself deliver the completion.
  emu::AdvanceClock(2500000);
  EXPECT_FALSE(late.done);
  emu::AdvanceClock(5000000);
  ASSERT_TRUE(late.done);
  EXPECT_EQ(late.status, STATUS_SUCCESS);
  EXPECT_EQ(late.completedAt, DISPATCH_LEVEL);
}

// The bus reads the configuration from the set the request carries (whatever
// the device would say now), and refuses a set whose interface announces
// another number of endpoints than it has.
TEST_F(BusDriver, SelectConfigurationIsBuiltFromTheSetTheRequestCarries) {
  devices::ConfigurationSpec layout = devices::SingleInterfaceLayout(3);
  // Together with interface number 3 this marks the request's own set: the results below can show
  // 3 and 2 only if the bus took them from there.
  layout.configurationValue = 2;
  Transfer& select = SendSelect(devices::BuildConfiguration(layout));
  emu::WaitForIdle();
  ASSERT_TRUE(select.done);
  ASSERT_EQ(select.status, STATUS_SUCCESS);
  // The bus fills in the interface part of the URB in place, so the pipes are read from the
  // request that was sent.
  auto& info = select.urb->UrbSelectConfiguration.Interface;
  EXPECT_EQ(info.InterfaceNumber, 3);
  ASSERT_EQ(info.NumberOfPipes, 3u);
  EXPECT_EQ(info.Pipes[0].EndpointAddress, devices::kNotifyEndpoint);
  auto sets = Wire().Requests(devices::kSetConfiguration);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].setup.wValue, 2);

  // The layout has three endpoints, so 2 and 4 try a count just below and just above the truth.
  for (uint8_t announced : {uint8_t(2), uint8_t(4)}) {
    SCOPED_TRACE(int(announced));
    devices::ConfigurationSpec lying = devices::SingleInterfaceLayout(0);
    lying.interfaces[0].numEndpointsOverride = announced;
    Wire().Clear();
    Transfer& refused = SendSelect(devices::BuildConfiguration(lying));
    emu::WaitForIdle();
    ASSERT_TRUE(refused.done);
    EXPECT_EQ(refused.UrbStatus(), USBD_STATUS_INVALID_PARAMETER);
    // The refusal has to come before the device is asked, which leaves its present configuration
    // alone.
    EXPECT_TRUE(Wire().Requests(devices::kSetConfiguration).empty());
  }
}

// All three requests share one completion count. The abort must get 1, and the two reads 2 and 3
// in either order.
TEST_F(BusDriver, AnAbortComesBackBeforeTheTransfersItEnds) {
  Transfer& first = Send(PIPE_KIND_BULK_IN, 64);
  Transfer& second = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  Transfer& abort = SendPipeRequest(URB_FUNCTION_ABORT_PIPE, &Link()->BulkInPipe);
  emu::WaitForIdle();
  for (Transfer* t : {&abort, &first, &second}) ASSERT_TRUE(t->done);
  EXPECT_EQ(abort.status, STATUS_SUCCESS);
  EXPECT_LT(abort.order, first.order);
  EXPECT_LT(abort.order, second.order);
  EXPECT_EQ(first.status, STATUS_CANCELLED);
}

// Runs the same fixture on a bus created with a seed for the abort order. The seed is a constant,
// so the outcome does not depend on anything outside the test.
class SeededAborts : public BusDriver {
 protected:
  emu::usb::BusDeviceOptions BusSetup() const override { return {.abortOrderSeed = 20261218}; }
};

// With a seed each abort draws its order: a driver sees both.
TEST_F(SeededAborts, EachAbortDrawsWhichComesBackFirst) {
  int abortFirst = 0;
  const int rounds = 16;
  for (int i = 0; i < rounds; ++i) {
    Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
    emu::WaitForIdle();
    Transfer& abort = SendPipeRequest(URB_FUNCTION_ABORT_PIPE, &Link()->BulkInPipe);
    emu::WaitForIdle();
    ASSERT_TRUE(read.done && abort.done);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    abortFirst += abort.order < read.order ? 1 : 0;
  }
  // The strict bounds demand that each order came up at least once in the 16 rounds; 0 or 16 would
  // mean the order never varied.
  EXPECT_GT(abortFirst, 0);
  EXPECT_LT(abortFirst, rounds);
}

// The device takes nothing for five seconds of emulated time, and the bus must neither fail the
// write nor time it out.
TEST_F(BusDriver, WriteWaitsWhileTheSensorTakesNothing) {
  Sensor().SetTakingBulkOut(false);
  Transfer& write = Send(PIPE_KIND_BULK_OUT, 3, {7, 8, 9});
  emu::AdvanceClock(50000000);  // five seconds
  EXPECT_FALSE(write.done);
  Sensor().SetTakingBulkOut(true);
  emu::WaitForIdle();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(write.status, STATUS_SUCCESS);
}

TEST_F(BusDriver, RequestsTheBusCannotServeAreRefused) {
  // One byte over the 4096-byte maximum transfer size of the bulk pipes.
  Transfer& tooLong = Send(PIPE_KIND_BULK_IN, 4097);
  emu::WaitForIdle();
  ASSERT_TRUE(tooLong.done);
  EXPECT_EQ(tooLong.UrbStatus(), USBD_STATUS_INVALID_PARAMETER);

  // Works on a copy, so the link keeps its real handle. The unknown handle must be refused before
  // an abort reaches the wire.
  USBD_PIPE_INFORMATION bogus = Link()->BulkInPipe;
  bogus.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0xBAD0));
  EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, &bogus), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Wire().Count(WireKind::Abort), 0u);
}

// Unplugging completes the pending read with DEVICE_GONE in the URB and NOT_CONNECTED in the IRP.
// A request sent afterwards gets the same NOT_CONNECTED instead of pending.
TEST_F(BusDriver, UnpluggedDeviceEndsEverythingAndRefusesMore) {
  Transfer& read = Send(PIPE_KIND_BULK_IN, 64);
  emu::WaitForIdle();
  Bus().Unplug();
  emu::WaitForIdle();
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.UrbStatus(), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(read.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(SendGetLineCoding(Port()), STATUS_DEVICE_NOT_CONNECTED);
}

// Keeps the IRP alive after completion, so that QueryBus can read its status and information and
// free it itself.
NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// One Plug and Play query to the bus device, sent the way the manager sends it.
NTSTATUS QueryBus(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR* information,
                  void (*fill)(PIO_STACK_LOCATION, void*), void* context) {
  PIRP irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
  // Plug and Play requests start out as not supported. A driver that does not handle one completes
  // it unchanged, which is how the test tells "not answered" from a real answer.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (fill != nullptr) fill(next, context);
  IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
  // The result is read straight after this call without waiting, so QueryBus suits only queries
  // that the bus completes inside it.
  IoCallDriver(pdo, irp);
  NTSTATUS status = irp->IoStatus.Status;
  if (information != nullptr) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return status;
}

TEST_F(BusDriver, AnswersPlugAndPlayQueriesAsABusDriver) {
  PDEVICE_OBJECT pdo = Bus().Pdo();
  DEVICE_CAPABILITIES caps{};
  // The sender has to fill in Size and Version of the structure; the bus supplies the rest.
  caps.Size = sizeof(caps);
  caps.Version = 1;
  EXPECT_EQ(QueryBus(pdo, IRP_MN_QUERY_CAPABILITIES, nullptr,
                     [](PIO_STACK_LOCATION s, void* c) {
                       s->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(c);
                     },
                     &caps),
            STATUS_SUCCESS);
  EXPECT_EQ(caps.Removable, 1u);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);

  ULONG_PTR information = 0;
  EXPECT_EQ(QueryBus(pdo, IRP_MN_QUERY_ID, &information,
                     [](PIO_STACK_LOCATION s, void*) { s->Parameters.QueryId.IdType = BusQueryDeviceID; },
                     nullptr),
            STATUS_SUCCESS);
  auto* id = reinterpret_cast<PWSTR>(information);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::u16string(id), u"USB\\VID_7E1A&PID_0C01");
  // The bus allocates the ID string from pool and hands it over with the answer, so whoever asked
  // must free it.
  ExFreePool(id);

  // A query a bus driver does not answer keeps the status it came with.
  EXPECT_EQ(QueryBus(pdo, IRP_MN_QUERY_INTERFACE, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(QueryBus(pdo, IRP_MN_START_DEVICE, nullptr, nullptr, nullptr), STATUS_SUCCESS);
}

}  // namespace
}  // namespace usb_test
