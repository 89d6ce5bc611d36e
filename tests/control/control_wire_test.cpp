// Control requests with the simulated sensor under the port: what reaches the
// device, and that a device which refuses a class request or never answers it
// does not make the application's request fail.
#include "control_fixture.h"

namespace control_test {
namespace {

using emu::usb::Answer;
using emu::usb::WireEvent;

// With the hook on, one request can be checked from three sides: the status the application gets,
// the transfers Wire() recorded, and the state kept by Sensor() and the port record.
class ControlOnTheWire : public ControlTest {
 protected:
  bool WithSensor() const override { return true; }
};

// All three arguments are UCHAR, so a swapped pair compiles silently. The order here is word
// length, parity, stop bits, the reverse of the structure's field order.
SERIAL_LINE_CONTROL Line(UCHAR word, UCHAR parity, UCHAR stop) {
  SERIAL_LINE_CONTROL l{};
  l.WordLength = word;
  l.Parity = parity;
  l.StopBits = stop;
  return l;
}

devices::LineCoding CodingSent(const WireEvent& e) {
  return devices::LineCoding::FromBytes(e.data);
}

TEST_F(ControlOnTheWire, BaudRateAndLineControlReachTheDevice) {
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG{57600})).status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(7, EVEN_PARITY, STOP_BITS_2))).status,
            STATUS_SUCCESS);
  // Each ioctl sent one set request, so the second had to carry the rate from the first along with
  // the new framing; that is why 57600 is still expected after it.
  auto sent = Wire().Requests(devices::kSetLineCoding);
  ASSERT_EQ(sent.size(), 2u);
  // 0x21 is host to device, class type, interface recipient.
  EXPECT_EQ(sent[0].setup.bmRequestType, 0x21);
  EXPECT_EQ(CodingSent(sent[0]).dteRate, 57600u);
  devices::LineCoding coding = Sensor().CurrentLineCoding();
  EXPECT_EQ(coding.dteRate, 57600u);
  EXPECT_EQ(coding.dataBits, 7);
  EXPECT_EQ(coding.parityType, 2);
  EXPECT_EQ(coding.charFormat, 2);
}

TEST_F(ControlOnTheWire, RefusedLineCodingStillSucceedsAndTheDeviceCodingIsReported) {
  Sensor().SetRequestBehaviour(devices::kSetLineCoding, {Answer::Stall, 0});
  PortSnapshot before = Snapshot();
  Reply reply = Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(7, ODD_PARITY, STOP_BIT_1)));
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  auto sent = Wire().Requests(devices::kSetLineCoding);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].stalled);
  EXPECT_EQ(CodingSent(sent[0]).dataBits, 7);
  // The port keeps what was asked for ...
  EXPECT_EQ(Port()->LineControl, 0x0A);
  // Seven data bits give 0x02 and odd parity 0x08, so LineControl is 0x0A; the mask keeps the low
  // seven bits. LineControl has to be checked before the get request below, which replaces it.
  EXPECT_EQ(Port()->ValidDataMask, 0x7F);
  // ... and reports what the device holds.
  EXPECT_EQ(Port()->UsbLink->Lcr, before.lcr);
  SERIAL_LINE_CONTROL got =
      As<SERIAL_LINE_CONTROL>(Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3).output);
  EXPECT_EQ(got.WordLength, 8);
  EXPECT_EQ(got.Parity, NO_PARITY);
  EXPECT_EQ(got.StopBits, STOP_BIT_1);
  // The query itself copied the device's 8N1 into the port: 0x0A became 0x03.
  EXPECT_EQ(Port()->LineControl, 0x03);
}

TEST_F(ControlOnTheWire, RefusedBaudRateKeepsTheRateAskedFor) {
  Sensor().RefuseBaudRate(1234);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG{1234})).status, STATUS_SUCCESS);
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).output), 1234u);
  // The driver read the device's coding back after the refusal.
  auto requests = ClassRequests();
  // The count covers both ioctls, so one refused set and one read back is all the class traffic
  // they cause together.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].setup.bRequest, devices::kSetLineCoding);
  EXPECT_TRUE(requests[0].stalled);
  EXPECT_EQ(requests[1].setup.bRequest, devices::kGetLineCoding);
  EXPECT_EQ(requests[1].setup.bmRequestType, 0xA1);
}

TEST_F(ControlOnTheWire, UnansweredClassRequestsDoNotFailTheRequest) {
  // The get is silenced as well because the break requests read the device's coding and would
  // otherwise still be answered.
  for (uint8_t request :
       {devices::kSetLineCoding, devices::kGetLineCoding, devices::kSetControlLineState}) {
    Sensor().SetRequestBehaviour(request, {Answer::Nak, 0});
  }
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG{38400})).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(6, NO_PARITY, STOP_BIT_1))).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(ULONG{0})).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->CurrentBaud, 38400u);
  EXPECT_EQ(Port()->LineControl, 0x01);
  // One is the idle value: the unanswered requests still gave their counts back.
  EXPECT_EQ(Port()->PendingRequests, 1);
}

TEST_F(ControlOnTheWire, ControlLinesAreSentAsTheControlLineState) {
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_CLR_DTR).status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(ULONG{3})).status, STATUS_SUCCESS);
  // Bits other than DTR and RTS send nothing.
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(ULONG{0x13})).status, STATUS_SUCCESS);
  auto sent = Wire().Requests(devices::kSetControlLineState);
  // DTR is bit 0 and RTS bit 1, so the first four requests send 1, 3, 2 and 3. The fifth, 0x13,
  // leaves both bits as they were and adds only bit 4, so five successes leave four transfers.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].setup.wValue, 1);
  EXPECT_EQ(sent[1].setup.wValue, 3);
  EXPECT_EQ(sent[2].setup.wValue, 2);
  EXPECT_EQ(sent[3].setup.wValue, 3);
  EXPECT_EQ(Sensor().ControlLineState(), 3);
}

TEST_F(ControlOnTheWire, BreakSendsNoLineCoding) {
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
  // Each end reads the device's coding once and changes nothing on it.
  EXPECT_EQ(Wire().Requests(devices::kGetLineCoding).size(), 2u);
  EXPECT_EQ(Wire().Requests(devices::kSetLineCoding).size(), 0u);
  EXPECT_EQ(Port()->TxHoldReasons, 0u);
}

}  // namespace
}  // namespace control_test
