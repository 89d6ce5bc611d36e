// A sensor pulled out with output outstanding. The immediate character held
// by a break and the XOFF counter counting without a timeout can never end by
// themselves once the USB side has stopped, so the removal ends them instead
// of waiting for them for ever. The same for output that was admitted just
// before the removal shut the port to new requests and reached its queue only
// after the removal had cancelled what was there. Output on its way when the
// sensor leaves the bus is the removal's to end, not a device error.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/core/control_handlers.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/pnp_manager.h"
#include "emu/kernel/scheduler.h"
#include "support/machine_fixture.h"
#include "support/port_fixture.h"
#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

class OutputAtRemovalTest : public emu_test::MachineTest {};

TEST_F(OutputAtRemovalTest, SurpriseRemovalEndsHeldOutputCharacters) {
  struct Case {
    const char* name;
    bool counter;
  } const cases[] = {{"immediate character held by a break", false},
                     {"XOFF counter without a timeout", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_test::SensorOptions options;
    options.serial = "OUTCHAR" + std::to_string(round++);
    auto& sensor = PlugSensor(options);
    ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    std::u16string name(sensor.Port()->DeviceName.Buffer,
                        sensor.Port()->DeviceName.Length / sizeof(WCHAR));
    emu::OpenResult opened = OpenPort(name);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    emu::DeviceFile file = std::move(opened.file);

    std::unique_ptr<AsyncControl> request;
    if (c.counter) {
      SERIAL_XOFF_COUNTER counter{};
      counter.Counter = 5;
      counter.XoffChar = 0x13;
      request = std::make_unique<AsyncControl>(file, IOCTL_SERIAL_XOFF_COUNTER, Bytes(counter), 0);
    } else {
      ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
      request = std::make_unique<AsyncControl>(file, IOCTL_SERIAL_IMMEDIATE_CHAR,
                                               std::vector<uint8_t>{0x55}, 0);
    }
    emu::AdvanceClock(10 * kMillisecond);
    ASSERT_FALSE(request->io.Done());

    Callers remover;
    remover.Start("remover", [&sensor] {
      EXPECT_EQ(emu::SendPnpRequest(sensor.Pdo(), IRP_MN_SURPRISE_REMOVAL).status,
                STATUS_SUCCESS);
    });
    EXPECT_TRUE(remover.Finish(5000)) << "the surprise removal never finished";
    remover.Rescue([&] { request->io.Cancel(); });
    ASSERT_TRUE(request->io.Done());
    EXPECT_EQ(request->io.Wait().status, STATUS_CANCELLED);

    EXPECT_EQ(file.Close().close, STATUS_SUCCESS);
    EXPECT_EQ(emu::SendPnpRequest(sensor.Pdo(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    sensor.removed = true;
    emu::WaitForIdle();
  }
}

// The sensor leaves the bus with a chunk on its way; the surprise removal
// comes later, as the system notices. Meanwhile the port ends the write still
// being handed over as the removal would (cancelled), and a write made in
// between is not failed with a device error for bytes the departure took.
TEST_F(OutputAtRemovalTest, OutputOnItsWayWhenTheSensorLeavesIsNotADeviceError) {
  struct Case {
    const char* name;
    size_t length;  // the ring holds 4096
    NTSTATUS status;
  } const cases[] = {{"a write still being handed over", 6000, STATUS_CANCELLED},
                     {"a write already in the ring", 100, STATUS_SUCCESS}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_test::SensorOptions options;
    options.serial = "LEAVES" + std::to_string(round++);
    auto& sensor = PlugSensor(options);
    ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    std::u16string name(sensor.Port()->DeviceName.Buffer,
                        sensor.Port()->DeviceName.Length / sizeof(WCHAR));
    emu::OpenResult opened = OpenPort(name);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    emu::DeviceFile file = std::move(opened.file);

    sensor.device->SetTakingBulkOut(false);
    AsyncWrite write(file, Pattern(c.length, 3));
    emu::AdvanceClock(10 * kMillisecond);
    ASSERT_EQ(write.io.Done(), c.status == STATUS_SUCCESS);

    sensor.bus->Unplug();
    emu::AdvanceClock(10 * kMillisecond);
    ASSERT_TRUE(write.io.Done());
    EXPECT_EQ(write.io.Wait().status, c.status);
    EXPECT_EQ(file.Write(Pattern(50, 7)).status, STATUS_SUCCESS);

    EXPECT_EQ(emu::SendPnpRequest(sensor.Pdo(), IRP_MN_SURPRISE_REMOVAL).status, STATUS_SUCCESS);
    EXPECT_EQ(file.Close().close, STATUS_SUCCESS);
    EXPECT_EQ(emu::SendPnpRequest(sensor.Pdo(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    sensor.removed = true;
    emu::WaitForIdle();
  }
}

TEST_F(OutputAtRemovalTest, OutputThatReachesItsQueueAfterTheRemovalsCancelStillEnds) {
  struct Case {
    const char* name;
    bool immediate;  // else a write with no timeout
  } const cases[] = {{"immediate character held by a break", true},
                     {"write with no timeout", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_test::SensorOptions options;
    options.serial = "LATEOUT" + std::to_string(round++);
    auto& sensor = PlugSensor(options);
    ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    PPORT_RECORD port = sensor.Port();
    PDEVICE_OBJECT device = sensor.PortDevice();
    std::u16string name(port->DeviceName.Buffer, port->DeviceName.Length / sizeof(WCHAR));
    emu::OpenResult opened = OpenPort(name);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    emu::DeviceFile file = std::move(opened.file);
    if (c.immediate) {
      ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
    }

    // The request as its dispatch routine has it when the removal comes:
    // admitted (and counted), not yet in its queue.
    std::unique_ptr<emu_test::PortRequest> request =
        c.immediate ? emu_test::PortRequest::Control(device, IOCTL_SERIAL_IMMEDIATE_CHAR, 1)
                    : emu_test::PortRequest::Write(device, 10);
    PIRP irp = request->irp();
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    ASSERT_EQ(AdmitRequest(irp, port), STATUS_SUCCESS);

    Callers remover;
    remover.Start("remover", [&sensor] {
      EXPECT_EQ(emu::SendPnpRequest(sensor.Pdo(), IRP_MN_SURPRISE_REMOVAL).status,
                STATUS_SUCCESS);
    });
    // The removal has stopped the USB side, cancelled what was queued and
    // waits for the request it let in.
    emu::AdvanceClock(100 * kMillisecond);
    ASSERT_EQ(remover.Running(), 1u);

    if (c.immediate) {
      BOOLEAN handedOff = FALSE;
      EXPECT_EQ(ControlImmediateChar(port, irp, &handedOff), STATUS_PENDING);
      EXPECT_TRUE(handedOff);
    } else {
      EXPECT_EQ(EnqueueOrStart(port, irp, &port->WriteQueue, &port->CurrentWrite, StartWrite),
                STATUS_PENDING);
    }
    EXPECT_TRUE(remover.Finish(5000)) << "the surprise removal never finished";
    remover.Rescue([&] { IoCancelIrp(irp); });
    ASSERT_TRUE(request->completed());
    EXPECT_EQ(request->status(), STATUS_CANCELLED);

    EXPECT_EQ(file.Close().close, STATUS_SUCCESS);
    EXPECT_EQ(emu::SendPnpRequest(sensor.Pdo(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    sensor.removed = true;
    emu::WaitForIdle();
  }
}

}  // namespace
}  // namespace transmit_test
