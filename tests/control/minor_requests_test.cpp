// File information, flush, system control and the internal requests that
// other kernel components send the port.
#include "control_fixture.h"

namespace control_test {
namespace {

// What the lower driver answers for a management request it does not know.
const NTSTATUS kWmiGuidNotFound = (NTSTATUS)0xC0000295L;

// These tests stage a state by writing port fields directly, send requests, and in most cases then
// look for a PendingRequests of 1, the idle value; anything higher would mean a request kept its
// count on some path.
class MinorRequests : public ControlTest {};

TEST_F(MinorRequests, FileInformationDescribesAnEmptyNonFile) {
  Request standard(Device(), IRP_MJ_QUERY_INFORMATION, FileStandardInformation, {}, 24);
  // Filling the buffer between building and sending shows that the zeros come from the driver, not
  // from a fresh allocation. The one-step Send() helper leaves no chance to do this.
  std::memset(standard.Irp()->AssociatedIrp.SystemBuffer, 0xAB, 24);
  standard.Send();
  EXPECT_EQ(standard.Result().status, STATUS_SUCCESS);
  EXPECT_EQ(standard.Result().information, 24u);
  EXPECT_EQ(standard.Result().output, std::vector<uint8_t>(24, 0));

  Request position(Device(), IRP_MJ_QUERY_INFORMATION, FilePositionInformation, {}, 8);
  std::memset(position.Irp()->AssociatedIrp.SystemBuffer, 0xAB, 8);
  position.Send();
  EXPECT_EQ(position.Result().status, STATUS_SUCCESS);
  EXPECT_EQ(position.Result().information, 8u);
  EXPECT_EQ(position.Result().output, std::vector<uint8_t>(8, 0));

  // Forty bytes is the full size of this record, so the refusal is for the information class, not
  // the length.
  Reply basic = Send(IRP_MJ_QUERY_INFORMATION, FileBasicInformation, {}, 40);
  EXPECT_EQ(basic.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(basic.information, 0u);

  // A buffer too small for the answer is never written past.
  Reply shortBuffer = Send(IRP_MJ_QUERY_INFORMATION, FileStandardInformation, {}, 16);
  EXPECT_EQ(shortBuffer.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(MinorRequests, OnlyTheEndOfFileMayBeSet) {
  PortSnapshot before = Snapshot();
  EXPECT_EQ(
      Send(IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, std::vector<uint8_t>(8), 0).status,
      STATUS_SUCCESS);
  // This takes the same eight bytes as the accepted request, so only the class can be the reason
  // for refusal.
  EXPECT_EQ(
      Send(IRP_MJ_SET_INFORMATION, FileAllocationInformation, std::vector<uint8_t>(8), 0).status,
      STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Send(IRP_MJ_SET_INFORMATION, FileBasicInformation, std::vector<uint8_t>(40), 0).status,
            STATUS_INVALID_PARAMETER);
  // The accepted request is covered too: setting the end of file succeeds without changing
  // anything the snapshot compares.
  EXPECT_TRUE(Snapshot() == before);
}

TEST_F(MinorRequests, FileRequestsAreAdmittedLikeAnyOther) {
  Port()->IoBlockReasons = IO_BLOCK_SURPRISE_REMOVED;
  EXPECT_EQ(Send(IRP_MJ_QUERY_INFORMATION, FileStandardInformation, {}, 24).status,
            STATUS_DELETE_PENDING);
  // Without this the next request could be refused for the removal block instead of the line
  // error.
  Port()->IoBlockReasons = 0;
  Port()->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
  Port()->LineErrors = SERIAL_ERROR_BREAK;
  EXPECT_EQ(
      Send(IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, std::vector<uint8_t>(8), 0).status,
      STATUS_CANCELLED);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

// Sent from inside the flush's completion, while the flush is being dispatched.
struct DuringFlush {
  ControlTest* test;
  PDEVICE_OBJECT device;
  Reply reply;
};

TEST_F(MinorRequests, RequestsArrivingDuringAFlushAreRefused) {
  Request flush(Device(), IRP_MJ_FLUSH_BUFFERS, 0, {}, 0);
  DuringFlush during{this, Device(), {}};
  flush.OnCompletion(
      [](void* context) {
        auto* d = static_cast<DuringFlush*>(context);
        // Reading the comm status normally clears LineErrors, so this request would leave a
        // visible trace if it were let in.
        Request status(d->device, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
        status.Send();
        d->reply = status.Result();
      },
      &during);
  // Error abort is not set here, so the recorded parity error does not fail the flush itself; it
  // only serves as the mark that the inner request must leave alone.
  Port()->LineErrors = SERIAL_ERROR_PARITY;
  flush.Send();
  ASSERT_TRUE(flush.Result().completed);
  EXPECT_EQ(flush.Result().status, STATUS_SUCCESS);
  EXPECT_EQ(during.reply.status, STATUS_CANCELLED);
  // The refused request did not get to read (and clear) the errors.
  EXPECT_EQ(Port()->LineErrors, (ULONG)SERIAL_ERROR_PARITY);

  EXPECT_EQ(Port()->FlushInProgress, 0);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

// Two flushes at once: the second is sent from inside the first's completion,
// so it is dispatched and leaves while the first is still being dispatched.
struct FlushInsideFlush {
  PDEVICE_OBJECT device;
  Reply second;
  Reply afterSecond;
};

TEST_F(MinorRequests, ASecondFlushLeavingDoesNotLetRequestsInBesideTheFirst) {
  Request flush(Device(), IRP_MJ_FLUSH_BUFFERS, 0, {}, 0);
  FlushInsideFlush inside{Device(), {}, {}};
  flush.OnCompletion(
      [](void* context) {
        auto* f = static_cast<FlushInsideFlush*>(context);
        Request second(f->device, IRP_MJ_FLUSH_BUFFERS, 0, {}, 0);
        second.Send();
        f->second = second.Result();
        // FlushInProgress has to work as a count. It goes to 1 for the outer flush, 2 for the
        // inner one and back to 1, so this request is refused; a flag cleared by the inner flush
        // would let it in.
        Request status(f->device, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
        status.Send();
        f->afterSecond = status.Result();
      },
      &inside);
  flush.Send();
  ASSERT_TRUE(flush.Result().completed);
  EXPECT_EQ(flush.Result().status, STATUS_SUCCESS);
  // A flush in progress refuses the status request but not another flush.
  EXPECT_EQ(inside.second.status, STATUS_SUCCESS);
  EXPECT_EQ(inside.afterSecond.status, STATUS_CANCELLED) << "the first flush was still being dispatched";

  EXPECT_EQ(Port()->FlushInProgress, 0);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(MinorRequests, FlushFailsOnARecordedLineErrorUnderErrorAbort) {
  Port()->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
  Port()->LineErrors = SERIAL_ERROR_OVERRUN;
  Reply reply = Send(IRP_MJ_FLUSH_BUFFERS, 0, {}, 0);
  EXPECT_EQ(reply.status, STATUS_CANCELLED);
  // The failure path has to undo the flush mark as well, or later requests would go on being
  // refused.
  EXPECT_EQ(Port()->FlushInProgress, 0);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(MinorRequests, SystemControlIsPassedDownUnconditionally) {
  AttachLowerDevice();
  LowerStatus = kWmiGuidNotFound;
  // Neither a closed port nor a pending removal keeps it from the lower driver,
  // and it is never counted.
  Port()->PortOpen = 0;
  Port()->IoBlockReasons = IO_BLOCK_REMOVE;
  Reply reply = Send(IRP_MJ_SYSTEM_CONTROL, 0, {}, 0);
  EXPECT_EQ(reply.status, kWmiGuidNotFound);
  EXPECT_EQ(LowerCalls, 1);
  EXPECT_EQ(Port()->PendingRequests, 1);
  Port()->IoBlockReasons = 0;
}

// ---- internal device control ----------------------------------------------

TEST_F(MinorRequests, WaitWakeNeedsASleepingStateTheDeviceCanWakeFrom) {
  Port()->PortOpen = 0;  // other components use these while the port is closed
  Port()->DeviceWake = PowerDeviceD2;
  // D3 is deeper than D2, the deepest state the device can wake from, so no sleeping state
  // qualifies at first.
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++) {
    Port()->DeviceStateMap[s] = PowerDeviceD3;
  }
  // Unspecified states and the working state do not count.
  Port()->DeviceStateMap[PowerSystemUnspecified] = PowerDeviceD0;
  // D0 would satisfy the comparison with D2, so a search that began before the first sleeping
  // state would wrongly succeed.
  Port()->DeviceStateMap[PowerSystemWorking] = PowerDeviceD0;
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Port()->WakeRequested, 0);
  // PowerDeviceUnspecified is 0 and so below D2 as a number; a bare less-or-equal test would
  // accept it, so it must be excluded separately.
  Port()->DeviceStateMap[PowerSystemSleeping2] = PowerDeviceUnspecified;
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE).status, STATUS_NOT_SUPPORTED);

  // Equality is enough, and so is a single state: D2 against a wake limit of D2.
  Port()->DeviceStateMap[PowerSystemSleeping3] = PowerDeviceD2;
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->WakeRequested, 1);

  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->WakeRequested, 0);
  EXPECT_EQ(Internal(0x001B0014u).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(MinorRequests, BasicSettingsAreUndoneByRestoringTheSavedOnes) {
  SERIAL_TIMEOUTS timeouts{1, 2, 3, 4, 5};
  SERIAL_HANDFLOW handflow{SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE,
                           SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE, 2000, 300};
  Port()->Timeouts = timeouts;
  Port()->Handflow = handflow;
  Port()->RxFifoTrigger = 0xC0;
  Port()->TxFifoAmount = 14;

  // One call both returns the old settings and applies the basic ones, so the caller has to keep
  // the reply to be able to restore them. The 44 bytes are 20 for five timeouts, 16 for the
  // handflow's four fields and 4 for each FIFO value.
  Reply saved = Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 44);
  ASSERT_EQ(saved.status, STATUS_SUCCESS);
  EXPECT_EQ(saved.information, 44u);
  SERIAL_BASIC_SETTINGS s = As<SERIAL_BASIC_SETTINGS>(saved.output);
  EXPECT_EQ(std::memcmp(&s.Timeouts, &timeouts, sizeof(timeouts)), 0);
  EXPECT_EQ(std::memcmp(&s.HandFlow, &handflow, sizeof(handflow)), 0);
  EXPECT_EQ(s.RxFifo, 0xC0u);
  EXPECT_EQ(s.TxFifo, 14u);

  // Basic: no timeouts, no handshaking or flow control, one byte at a time.
  SERIAL_TIMEOUTS none{};
  SERIAL_HANDFLOW plain{};
  EXPECT_EQ(std::memcmp(&Port()->Timeouts, &none, sizeof(none)), 0);
  EXPECT_EQ(std::memcmp(&Port()->Handflow, &plain, sizeof(plain)), 0);
  EXPECT_EQ(Port()->TxFifoAmount, 1u);
  EXPECT_EQ(Port()->RxFifoTrigger, 0);

  ASSERT_EQ(Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, saved.output).status, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&Port()->Timeouts, &timeouts, sizeof(timeouts)), 0);
  EXPECT_EQ(std::memcmp(&Port()->Handflow, &handflow, sizeof(handflow)), 0);
  EXPECT_EQ(Port()->TxFifoAmount, 14u);
  EXPECT_EQ(Port()->RxFifoTrigger, 0xC0);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(MinorRequests, SettingsBuffersShorterThanTheRecordAreRefused) {
  Port()->Timeouts.ReadIntervalTimeout = 77;
  Port()->TxFifoAmount = 14;
  PortSnapshot before = Snapshot();
  // Forty bytes is one field short of 44. The length must be checked before anything is reset, or
  // the old settings would be lost without being returned.
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 40).status, STATUS_BUFFER_TOO_SMALL);
  // The input is all zeros, so a partial restore would overwrite the 77 set above.
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, std::vector<uint8_t>(40), 0).status,
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(Port()->TxFifoAmount, 14u);
}

TEST_F(MinorRequests, WithoutAFifoTheFifoSettingsAreZero) {
  Port()->FifoPresent = 0;
  SERIAL_BASIC_SETTINGS settings{};
  // Both values are nonzero, so the zeros checked below come from FifoPresent being 0 and not from
  // the record.
  settings.RxFifo = 0x80;
  settings.TxFifo = 16;
  ASSERT_EQ(Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, Bytes(settings)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Port()->TxFifoAmount, 0u);
  EXPECT_EQ(Port()->RxFifoTrigger, 0);
}

}  // namespace
}  // namespace control_test
