// Open, cleanup and close as an application sees them: one handle at a time,
// refusals that leave the port as it was, the receive buffer and its limits,
// settings that outlive a close, and requests cancelled by cleanup.
#include "emu/kernel/fault_injection.h"
#include "started_port_fixture.h"

namespace receive_test {
namespace {

// Opens, closes and breaks the port in turn, comparing its fields, the USB link, the emulated bus
// and the number of system threads with their idle values. Faults are injected by pool tag or by
// thread number to make an open fail halfway, and the checks then look for anything left behind.
// Other tests write port fields directly to put the device into a state an application could not
// request. Closing finishes in the background, so Settle() comes before the checks that follow a
// handle's scope.
constexpr uint32_t kComx = emu::PoolTag("COMX");

using OpenClose = StartedPortTest;

TEST_F(OpenClose, SecondOpenIsDeniedAndTheFirstKeepsWorking) {
  emu::DeviceFile first = Open();
  emu::OpenResult second = TryOpen();
  EXPECT_EQ(second.status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Port()->OpenCount, 1);

  // A maximal interval with zero totals makes a read return at once with what is buffered. The
  // read of 8 bytes therefore ends with the 3 that have arrived.
  SetTimeouts(first, 0xFFFFFFFF, 0, 0);
  Receive({'a', 'b', 'c'});
  std::vector<uint8_t> buffer(8);
  emu::IoResult read = first.Read(buffer);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  ASSERT_EQ(read.information, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3),
            (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(OpenClose, OpenIsRefusedUnlessTheDeviceIsStarted) {
  for (ULONG state : {PNP_STATE_NEVER_STARTED, PNP_STATE_STOP_PENDING, PNP_STATE_STOPPED,
                      PNP_STATE_REMOVE_PENDING}) {
    SCOPED_TRACE(state);
    // The state is written directly, without going through the device's start and stop handling,
    // so the refusal depends on this field alone.
    Port()->PnpState = state;
    // Taken before the attempt, so that a thread left running by a refused open shows up as a
    // difference.
    size_t threads = emu::RunningSystemThreadCount();
    emu::OpenResult result = TryOpen();
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Port()->OpenCount, 0);
    EXPECT_EQ(Port()->PendingRequests, kIdlePendingRequests);
    EXPECT_EQ(Port()->RxBuffer, nullptr);
    EXPECT_EQ(emu::RunningSystemThreadCount(), threads);
  }
  Port()->PnpState = PNP_STATE_STARTED;
  // With only the state restored, the same open succeeds, so the refusals left nothing behind that
  // blocks it.
  EXPECT_EQ(TryOpen().status, STATUS_SUCCESS);
}

TEST_F(OpenClose, OpenAsADirectoryIsRefused) {
  emu::OpenOptions options;
  options.createOptions = FILE_DIRECTORY_FILE;
  EXPECT_EQ(TryOpen(options).status, STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(Port()->OpenCount, 0);
  EXPECT_EQ(TryOpen().status, STATUS_SUCCESS);
}

TEST_F(OpenClose, ReceiveBufferFallsBackToFourKilobytesAndFailsCleanlyWithoutThem) {
  // 64 KiB cannot be had, 4 KiB can.
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .tag = kComx, .size = size_t(65536)});
  {
    emu::DeviceFile file = Open();
    EXPECT_EQ(Port()->RxBufferSize, 4096u);
    // The limits follow the size actually obtained: 4096 / 2 = 2048, 4096 / 8 = 512, and 13/16 of
    // 4096 = 3328.
    EXPECT_EQ(Port()->Handflow.XonLimit, 2048);
    EXPECT_EQ(Port()->Handflow.XoffLimit, 512);
    EXPECT_EQ(Port()->Rx80Mark, 3328u);
  }
  Settle();
  EXPECT_EQ(Port()->RxBuffer, nullptr);

  // Neither can be had.
  emu::SetFaultRule({.site = emu::FaultSite::Pool, .tag = kComx});
  EXPECT_EQ(TryOpen().status, STATUS_INSUFFICIENT_RESOURCES);
  emu::ClearFaults();
  EXPECT_EQ(Port()->OpenCount, 0);
  EXPECT_EQ(Port()->RxBufferSize, 0u);
  EXPECT_EQ(Port()->PendingRequests, kIdlePendingRequests);
}

TEST_F(OpenClose, SettingsOutliveACloseAndPerOpenStateStartsAfresh) {
  {
    emu::DeviceFile file = Open();
    SERIAL_BAUD_RATE baud{9600};
    ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_BAUD_RATE, emu::BytesOf(baud)).status,
              STATUS_SUCCESS);
    // The fields are stop bits, parity and word length, in that order.
    SERIAL_LINE_CONTROL line{STOP_BIT_1, EVEN_PARITY, 7};
    ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_LINE_CONTROL, emu::BytesOf(line)).status,
              STATUS_SUCCESS);
    SetTimeouts(file, 0xFFFFFFFF, 0, 0);
    // A nonzero escape character turns on the insertion of line and modem status into the received
    // data. It belongs to one open and must be gone in the next.
    UCHAR escape = 0xFF;
    ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_LSRMST_INSERT, emu::BytesOf(escape)).status,
              STATUS_SUCCESS);
    Receive({'x', 'y'});
    // The overrun gives LineErrors something to lose; without it, the zero after reopening would
    // prove nothing.
    Sensor().SendSerialState(devices::kStateOverrun);
    Settle();
    EXPECT_NE(Port()->LineErrors, 0u);
    EXPECT_EQ(Port()->PerfStats.ReceivedCount, 2u);
    // Written directly, so a leftover mask exists at the close without a wait request being
    // involved.
    Port()->WaitMask = SERIAL_EV_RXCHAR;
    file.Close();
  }
  Settle();
  EXPECT_EQ(Port()->RxBuffer, nullptr);
  EXPECT_EQ(Port()->PortOpen, 0);

  emu::DeviceFile file = Open();
  // Baud rate, line control and timeouts must survive. The sensor's line coding is checked too, so
  // that port and device agree after the reopening.
  EXPECT_EQ(Port()->CurrentBaud, 9600u);
  EXPECT_EQ(Sensor().CurrentLineCoding().dteRate, 9600u);
  EXPECT_EQ(Sensor().CurrentLineCoding().dataBits, 7);
  EXPECT_EQ(Sensor().CurrentLineCoding().parityType, 2);
  // Seven data bits leave the low seven bits of each byte valid, 0x7F.
  EXPECT_EQ(Port()->ValidDataMask, 0x7F);
  // The value follows the UART line control register: 0x02 for seven bits, 0x08 for parity on and
  // 0x10 for even make 0x1A. One stop bit adds nothing.
  EXPECT_EQ(Port()->LineControl, 0x1A);
  EXPECT_EQ(Port()->Timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_EQ(Port()->EscapeChar, 0);
  EXPECT_EQ(Port()->WaitMask, 0u);
  EXPECT_EQ(Port()->LineErrors, 0u);
  EXPECT_EQ(Port()->PerfStats.ReceivedCount, 0u);
  EXPECT_EQ(Port()->RxBufferCount, 0u);
  // The full 65536-byte buffer gives 65536 / 8 = 8192, 65536 / 2 = 32768 and 13/16 of the size =
  // 53248.
  EXPECT_EQ(Port()->Handflow.XoffLimit, 8192);
  EXPECT_EQ(Port()->Handflow.XonLimit, 32768);
  EXPECT_EQ(Port()->Rx80Mark, 53248u);
}

TEST_F(OpenClose, AThreadThatCannotBeCreatedUndoesTheOpen) {
  // An open starts two threads. Failing the first tests the undo with none running; failing the
  // second requires the first to be stopped again.
  for (uint64_t failing : {1u, 2u}) {
    SCOPED_TRACE(failing);
    size_t threads = emu::RunningSystemThreadCount();
    emu::SetFaultRule({.site = emu::FaultSite::Thread, .nth = failing});
    EXPECT_EQ(TryOpen().status, STATUS_INSUFFICIENT_RESOURCES);
    // The rule is removed before the checks and before the next round sets its own.
    emu::ClearFaults();
    EXPECT_EQ(emu::RunningSystemThreadCount(), threads);
    EXPECT_EQ(Port()->RxBuffer, nullptr);
    EXPECT_EQ(Port()->RxBufferSize, 0u);
    EXPECT_EQ(Port()->PortOpen, 0);
    EXPECT_EQ(Port()->OpenCount, 0);
    EXPECT_EQ(Link()->Stopped, 1);
    EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u);
    EXPECT_EQ(Port()->PendingRequests, kIdlePendingRequests);
  }
  // After both failures a normal open must work, which would not be so if either had left the port
  // marked as open.
  emu::DeviceFile file = Open();
  EXPECT_TRUE(file.IsOpen());
}

TEST_F(OpenClose, OpenStartsTheUsbSideAndCloseStopsIt) {
  size_t threads = emu::RunningSystemThreadCount();
  {
    emu::DeviceFile file = Open();
    EXPECT_EQ(emu::RunningSystemThreadCount(), threads + 2);
    EXPECT_EQ(Link()->Stopped, 0);
    EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 1u);
    // The emulated CTS came up and the service has seen it.
    EXPECT_EQ(Link()->Msr & 0x11, 0x10);
    EXPECT_EQ(file.Close().close, STATUS_SUCCESS);
  }
  Settle();
  EXPECT_EQ(emu::RunningSystemThreadCount(), threads);
  EXPECT_EQ(Link()->Stopped, 1);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u);
  // Closing clears the CTS bit in the stored modem status and drops both output lines, DTR and
  // RTS.
  EXPECT_EQ(Link()->Msr & 0x10, 0);
  EXPECT_EQ(Link()->Mcr & (UART_MCR_DTR | UART_MCR_RTS), 0);
  // The idle value of this count is one, not zero.
  EXPECT_EQ(Port()->OutstandingDpcs, 1);
  // Bytes arriving after the close are not read from the device.
  Sensor().InjectReceived(std::vector<uint8_t>{1, 2, 3});
  AdvanceMs(10);
  // All three bytes are still waiting in the device, since no bulk-in transfer is outstanding to
  // fetch them.
  EXPECT_EQ(Sensor().PendingToHost(), 3u);
}

TEST_F(OpenClose, CleanupCancelsTheCurrentAndTheQueuedReads) {
  emu::DeviceFile file = Open();
  // With all timeouts zero a read waits until its buffer is full. Four bytes into a read of ten
  // therefore leave it pending, and the second read stays queued behind it.
  SetTimeouts(file, 0, 0, 0);
  AsyncRead current(file, 10);
  AsyncRead queued(file, 10);
  Settle();
  Receive({'a', 'b', 'c', 'd'});
  EXPECT_FALSE(current.io.Done());
  EXPECT_FALSE(queued.io.Done());

  EXPECT_EQ(file.Cleanup().status, STATUS_SUCCESS);
  Settle();
  ASSERT_TRUE(current.io.Done());
  ASSERT_TRUE(queued.io.Done());
  // Bytes already delivered into the cancelled read are not reported.
  EXPECT_EQ(current.io.Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(current.io.Wait().information, 0u);
  EXPECT_EQ(queued.io.Wait().status, STATUS_CANCELLED);
  // The port must drop its pointer to the cancelled read, or later bytes would go to a request
  // that has already completed.
  EXPECT_EQ(Port()->CurrentRead, nullptr);
  // The receive side is back on the receive buffer.
  EXPECT_EQ(Port()->FillBuffer, Port()->RxBuffer);
}

TEST_F(OpenClose, CloseAndCleanupDuringSurpriseRemovalSucceedAndFreeTheBuffer) {
  emu::DeviceFile file = Open();
  KIRQL irql;
  // The reasons are guarded by FlagsLock, so the test takes it as well, even for a single bit.
  KeAcquireSpinLock(&Port()->FlagsLock, &irql);
  Port()->IoBlockReasons |= IO_BLOCK_SURPRISE_REMOVED;
  KeReleaseSpinLock(&Port()->FlagsLock, irql);

  // Close() runs cleanup and close and returns both statuses. Both must succeed although new I/O
  // is blocked.
  emu::DeviceFile::CloseResult closed = file.Close();
  EXPECT_EQ(closed.cleanup, STATUS_SUCCESS);
  EXPECT_EQ(closed.close, STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(Port()->RxBuffer, nullptr);
  EXPECT_EQ(Port()->OpenCount, 0);
  EXPECT_EQ(Link()->Stopped, 1);
  EXPECT_EQ(Bus().OutstandingTransfers(devices::kBulkInEndpoint), 0u);

  // The block is lifted again so that the port does not go into the fixture's teardown marked as
  // removed.
  KeAcquireSpinLock(&Port()->FlagsLock, &irql);
  Port()->IoBlockReasons = 0;
  KeReleaseSpinLock(&Port()->FlagsLock, irql);
}

// A removal frees the USB link while the application still holds its handle;
// the close that follows must still succeed and free the receive buffer.
TEST_F(OpenClose, CloseAfterTheRemovalFreedTheUsbLinkSucceeds) {
  emu::DeviceFile file = Open();
  KIRQL irql;
  KeAcquireSpinLock(&Port()->FlagsLock, &irql);
  // I/O is blocked first, before the link is taken apart below.
  Port()->IoBlockReasons |= IO_BLOCK_REMOVE;
  KeReleaseSpinLock(&Port()->FlagsLock, irql);
  // The order matters: transfers are aborted and the link stopped, Settle() lets outstanding work
  // run out, and only then is the link's memory freed.
  AbortPipe(Port(), &Link()->InterruptPipe);
  UsbLinkStop(Port());
  Settle();
  UsbLinkFree(Device());

  emu::DeviceFile::CloseResult closed = file.Close();
  EXPECT_EQ(closed.cleanup, STATUS_SUCCESS);
  EXPECT_EQ(closed.close, STATUS_SUCCESS);
  // Only port fields are checked from here on, because Link() no longer has an object to refer to.
  EXPECT_EQ(Port()->RxBuffer, nullptr);
  EXPECT_EQ(Port()->OpenCount, 0);
}

}  // namespace
}  // namespace receive_test
