// The port's start-up state: the serial defaults, the FIFO settings of the
// driver, what a restart keeps, and the emulated UART brought to rest.
#include <gtest/gtest.h>

#include "driver/lifecycle/lifecycle.h"
#include "driver/usb/usb_transport.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/scheduler.h"
#include "lifecycle_helpers.h"
#include "support/machine_fixture.h"

namespace lifecycle_test {
namespace {

class StartupTest : public emu_test::MachineTest {
 protected:
  // Each test loads the driver itself, which lets a test write the service key first, as
  // FifoSettingsOfTheDriver does before every load.
  bool LoadAtSetUp() const override { return false; }
};

TEST_F(StartupTest, FirstStartWithoutSettings) {
  LoadDriver();
  auto& sensor = PlugSensor();
  ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
  PPORT_RECORD port = sensor.Port();
  // These two defaults match what RxFIFO 8 and TxFIFO 14 give in the table of the next test.
  EXPECT_EQ(port->RxFifoTrigger, 0x80);
  EXPECT_EQ(port->TxFifoAmount, 14u);
  EXPECT_EQ(port->CurrentBaud, 19200u);
  // 0x03 is the 16550 line control value for 8 data bits, no parity and one stop bit, the same
  // format the sensor's line coding must show below.
  EXPECT_EQ(port->LineControl, 0x03);
  EXPECT_EQ(port->SpecialChars.XonChar, 0x11);
  EXPECT_EQ(port->SpecialChars.XoffChar, 0x13);
  EXPECT_EQ(port->Handflow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));
  EXPECT_EQ(port->Handflow.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
  EXPECT_EQ(port->OwnsPowerPolicy, 1);
  EXPECT_EQ(port->PortOpen, 0);
  EXPECT_EQ(port->PnpState, PNP_STATE_STARTED);
  // What reached the sensor: 19200 8N1, DTR and RTS low.
  devices::LineCoding coding = sensor.device->CurrentLineCoding();
  EXPECT_EQ(coding.dteRate, 19200u);
  EXPECT_EQ(coding.dataBits, 8);
  EXPECT_EQ(coding.parityType, 0);
  EXPECT_EQ(coding.charFormat, 0);
  EXPECT_EQ(sensor.device->ControlLineState(), 0);
}

TEST_F(StartupTest, FifoSettingsOfTheDriver) {
  struct Case {
    uint32_t rxFifo, txFifo;
    UCHAR trigger;
    ULONG amount;
  };
  // RxFIFO 1, 4, 8 and 14 map to 0x00, 0x40, 0x80 and 0xC0. A value between them is not rounded
  // down: 5 gives 0x00, not the 0x40 of 4. TxFIFO 1, 3, 14 and 16 pass unchanged, while 0 and 20
  // both end as 1.
  const Case cases[] = {{8, 20, 0x80, 1}, {8, 0, 0x80, 1}, {5, 14, 0x00, 14},
                        {1, 1, 0x00, 1},  {4, 16, 0x40, 16}, {14, 3, 0xC0, 3}};
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "RxFIFO " << c.rxFifo << ", TxFIFO " << c.txFifo);
    SetDword(ServiceKey(), u"RxFIFO", c.rxFifo);
    SetDword(ServiceKey(), u"TxFIFO", c.txFifo);
    LoadDriver();
    auto& sensor = PlugSensor({.serial = "S" + std::to_string(serial++)});
    ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
    EXPECT_EQ(sensor.Port()->RxFifoTrigger, c.trigger);
    EXPECT_EQ(sensor.Port()->TxFifoAmount, c.amount);
    // The sensor goes before the driver is unloaded, and the unload lets the next round write its
    // settings ahead of a fresh load.
    ASSERT_EQ(RemoveSensor(sensor), STATUS_SUCCESS);
    DropSensor(sensor);
    UnloadDriver();
  }
}

TEST_F(StartupTest, RestartKeepsWhatThePortHad) {
  LoadDriver();
  auto& sensor = PlugSensor();
  ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
  PPORT_RECORD port = sensor.Port();
  // Both values differ from the first-start defaults 0x80 and 14, so a restart that applied the
  // defaults again would show.
  port->RxFifoTrigger = 0xC0;
  port->TxFifoAmount = 5;
  // Settings the registry holds now are for the next first start only.
  SetDword(sensor.HardwareKey(), u"USBserRelinquishPowerPolicy", 1);

  ASSERT_EQ(emu::StopAndRestart(sensor.Pdo()), STATUS_SUCCESS);
  // The pointer was taken before the stop, so these checks rely on the restart keeping the same
  // port record.
  EXPECT_EQ(port->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(port->RxFifoTrigger, 0xC0);
  EXPECT_EQ(port->TxFifoAmount, 5u);
  // Still 1 although the registry value written above asks to give the policy up.
  EXPECT_EQ(port->OwnsPowerPolicy, 1);
  EXPECT_EQ(port->IoBlockReasons, 0u);
  EXPECT_EQ(sensor.device->ControlLineState(), 0);
}

// A failed start is followed by the removal request; the device's next
// arrival (a new AddDevice) starts as a first start.
TEST_F(StartupTest, AFailedFirstStartIsRemovedAndTheNextArrivalStartsAfresh) {
  LoadDriver();
  emu_test::SensorOptions options;
  // Only AddDevice runs on arrival, which leaves time to make the descriptor request stall before
  // the start is sent.
  options.start = false;
  auto& sensor = PlugSensor(options);
  ASSERT_NE(sensor.Port(), nullptr);
  sensor.device->SetRequestBehaviour(devices::kGetDescriptor, {emu::usb::Answer::Stall, 0});
  EXPECT_FALSE(NT_SUCCESS(emu::StartDevice(sensor.Pdo())));
  // The port device is already gone when StartDevice returns, and no COM name may stay behind it.
  EXPECT_EQ(sensor.PortDevice(), nullptr);
  EXPECT_TRUE(emu::ListObjectNames(u"\\??\\COM").empty());

  sensor.device->SetRequestBehaviour(devices::kGetDescriptor, {emu::usb::Answer::Ack, 0});
  emu::ArrivalOptions again;
  again.node.instanceId = sensor.instanceId;
  // The same device object and instance ID arrive again, so the port must be fetched anew through
  // sensor.Port() afterwards.
  emu::ArrivalOutcome outcome = emu::DeviceArrived(Driver().Object(), sensor.Pdo(), again);
  ASSERT_EQ(outcome.addDevice, STATUS_SUCCESS);
  ASSERT_EQ(outcome.start, STATUS_SUCCESS);
  EXPECT_EQ(sensor.Port()->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(emu::ListObjectNames(u"\\??\\COM").size(), 1u);
}

TEST_F(StartupTest, UartStateReadsOffEveryPendingSource) {
  LoadDriver();
  auto& sensor = PlugSensor();
  ASSERT_EQ(sensor.arrival.start, STATUS_SUCCESS);
  PPORT_RECORD port = sensor.Port();
  // The two rounds differ only in the modem status source, so it is checked both absent and
  // pending.
  for (UCHAR sources : {UCHAR(UART_SOURCE_LINE_STATUS | UART_SOURCE_RECEIVED_DATA |
                              UART_SOURCE_TX_EMPTY),
                        UCHAR(UART_SOURCE_LINE_STATUS | UART_SOURCE_RECEIVED_DATA |
                              UART_SOURCE_TX_EMPTY | UART_SOURCE_MODEM_STATUS)}) {
    port->UsbLink->PendingInterrupts = sources;
    // Cleared first so that the 1 expected below can only come from InitUartState.
    port->TransmitterEmpty = 0;
    InitUartState(port);
    EXPECT_EQ(port->UsbLink->PendingInterrupts, 0) << int(sources);
    // Bit 0 of a 16550 interrupt identification register is set when no interrupt is pending.
    EXPECT_EQ(port->UsbLink->Iir & 0x01, 0x01) << int(sources);
    EXPECT_EQ(port->TransmitterEmpty, 1);
  }
  emu::WaitForIdle();
}

}  // namespace
}  // namespace lifecycle_test
