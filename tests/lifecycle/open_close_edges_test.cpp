// Open and close at their edges, on a whole machine: an open that fails
// part-way leaves the device as a closed port has it, a close that arrives
// while a flush is dispatched still ends the open, line errors the sensor
// reported while the port was closed do not reach the next open, and timer
// work that runs while close waits for it finds the receive buffer still there.
#include <gtest/gtest.h>

#include <vector>

#include "driver/core/requests.h"
#include "driver/datapath/receive_path.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"

namespace lifecycle_test {
namespace {

constexpr uint32_t kComx = emu::PoolTag("COMX");
constexpr uint16_t kDtrAndRts = 0x03;

class OpenCloseEdges : public emu_test::MachineTest {
 protected:
  emu_test::PluggedSensor& PlugStarted() {
    emu_test::SensorOptions options;
    options.prepare = [](const std::u16string& key) { SetText(key, u"PortName", u"COM7"); };
    auto& sensor = PlugSensor(options);
    EXPECT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    return sensor;
  }
  emu::OpenResult Open() { return OpenPort(u"\\DosDevices\\COM7"); }

  static void Control(emu::DeviceFile& file, ULONG code, const void* input, size_t length) {
    auto bytes = static_cast<const uint8_t*>(input);
    ASSERT_EQ(file.DeviceControl(code, {bytes, length}).status, STATUS_SUCCESS);
  }
  static void SetFlow(emu::DeviceFile& file, ULONG controlHandShake, ULONG flowReplace) {
    SERIAL_HANDFLOW flow{};
    flow.ControlHandShake = controlHandShake;
    flow.FlowReplace = flowReplace;
    flow.XonLimit = 1024;
    flow.XoffLimit = 1024;
    Control(file, IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow);
  }
  static void ReadAnyAtOnce(emu::DeviceFile& file) {
    SERIAL_TIMEOUTS timeouts{MAXULONG, 0, 0, 0, 0};
    Control(file, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
  }
};

// Open raises DTR and RTS before it starts the USB side; whichever later
// step fails, the device must not be left with the lines of an open port.
TEST_F(OpenCloseEdges, AnOpenThatFailsPartWayLowersDtrAndRts) {
  struct Case {
    const char* step;
    emu::FaultRule rule;
  };
  const Case cases[] = {
      {"interrupt thread", {.site = emu::FaultSite::Thread, .nth = 1}},
      {"transmit thread", {.site = emu::FaultSite::Thread, .nth = 2}},
      {"bulk read", {.site = emu::FaultSite::Pool, .tag = kComx, .size = sizeof(TRANSFER_CONTEXT)}},
  };
  auto& sensor = PlugStarted();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    emu::SetFaultRule(c.rule);
    auto failed = Open();
    emu::ClearFaults();
    EXPECT_NE(failed.status, STATUS_SUCCESS);
    EXPECT_EQ(sensor.device->ControlLineState() & kDtrAndRts, 0);
    EXPECT_EQ(sensor.Port()->PortOpen, 0);
    EXPECT_EQ(sensor.Port()->RxBuffer, nullptr);

    auto opened = Open();
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(sensor.device->ControlLineState() & kDtrAndRts, kDtrAndRts);
    opened.file.Close();
    emu::WaitForIdle();
  }
}

// The handle is gone whatever the driver answers its close: a close that
// admission turns away while a flush is being dispatched must still close.
TEST_F(OpenCloseEdges, ACloseDuringAFlushStillEndsTheOpen) {
  auto& sensor = PlugStarted();
  PPORT_RECORD port = sensor.Port();
  auto opened = Open();
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  size_t heldBytes = emu::PoolBytesInUse(kComx);

  port->FlushInProgress = 1;
  opened.file.Close();
  port->FlushInProgress = 0;
  emu::WaitForIdle();
  EXPECT_EQ(port->PortOpen, 0);
  EXPECT_EQ(port->OpenCount, 0);
  EXPECT_EQ(port->RxBuffer, nullptr);
  EXPECT_LE(emu::PoolBytesInUse(kComx) + RX_BUFFER_DEFAULT_SIZE, heldBytes);
  EXPECT_EQ(sensor.device->ControlLineState() & kDtrAndRts, 0);

  auto again = Open();
  EXPECT_EQ(again.status, STATUS_SUCCESS);
}

// With abort-on-error set, an error the sensor reported while nobody had the
// port open would cancel the first requests of the next open.
TEST_F(OpenCloseEdges, LineErrorsFromWhileClosedDoNotReachTheNextOpen) {
  auto& sensor = PlugStarted();
  {
    auto opened = Open();
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    SetFlow(opened.file, SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL);
    opened.file.Close();
    emu::WaitForIdle();
  }
  sensor.device->SendSerialState(devices::kStateParity | devices::kStateOverrun);
  emu::WaitForIdle();

  auto opened = Open();
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  ReadAnyAtOnce(opened.file);
  const std::vector<uint8_t> sent{'o', 'k'};
  sensor.device->InjectReceived(sent);
  emu::WaitForIdle();
  std::vector<uint8_t> buffer(8);
  auto read = opened.file.Read(buffer);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.information, sent.size());
  SERIAL_STATUS status{};
  auto out = std::span(reinterpret_cast<uint8_t*>(&status), sizeof status);
  ASSERT_EQ(opened.file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, out).status,
            STATUS_SUCCESS);
  EXPECT_EQ(status.Errors, 0u);
}

// Close waits for the port's timers after it has stopped the USB side. A
// lowering of a toggled RTS that fires in that wait reads the line status and,
// with an error character set, marks an error in the receive buffer: the
// buffer must still be there (the sanitizer builds see a store into a freed one).
TEST_F(OpenCloseEdges, TimerWorkDuringTheCloseWaitFindsTheReceiveBuffer) {
  auto& sensor = PlugStarted();
  PPORT_RECORD port = sensor.Port();
  auto opened = Open();
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  SetFlow(opened.file, SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE | SERIAL_ERROR_CHAR);
  SERIAL_CHARS chars{};
  chars.ErrorChar = 0x7E;
  chars.XonChar = 0x11;
  chars.XoffChar = 0x13;
  Control(opened.file, IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars);
  emu::WaitForIdle();

  // A parity error the service has not seen yet, and the lowering of RTS
  // still to come when the close begins.
  KIRQL irql;
  KeAcquireSpinLock(&port->PortLock, &irql);
  port->UsbLink->Lsr |= 0x04;
  KeReleaseSpinLock(&port->PortLock, irql);
  SetPortTimer(&port->LowerRtsTimer, -50 * 10000, &port->LowerRtsTimerDpc, port);

  auto closed = opened.file.Close();
  emu::WaitForIdle();
  EXPECT_EQ(closed.close, STATUS_SUCCESS);
  EXPECT_EQ(port->RxBuffer, nullptr);
  EXPECT_EQ(port->OutstandingDpcs, 1);
}

}  // namespace
}  // namespace lifecycle_test
