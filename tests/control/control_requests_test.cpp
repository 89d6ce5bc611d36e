// Serial control requests as an application sees them: decoding, buffer
// checks, refusals that change nothing, and the effect and answer of each.
#include <string>

#include "control_fixture.h"

namespace control_test {
namespace {

const ULONG kMaxUlong = 0xFFFFFFFFu;

class DeviceControl : public ControlTest {};

// ---- decoding and admission -----------------------------------------------

TEST_F(DeviceControl, ClosedPortRefusesEveryCodeWithoutCountingIt) {
  Port()->PortOpen = 0;
  for (ULONG code :
       {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_GET_COMMSTATUS, 0x00220003u, 0x12345678u}) {
    Reply reply = Ioctl(code, std::vector<uint8_t>(64), 64);
    EXPECT_EQ(reply.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    EXPECT_EQ(Port()->PendingRequests, 1) << std::hex << code;
  }
}

TEST_F(DeviceControl, CodesThatNameNoSerialFunctionAreInvalid) {
  PortSnapshot before = Snapshot();
  for (ULONG code : {0x001B0005u,  // SET_BAUD_RATE with METHOD_IN_DIRECT
                     0x001B0000u,  // function 0
                     0x001B0006u, 0x001B0007u, 0x001B00A0u, 0x001B0003u, 0x001C0004u,
                     IOCTL_SERIAL_GET_COMMCONFIG, IOCTL_SERIAL_SET_COMMCONFIG}) {
    Reply reply = Ioctl(code, Bytes(ULONG{9600}), 64);
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << std::hex << code;
    EXPECT_EQ(reply.information, 0u) << std::hex << code;
  }
  EXPECT_TRUE(Snapshot() == before);
}

struct BufferCase {
  ULONG code;
  ULONG minimumInput;
  ULONG minimumOutput;
};

TEST_F(DeviceControl, ShortBuffersAreRefusedBeforeAnythingChanges) {
  const BufferCase cases[] = {
      {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0},     {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0},
      {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0},  {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0},
      {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},     {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},
      {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},     {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},
      {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4},      {IOCTL_SERIAL_PURGE, 4, 0},
      {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4},     {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3},
      {IOCTL_SERIAL_GET_CHARS, 0, 6},         {IOCTL_SERIAL_SET_CHARS, 6, 0},
      {IOCTL_SERIAL_GET_HANDFLOW, 0, 16},     {IOCTL_SERIAL_SET_HANDFLOW, 16, 0},
      {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4},   {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20},
      {IOCTL_SERIAL_XOFF_COUNTER, 12, 0},     {IOCTL_SERIAL_GET_PROPERTIES, 0, 64},
      {IOCTL_SERIAL_GET_DTRRTS, 0, 4},        {IOCTL_SERIAL_LSRMST_INSERT, 1, 0},
      {IOCTL_SERIAL_CONFIG_SIZE, 0, 4},       {IOCTL_SERIAL_GET_STATS, 0, 24},
      {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, 4}, {IOCTL_SERIAL_SET_MODEM_CONTROL, 4, 0},
      {IOCTL_SERIAL_SET_FIFO_CONTROL, 4, 0},
  };
  // Input bytes that would change something if they were taken.
  Port()->LineErrors = SERIAL_ERROR_FRAMING;
  Port()->PerfStats.ReceivedCount = 7;
  PortSnapshot before = Snapshot();
  for (const BufferCase& c : cases) {
    std::vector<uint8_t> input(c.minimumInput == 0 ? 0 : c.minimumInput - 1, 0x03);
    ULONG output = c.minimumOutput == 0 ? 0 : c.minimumOutput - 1;
    Reply reply = Ioctl(c.code, input, output);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL) << std::hex << c.code;
    EXPECT_EQ(reply.information, 0u) << std::hex << c.code;
    EXPECT_TRUE(Snapshot() == before) << std::hex << c.code;
  }
}

// ---- refusals ---------------------------------------------------------------

SERIAL_HANDFLOW Handflow(ULONG control, ULONG flow, LONG xon, LONG xoff) {
  SERIAL_HANDFLOW h{};
  h.ControlHandShake = control;
  h.FlowReplace = flow;
  h.XonLimit = xon;
  h.XoffLimit = xoff;
  return h;
}

SERIAL_LINE_CONTROL Line(UCHAR word, UCHAR parity, UCHAR stop) {
  SERIAL_LINE_CONTROL l{};
  l.WordLength = word;
  l.Parity = parity;
  l.StopBits = stop;
  return l;
}

SERIAL_TIMEOUTS Timeouts(ULONG interval, ULONG multiplier, ULONG constant) {
  SERIAL_TIMEOUTS t{};
  t.ReadIntervalTimeout = interval;
  t.ReadTotalTimeoutMultiplier = multiplier;
  t.ReadTotalTimeoutConstant = constant;
  t.WriteTotalTimeoutConstant = 5;
  return t;
}

struct RefusalCase {
  const char* what;
  ULONG code;
  std::vector<uint8_t> input;
};

TEST_F(DeviceControl, InvalidValuesAreRefusedAndChangeNothing) {
  const ULONG rx = 4096;  // the fixture's receive buffer
  SERIAL_XOFF_COUNTER noCount{};
  noCount.Timeout = 100;
  noCount.Counter = 0;
  SERIAL_XOFF_COUNTER negativeCount = noCount;
  negativeCount.Counter = -5;
  const RefusalCase cases[] = {
      {"baud rate 0", IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG{0})},
      {"4 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(4, NO_PARITY, STOP_BIT_1))},
      {"9 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(9, NO_PARITY, STOP_BIT_1))},
      {"parity 5", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(8, 5, STOP_BIT_1))},
      {"stop bits 3", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(8, NO_PARITY, 3))},
      {"5 data bits, 2 stop", IOCTL_SERIAL_SET_LINE_CONTROL,
       Bytes(Line(5, NO_PARITY, STOP_BITS_2))},
      {"8 data bits, 1.5 stop", IOCTL_SERIAL_SET_LINE_CONTROL,
       Bytes(Line(8, NO_PARITY, STOP_BITS_1_5))},
      {"three MAXULONG read timeouts", IOCTL_SERIAL_SET_TIMEOUTS,
       Bytes(Timeouts(kMaxUlong, kMaxUlong, kMaxUlong))},
      {"wait mask above EVENT2", IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{0x2001})},
      {"purge nothing", IOCTL_SERIAL_PURGE, Bytes(ULONG{0})},
      {"purge unknown bit", IOCTL_SERIAL_PURGE, Bytes(ULONG{0x11})},
      {"handshake invalid bit", IOCTL_SERIAL_SET_HANDFLOW,
       Bytes(Handflow(SERIAL_DTR_CONTROL | 0x04, SERIAL_RTS_CONTROL, 10, 10))},
      {"flow invalid bit", IOCTL_SERIAL_SET_HANDFLOW,
       Bytes(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | 0x20, 10, 10))},
      {"DTR mode 3", IOCTL_SERIAL_SET_HANDFLOW, Bytes(Handflow(0x03, SERIAL_RTS_CONTROL, 10, 10))},
      {"XonLimit negative", IOCTL_SERIAL_SET_HANDFLOW,
       Bytes(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, -1, 10))},
      {"XonLimit above buffer", IOCTL_SERIAL_SET_HANDFLOW,
       Bytes(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, rx + 1, 10))},
      {"XoffLimit negative", IOCTL_SERIAL_SET_HANDFLOW,
       Bytes(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 10, -1))},
      {"XoffLimit above buffer", IOCTL_SERIAL_SET_HANDFLOW,
       Bytes(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 10, rx + 1))},
      {"XOFF counter 0", IOCTL_SERIAL_XOFF_COUNTER, Bytes(noCount)},
      {"XOFF counter negative", IOCTL_SERIAL_XOFF_COUNTER, Bytes(negativeCount)},
      {"escape equals XON", IOCTL_SERIAL_LSRMST_INSERT, {0x11}},
      {"escape equals XOFF", IOCTL_SERIAL_LSRMST_INSERT, {0x13}},
  };
  PortSnapshot before = Snapshot();
  for (const RefusalCase& c : cases) {
    Reply reply = Ioctl(c.code, c.input, 0);
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << c.what;
    EXPECT_TRUE(Snapshot() == before) << c.what;
  }
}

TEST_F(DeviceControl, EscapeCharacterAndErrorReplacementExcludeEachOther) {
  // An escape character that a new XON or XOFF would collide with.
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_LSRMST_INSERT, {0x20}).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->EscapeChar, 0x20);
  SERIAL_CHARS chars = Port()->SpecialChars;
  chars.XonChar = 0x20;
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_CHARS, Bytes(chars)).status, STATUS_INVALID_PARAMETER);
  chars.XonChar = 0x11;
  chars.XoffChar = 0x20;
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_CHARS, Bytes(chars)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Port()->SpecialChars.XoffChar, 0x13);
  // Error-character replacement cannot be turned on while insertion is.
  EXPECT_EQ(
      Ioctl(IOCTL_SERIAL_SET_HANDFLOW,
            Bytes(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR, 10, 10)))
          .status,
      STATUS_INVALID_PARAMETER);

  // Turning insertion off always works and lifts both refusals.
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_LSRMST_INSERT, {0x00}).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_CHARS, Bytes(chars)).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->SpecialChars.XoffChar, 0x20);
  EXPECT_EQ(
      Ioctl(IOCTL_SERIAL_SET_HANDFLOW,
            Bytes(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR, 10, 10)))
          .status,
      STATUS_SUCCESS);
  // Now an escape character is refused, but 0 still succeeds.
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_LSRMST_INSERT, {0x21}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_LSRMST_INSERT, {0x00}).status, STATUS_SUCCESS);
}

// ---- settings round trips -----------------------------------------------------

TEST_F(DeviceControl, SettingsReadBackAsSet) {
  SERIAL_TIMEOUTS timeouts{10, 20, 30, 40, 50};
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(timeouts)).status, STATUS_SUCCESS);
  Reply got = Ioctl(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20);
  EXPECT_EQ(got.information, 20u);
  EXPECT_EQ(std::memcmp(got.output.data(), &timeouts, 20), 0);

  SERIAL_CHARS chars{0x1A, 0x3F, 0x00, 0x7E, 0x21, 0x23};
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_CHARS, Bytes(chars)).status, STATUS_SUCCESS);
  got = Ioctl(IOCTL_SERIAL_GET_CHARS, {}, 6);
  EXPECT_EQ(got.information, 6u);
  EXPECT_EQ(std::memcmp(got.output.data(), &chars, 6), 0);

  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG{115200})).status, STATUS_SUCCESS);
  got = Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
  EXPECT_EQ(got.information, 4u);
  EXPECT_EQ(As<ULONG>(got.output), 115200u);

  // XonLimit may reach the whole receive buffer.
  SERIAL_HANDFLOW handflow = Handflow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE,
                                      SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT, 4096, 100);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, Bytes(handflow)).status, STATUS_SUCCESS);
  got = Ioctl(IOCTL_SERIAL_GET_HANDFLOW, {}, 16);
  EXPECT_EQ(got.information, 16u);
  EXPECT_EQ(std::memcmp(got.output.data(), &handflow, 16), 0);

  got = Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4);
  EXPECT_EQ(got.information, 4u);
  EXPECT_EQ(As<ULONG>(got.output), 0u);
}

TEST_F(DeviceControl, TwoMaxulongReadTimeoutsAreAccepted) {
  for (SERIAL_TIMEOUTS t : {Timeouts(kMaxUlong, kMaxUlong, 0), Timeouts(kMaxUlong, 0, kMaxUlong),
                            Timeouts(0, kMaxUlong, kMaxUlong)}) {
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t)).status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&Port()->Timeouts, &t, sizeof(t)), 0);
  }
}

TEST_F(DeviceControl, ErrorAbortRefusesAllButCommStatusUntilErrorsAreRead) {
  Port()->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
  Port()->LineErrors = SERIAL_ERROR_OVERRUN;
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG{9600})).status, STATUS_CANCELLED);
  EXPECT_EQ(Port()->CurrentBaud, 19200u);
  Reply status = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS));
  EXPECT_EQ(status.status, STATUS_SUCCESS);
  EXPECT_EQ(As<SERIAL_STATUS>(status.output).Errors, (ULONG)SERIAL_ERROR_OVERRUN);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG{9600})).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->CurrentBaud, 9600u);
  EXPECT_EQ(Port()->PendingRequests, 1);
}

// ---- line control -------------------------------------------------------------

struct LineCase {
  UCHAR word, parity, stop;
  UCHAR lcr, mask;
};

TEST_F(DeviceControl, LineControlMapsOntoLcrAndReadsBack) {
  const LineCase cases[] = {
      {8, NO_PARITY, STOP_BIT_1, 0x03, 0xFF},   {5, NO_PARITY, STOP_BITS_1_5, 0x04, 0x1F},
      {8, EVEN_PARITY, STOP_BIT_1, 0x1B, 0xFF}, {7, ODD_PARITY, STOP_BITS_2, 0x0E, 0x7F},
      {6, MARK_PARITY, STOP_BIT_1, 0x29, 0x3F}, {8, SPACE_PARITY, STOP_BITS_2, 0x3F, 0xFF},
      {5, EVEN_PARITY, STOP_BIT_1, 0x18, 0x1F},
  };
  for (const LineCase& c : cases) {
    std::string what =
        std::to_string(c.word) + "/" + std::to_string(c.parity) + "/" + std::to_string(c.stop);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(c.word, c.parity, c.stop))).status,
              STATUS_SUCCESS)
        << what;
    EXPECT_EQ(Port()->LineControl, c.lcr) << what;
    EXPECT_EQ(Port()->ValidDataMask, c.mask) << what;
    Reply got = Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3);
    EXPECT_EQ(got.information, 3u) << what;
    SERIAL_LINE_CONTROL back = As<SERIAL_LINE_CONTROL>(got.output);
    EXPECT_EQ(back.WordLength, c.word) << what;
    EXPECT_EQ(back.Parity, c.parity) << what;
    EXPECT_EQ(back.StopBits, c.stop) << what;
  }
}

TEST_F(DeviceControl, BreakSurvivesANewLineControl) {
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
  EXPECT_TRUE(Port()->TxHoldReasons & TX_HOLD_BREAK);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(7, EVEN_PARITY, STOP_BIT_1))).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Port()->LineControl, 0x40 | 0x1A);
  // Reading the line control back does not end the break either.
  Reply got = Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3);
  EXPECT_EQ(As<SERIAL_LINE_CONTROL>(got.output).WordLength, 7);
  EXPECT_EQ(Port()->LineControl & 0x40, 0x40);
  EXPECT_EQ(As<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).output).HoldReasons,
            (ULONG)SERIAL_TX_WAITING_ON_BREAK);

  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->TxHoldReasons & TX_HOLD_BREAK, 0u);
  EXPECT_EQ(Port()->LineControl, 0x1A);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(8, NO_PARITY, STOP_BIT_1))).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Port()->LineControl, 0x03);
}

// ---- control lines ------------------------------------------------------------

TEST_F(DeviceControl, ControlLinesFollowRequestsUnlessHandshakingOwnsThem) {
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4).output), (ULONG)SERIAL_DTR_STATE);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4).output), 3u);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_CLR_DTR).status, STATUS_SUCCESS);
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4).output), (ULONG)SERIAL_RTS_STATE);

  struct Owned {
    ULONG control, flow, code;
  };
  const Owned owned[] = {
      {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, IOCTL_SERIAL_SET_DTR},
      {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, IOCTL_SERIAL_CLR_DTR},
      {SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, IOCTL_SERIAL_SET_RTS},
      {SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, IOCTL_SERIAL_CLR_RTS},
      {SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, IOCTL_SERIAL_SET_RTS},
      {SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, IOCTL_SERIAL_CLR_RTS},
  };
  for (const Owned& o : owned) {
    Port()->Handflow.ControlHandShake = o.control;
    Port()->Handflow.FlowReplace = o.flow;
    UCHAR mcr = Port()->UsbLink->Mcr;
    EXPECT_EQ(Ioctl(o.code).status, STATUS_INVALID_PARAMETER) << std::hex << o.code;
    EXPECT_EQ(Port()->UsbLink->Mcr, mcr) << std::hex << o.code;
  }
}

TEST_F(DeviceControl, ModemControlWritesTheWholeMcr) {
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(ULONG{3})).status, STATUS_SUCCESS);
  // The answer is a whole ULONG: no stale byte survives in the upper three.
  Request get(Device(), IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEM_CONTROL,
              std::vector<uint8_t>(4, 0xFF), 4);
  get.Send();
  EXPECT_EQ(get.Result().information, 4u);
  EXPECT_EQ(As<ULONG>(get.Result().output), 3u);
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4).output), 3u);

  // Bits other than DTR and RTS are kept in the image but not reported as lines.
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(ULONG{0xFFFFFF1C})).status, STATUS_SUCCESS);
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4).output), 0x1Cu);
  EXPECT_EQ(As<ULONG>(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4).output), 0u);
}

// ---- status and properties ------------------------------------------------------

TEST_F(DeviceControl, CommStatusReportsErrorsOnce) {
  Port()->LineErrors = SERIAL_ERROR_FRAMING | SERIAL_ERROR_PARITY;
  Port()->RxBufferCount = 17;
  Reply first = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
  EXPECT_EQ(first.information, 20u);
  SERIAL_STATUS s = As<SERIAL_STATUS>(first.output);
  EXPECT_EQ(s.Errors, (ULONG)(SERIAL_ERROR_FRAMING | SERIAL_ERROR_PARITY));
  EXPECT_EQ(s.AmountInInQueue, 17u);
  EXPECT_FALSE(s.EofReceived);
  EXPECT_EQ(As<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).output).Errors, 0u);
}

TEST_F(DeviceControl, CommStatusMapsHoldReasons) {
  struct HoldCase {
    ULONG tx, rx, reported;
  };
  const HoldCase cases[] = {
      {TX_HOLD_CTS, 0, SERIAL_TX_WAITING_FOR_CTS},
      {TX_HOLD_DSR, 0, SERIAL_TX_WAITING_FOR_DSR},
      {TX_HOLD_DCD, 0, SERIAL_TX_WAITING_FOR_DCD},
      {TX_HOLD_XOFF, 0, SERIAL_TX_WAITING_FOR_XON},
      {TX_HOLD_BREAK, 0, SERIAL_TX_WAITING_ON_BREAK},
      {0, RX_HOLD_DSR, SERIAL_RX_WAITING_FOR_DSR},
      {0, RX_HOLD_XOFF, SERIAL_TX_WAITING_XOFF_SENT},
      {0, RX_HOLD_DTR | RX_HOLD_RTS, 0},
      {0x1F, 0x0F, 0x7F},
  };
  for (const HoldCase& c : cases) {
    Port()->TxHoldReasons = c.tx;
    Port()->RxHoldReasons = c.rx;
    EXPECT_EQ(As<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).output).HoldReasons,
              c.reported)
        << std::hex << c.tx << "/" << c.rx;
  }
}

// A built request seen as the driver sees it once dispatched: its prepared
// stack location is the current one while this lives.
class AsDispatched {
 public:
  explicit AsDispatched(PIRP irp) : irp_(irp) { IoSetNextIrpStackLocation(irp_); }
  ~AsDispatched() {
    irp_->CurrentLocation++;
    irp_->Tail.Overlay.CurrentStackLocation++;
  }

 private:
  PIRP irp_;
};

TEST_F(DeviceControl, CommStatusLeavesHandedOverBytesOutOfTheOutputQueue) {
  auto outQueue = [this] {
    return As<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).output).AmountInOutQueue;
  };
  {
    // A 100-byte write of which 60 bytes are already in the transmit ring, with
    // a 50-byte write queued behind it.
    Request write(Device(), IRP_MJ_WRITE, 0, std::vector<uint8_t>(100), 0);
    write.Stack()->Parameters.Write.Length = 100;
    AsDispatched current(write.Irp());
    Port()->CurrentWrite = write.Irp();
    Port()->WriteRemaining = 40;
    Port()->QueuedOutputChars = 150;
    EXPECT_EQ(outQueue(), 90u);
    // Nothing handed over yet: the queued count as it is.
    Port()->WriteRemaining = 0;
    EXPECT_EQ(outQueue(), 150u);
  }
  {
    // An XOFF counter whose character has not gone out counts as its one
    // byte, whatever output buffer its sender gave.
    SERIAL_XOFF_COUNTER counter{};
    counter.Counter = 5;
    Request xoff(Device(), IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, Bytes(counter), 64);
    AsDispatched current(xoff.Irp());
    Port()->CurrentWrite = xoff.Irp();
    Port()->WriteRemaining = 1;
    Port()->QueuedOutputChars = 1;
    EXPECT_EQ(outQueue(), 1u);
  }
  Port()->CurrentWrite = nullptr;
  Port()->WriteRemaining = 0;
  Port()->QueuedOutputChars = 0;
}

TEST_F(DeviceControl, PropertiesDescribeThePort) {
  Request get(Device(), IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_PROPERTIES,
              std::vector<uint8_t>(80, 0xEE), 80);
  get.Send();
  ASSERT_EQ(get.Result().status, STATUS_SUCCESS);
  EXPECT_EQ(get.Result().information, 64u);
  SERIAL_COMMPROP p = As<SERIAL_COMMPROP>(get.Result().output);
  EXPECT_EQ(p.PacketLength, 64);
  EXPECT_EQ(p.PacketVersion, 2);
  EXPECT_EQ(p.ServiceMask, 1u);
  EXPECT_EQ(p.Reserved1, 0u);
  EXPECT_EQ(p.MaxTxQueue, 0u);
  EXPECT_EQ(p.MaxRxQueue, 0u);
  EXPECT_EQ(p.MaxBaud, 0x10000000u);
  EXPECT_EQ(p.ProvSubType, 1u);
  EXPECT_EQ(p.ProvCapabilities, 0xFFu);
  EXPECT_EQ(p.SettableParams, 0x7Fu);
  EXPECT_EQ(p.SettableBaud, 0x00046B70u);
  EXPECT_EQ(p.SettableData, 0x000F);
  EXPECT_EQ(p.SettableStopParity, 0x1F07);
  EXPECT_EQ(p.CurrentTxQueue, 0u);
  EXPECT_EQ(p.CurrentRxQueue, 4096u);
  EXPECT_EQ(p.ProvSpec1, 0u);
  EXPECT_EQ(p.ProvSpec2, 0u);
  EXPECT_EQ(p.ProvChar[0], 0);
  // Bytes past the structure are not the port's to write.
  EXPECT_EQ(get.Result().output[64], 0xEE);
}

TEST_F(DeviceControl, StatisticsAreReportedAndCleared) {
  Port()->PerfStats = SERIALPERF_STATS{1, 2, 3, 4, 5, 6};
  Reply got = Ioctl(IOCTL_SERIAL_GET_STATS, {}, 24);
  EXPECT_EQ(got.information, 24u);
  SERIALPERF_STATS s = As<SERIALPERF_STATS>(got.output);
  EXPECT_EQ(s.ReceivedCount, 1u);
  EXPECT_EQ(s.TransmittedCount, 2u);
  EXPECT_EQ(s.ParityErrorCount, 6u);
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_CLEAR_STATS).status, STATUS_SUCCESS);
  s = As<SERIALPERF_STATS>(Ioctl(IOCTL_SERIAL_GET_STATS, {}, 24).output);
  EXPECT_EQ(s.ReceivedCount + s.TransmittedCount + s.FrameErrorCount + s.SerialOverrunErrorCount +
                s.BufferOverrunErrorCount + s.ParityErrorCount,
            0u);
}

TEST_F(DeviceControl, RequestsWithNothingToDoSucceed) {
  PortSnapshot before = Snapshot();
  for (ULONG code : {IOCTL_SERIAL_RESET_DEVICE, IOCTL_SERIAL_SET_FIFO_CONTROL}) {
    Reply reply = Ioctl(code, Bytes(ULONG{0xC7}));
    EXPECT_EQ(reply.status, STATUS_SUCCESS) << std::hex << code;
    EXPECT_EQ(reply.information, 0u);
  }
  EXPECT_TRUE(Snapshot() == before);
  Request size(Device(), IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CONFIG_SIZE,
               std::vector<uint8_t>(4, 0xFF), 4);
  size.Send();
  EXPECT_EQ(size.Result().status, STATUS_SUCCESS);
  EXPECT_EQ(size.Result().information, 4u);
  EXPECT_EQ(As<ULONG>(size.Result().output), 0u);
}

TEST_F(DeviceControl, ModemStatusIsTheMsrImage) {
  Port()->UsbLink->Msr = 0xB0;
  Request get(Device(), IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEMSTATUS,
              std::vector<uint8_t>(4, 0xFF), 4);
  get.Send();
  EXPECT_EQ(get.Result().information, 4u);
  EXPECT_EQ(As<ULONG>(get.Result().output), 0xB0u);
}

// ---- pretended XON/XOFF -----------------------------------------------------------

TEST_F(DeviceControl, PretendedXoffHoldsAndXonResumesTransmission) {
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->TxHoldReasons, TX_HOLD_XOFF);
  EXPECT_EQ(As<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).output).HoldReasons,
            (ULONG)SERIAL_TX_WAITING_FOR_XON);

  // A write waits for the transmitter: the XON wakes the service for it.
  Port()->WriteRemaining = 10;
  Port()->UsbLink->PendingInterrupts = 0;
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_XON).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->TxHoldReasons, 0u);
  EXPECT_EQ(Port()->UsbLink->PendingInterrupts, UART_SOURCE_TX_EMPTY);

  // Another hold keeps transmission stopped: no wake-up.
  Port()->UsbLink->PendingInterrupts = 0;
  Port()->TxHoldReasons = TX_HOLD_XOFF | TX_HOLD_CTS;
  ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_XON).status, STATUS_SUCCESS);
  EXPECT_EQ(Port()->TxHoldReasons, TX_HOLD_CTS);
  EXPECT_EQ(Port()->UsbLink->PendingInterrupts, 0);
  Port()->WriteRemaining = 0;
}

}  // namespace
}  // namespace control_test
