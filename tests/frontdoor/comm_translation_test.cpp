// The communications functions as the port sees them: which serial control
// requests each sends and with what, and how the answers come back, against a
// port device of the test's own.
#include <cstring>

#include "emu/win32/win32_comm.h"
#include "fake_port.h"

namespace frontdoor_test {
namespace {

// Opens the fake COM9 for each port test, calls the Win32 communications functions on that handle,
// and compares the control codes and input bytes the device logged, or the structures the calls
// filled in, with literal values. Settings go down through SetCommState and come back through
// CurrentDcb, so a round trip exercises both translations. Opening the port and reading a DCB log
// requests too, so a test that checks an exact request list first clears the log or notes its
// length. The BuildCommDcb tests use no port: they run mode texts through four builders and
// compare whole structures.
class Comm : public FakePortTest {
 protected:
  // The base SetUp has to run first, because it creates the device and the COM9 link that the open
  // below resolves.
  void SetUp() override {
    FakePortTest::SetUp();
    // Without FILE_FLAG_OVERLAPPED the handle is synchronous, so each call on it returns only
    // after its request has been completed and logged.
    handle_ = CreateFileA("\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    ClearLog();
  }
  // The handle is closed before the base TearDown, since closing sends cleanup and close requests
  // to the device that the base then deletes. Google Test runs TearDown even after a fatal failure
  // in SetUp, hence the check for a handle that was never opened.
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    FakePortTest::TearDown();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The read goes to
  // the port and adds its own requests to the log.
  DCB CurrentDcb() {
    DCB dcb{};
    EXPECT_TRUE(GetCommState(handle_, &dcb));
    return dcb;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(Comm, SetCommStateSendsRateFramingCharactersHandflowThenTheFreeLines) {
  DCB dcb = CurrentDcb();
  // CurrentDcb has just sent its read requests; left in the log, they would stand ahead of the
  // expected list.
  ClearLog();
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.EvtChar = '\n';
  ASSERT_TRUE(SetCommState(handle_, &dcb));

  // The four reads come before the first write, so the old settings are in hand before any of them
  // changes. The DTR request follows the handflow, once the lines' modes are settled.
  std::vector<ULONG> expected = {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                 IOCTL_SERIAL_GET_CHARS,     IOCTL_SERIAL_GET_HANDFLOW,
                                 IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                 IOCTL_SERIAL_SET_CHARS,     IOCTL_SERIAL_SET_HANDFLOW,
                                 IOCTL_SERIAL_SET_DTR};
  EXPECT_EQ(Codes(), expected) << "RTS is the handshake's, so no RTS request";
  EXPECT_EQ(LastInput<SERIAL_BAUD_RATE>(IOCTL_SERIAL_SET_BAUD_RATE).BaudRate, 115200u);
  auto line = LastInput<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_SET_LINE_CONTROL);
  EXPECT_EQ(line.WordLength, 8);
  EXPECT_EQ(line.Parity, NO_PARITY);
  EXPECT_EQ(line.StopBits, STOP_BIT_1);
  auto flow = LastInput<SERIAL_HANDFLOW>(IOCTL_SERIAL_SET_HANDFLOW);
  // The two lines live in different words: DTR's mode is part of ControlHandShake, next to the CTS
  // bit, while RTS's mode is part of FlowReplace. Exact equality also catches stray bits.
  EXPECT_EQ(flow.ControlHandShake, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE);
  EXPECT_EQ(flow.FlowReplace, SERIAL_RTS_HANDSHAKE);
  // The test never sets the limits. 2048 and 512 are the fake port's starting values, which came
  // up with CurrentDcb and must go down again unchanged.
  EXPECT_EQ(flow.XonLimit, 2048);
  EXPECT_EQ(flow.XoffLimit, 512);
  EXPECT_EQ(LastInput<SERIAL_CHARS>(IOCTL_SERIAL_SET_CHARS).EventChar, '\n');

  // Back to 9600 7E2 with DTR off and RTS on: both lines are the application's.
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  // Clearing here keeps the first call's line control request from satisfying the checks on the
  // second.
  ClearLog();
  ASSERT_TRUE(SetCommState(handle_, &dcb));
  std::vector<ULONG> codes = Codes();
  // Guards the index below: with fewer than two codes, size() - 2 would wrap to a huge unsigned
  // value.
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[codes.size() - 2], IOCTL_SERIAL_CLR_DTR);
  EXPECT_EQ(codes.back(), IOCTL_SERIAL_SET_RTS);
  line = LastInput<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_SET_LINE_CONTROL);
  EXPECT_EQ(line.WordLength, 7);
  EXPECT_EQ(line.Parity, EVEN_PARITY);
  EXPECT_EQ(line.StopBits, STOP_BITS_2);

  // Reads the settings back from the port, not from the local dcb. The test sets neither fBinary
  // nor fParity and the serial structures have no field for them, so GetCommState must supply
  // both. EvtChar is still the newline from the first call, because the second left it alone.
  DCB back = CurrentDcb();
  EXPECT_EQ(back.DCBlength, sizeof(DCB));
  EXPECT_EQ(back.BaudRate, 9600u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.Parity, EVENPARITY);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  EXPECT_TRUE(back.fBinary);
  EXPECT_TRUE(back.fParity);
  EXPECT_EQ(back.fDtrControl, (DWORD)DTR_CONTROL_DISABLE);
  EXPECT_EQ(back.fRtsControl, (DWORD)RTS_CONTROL_ENABLE);
  EXPECT_EQ(back.EvtChar, '\n');
}

// Each row turns on one setting from a state with all of them off, so both handflow words must
// match exactly: the named bit in one, zero in the other. The DCB is then read back to test the
// opposite direction.
TEST_F(Comm, EveryDcbFlowFlagMapsToItsHandflowBitAndBack) {
  struct Case {
    const char* name;
    void (*set)(DCB&);
    // The expected ControlHandShake, followed by the expected FlowReplace.
    ULONG control;
    ULONG replace;
  } cases[] = {
      {"fOutxCtsFlow", [](DCB& d) { d.fOutxCtsFlow = 1; }, SERIAL_CTS_HANDSHAKE, 0},
      {"fOutxDsrFlow", [](DCB& d) { d.fOutxDsrFlow = 1; }, SERIAL_DSR_HANDSHAKE, 0},
      {"fDsrSensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }, SERIAL_DSR_SENSITIVITY, 0},
      {"fAbortOnError", [](DCB& d) { d.fAbortOnError = 1; }, SERIAL_ERROR_ABORT, 0},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, SERIAL_DTR_HANDSHAKE, 0},
      {"DTR enable", [](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }, SERIAL_DTR_CONTROL, 0},
      {"fOutX", [](DCB& d) { d.fOutX = 1; }, 0, SERIAL_AUTO_TRANSMIT},
      {"fInX", [](DCB& d) { d.fInX = 1; }, 0, SERIAL_AUTO_RECEIVE},
      {"fErrorChar", [](DCB& d) { d.fErrorChar = 1; }, 0, SERIAL_ERROR_CHAR},
      {"fNull", [](DCB& d) { d.fNull = 1; }, 0, SERIAL_NULL_STRIPPING},
      {"fTXContinueOnXoff", [](DCB& d) { d.fTXContinueOnXoff = 1; }, 0, SERIAL_XOFF_CONTINUE},
      {"RTS enable", [](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }, 0, SERIAL_RTS_CONTROL},
      {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, 0, SERIAL_RTS_HANDSHAKE},
      {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, 0, SERIAL_TRANSMIT_TOGGLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = CurrentDcb();
    // The port starts with DTR and RTS on, and it keeps what the previous row set. Without this
    // reset the CTS row would also send SERIAL_DTR_CONTROL, and each later row would carry the
    // flag of the one before.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = dcb.fAbortOnError = 0;
    dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = dcb.fTXContinueOnXoff = 0;
    c.set(dcb);
    ASSERT_TRUE(SetCommState(handle_, &dcb));
    auto flow = LastInput<SERIAL_HANDFLOW>(IOCTL_SERIAL_SET_HANDFLOW);
    EXPECT_EQ(flow.ControlHandShake, c.control);
    EXPECT_EQ(flow.FlowReplace, c.replace);
    DCB back = CurrentDcb();
    // A bytewise compare covers reserved members as well. It can hold because dcb itself started
    // out as GetCommState's output.
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0) << "GetCommState gives back what was set";
  }
}

// The baud rate is sent before the handflow, so by the time the handflow is refused the port
// already holds 57600. The call must put the old rate back and still report the error of the
// refusal, not the outcome of the undo requests.
TEST_F(Comm, ARefusedPartOfSetCommStateIsUndoneAndItsReasonKept) {
  DCB before = CurrentDcb();
  port().refuse[IOCTL_SERIAL_SET_HANDFLOW] = STATUS_INVALID_PARAMETER;
  DCB dcb = before;
  dcb.BaudRate = 57600;
  dcb.fOutxCtsFlow = TRUE;
  EXPECT_FALSE(SetCommState(handle_, &dcb));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  port().refuse.clear();
  // 19200 is the port's starting rate; 57600 here would mean the first part had stayed in force.
  EXPECT_EQ(CurrentDcb().BaudRate, before.BaudRate);

}

TEST_F(Comm, EqualXonAndXoffCharactersAreRefusedBeforeAnythingIsSent) {
  // One read serves every row, because no row is expected to reach the port and change its
  // settings.
  const DCB before = CurrentDcb();
  struct Case {
    const char* name;
    // Each setter makes XonChar equal to XoffChar. The first row does so with flow control off in
    // both directions, so the check does not depend on fInX or fOutX; in the zeroed DCB both
    // characters are 0.
    void (*set)(DCB&);
  } cases[] = {
      {"XON/XOFF off", [](DCB& d) { d.fInX = d.fOutX = FALSE; d.XonChar = d.XoffChar = 0x11; }},
      {"receive XON/XOFF", [](DCB& d) { d.fInX = TRUE; d.XonChar = d.XoffChar = 0x13; }},
      {"transmit XON/XOFF", [](DCB& d) { d.fOutX = TRUE; d.XonChar = d.XoffChar = 0x11; }},
      {"a zeroed DCB", [](DCB& d) { std::memset(&d, 0, sizeof d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    DCB dcb = before;
    c.set(dcb);
    // All rows expect the same error, so it is reset here to keep the previous row's value from
    // passing for this one's.
    SetLastError(0);
    EXPECT_FALSE(SetCommState(handle_, &dcb));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // An empty list means that not even the four reads which normally open SetCommState were sent.
    EXPECT_TRUE(Codes().empty());
  }
}

TEST_F(Comm, SmallFunctionsSendTheirOneRequest) {
  struct Case {
    const char* name;
    BOOL (*call)(HANDLE);
    ULONG code;
  } cases[] = {
      {"SETXOFF", [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); }, IOCTL_SERIAL_SET_XOFF},
      {"SETXON", [](HANDLE h) { return EscapeCommFunction(h, SETXON); }, IOCTL_SERIAL_SET_XON},
      {"SETRTS", [](HANDLE h) { return EscapeCommFunction(h, SETRTS); }, IOCTL_SERIAL_SET_RTS},
      {"CLRRTS", [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); }, IOCTL_SERIAL_CLR_RTS},
      {"SETDTR", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }, IOCTL_SERIAL_SET_DTR},
      {"CLRDTR", [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); }, IOCTL_SERIAL_CLR_DTR},
      {"RESETDEV", [](HANDLE h) { return EscapeCommFunction(h, RESETDEV); }, IOCTL_SERIAL_RESET_DEVICE},
      {"SETBREAK", [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); }, IOCTL_SERIAL_SET_BREAK_ON},
      {"CLRBREAK", [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }, IOCTL_SERIAL_SET_BREAK_OFF},
      {"SetCommBreak", [](HANDLE h) { return SetCommBreak(h); }, IOCTL_SERIAL_SET_BREAK_ON},
      {"ClearCommBreak", [](HANDLE h) { return ClearCommBreak(h); }, IOCTL_SERIAL_SET_BREAK_OFF},
      {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); }, IOCTL_SERIAL_PURGE},
      {"SetupComm", [](HANDLE h) { return SetupComm(h, 8192, 2048); }, IOCTL_SERIAL_SET_QUEUE_SIZE},
      {"TransmitCommChar", [](HANDLE h) { return TransmitCommChar(h, 'Q'); }, IOCTL_SERIAL_IMMEDIATE_CHAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is not cleared between rows, because the checks after the loop still need the purge,
    // queue size and character requests. Noting the length lets each row look only at what its own
    // call added.
    size_t before = Codes().size();
    EXPECT_TRUE(c.call(handle_));
    std::vector<ULONG> codes = Codes();
    // Comparing with a one-element list fails on a missing request, a wrong one and an extra one
    // alike.
    EXPECT_EQ(std::vector<ULONG>(codes.begin() + before, codes.end()), std::vector<ULONG>{c.code});
  }
  // The Win32 PURGE_ flags must arrive as their SERIAL_PURGE_ counterparts, both in a single
  // request.
  EXPECT_EQ(LastInput<ULONG>(IOCTL_SERIAL_PURGE), (ULONG)(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT));
  auto size = LastInput<SERIAL_QUEUE_SIZE>(IOCTL_SERIAL_SET_QUEUE_SIZE);
  EXPECT_EQ(size.InSize, 8192u);
  EXPECT_EQ(size.OutSize, 2048u);
  EXPECT_EQ(LastInput<UCHAR>(IOCTL_SERIAL_IMMEDIATE_CHAR), 'Q');

  ClearLog();
  // 42 is none of the escape functions in the table, so the call must fail by itself without
  // sending a request.
  EXPECT_FALSE(EscapeCommFunction(handle_, 42));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Codes().empty());

  // The fake port accepts any purge mask, so the refusal is planted here. What is checked is that
  // the driver's status comes back as the matching Win32 error.
  port().refuse[IOCTL_SERIAL_PURGE] = STATUS_INVALID_PARAMETER;
  EXPECT_FALSE(PurgeComm(handle_, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Comm, TimeoutsStatusModemLinesAndPropertiesComeBackInTheirWin32Shape) {
  // In member order: read interval, read multiplier, read constant, write multiplier, write
  // constant. All five differ, so two swapped members would show.
  COMMTIMEOUTS set{MAXDWORD, 2, 300, 4, 500};
  ASSERT_TRUE(SetCommTimeouts(handle_, &set));
  auto sent = LastInput<SERIAL_TIMEOUTS>(IOCTL_SERIAL_SET_TIMEOUTS);
  EXPECT_EQ(sent.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(sent.WriteTotalTimeoutConstant, 500u);
  COMMTIMEOUTS got{};
  ASSERT_TRUE(GetCommTimeouts(handle_, &got));
  EXPECT_EQ(std::memcmp(&got, &set, sizeof got), 0);

  // The test fills in the port's status directly, since no Win32 call could produce these
  // conditions on a fake line.
  port().status.Errors = SERIAL_ERROR_BREAK | SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN |
                         SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_PARITY;
  // Waiting for DSR is left out on purpose of the expectations below: fDsrHold must stay false
  // while CTS, DCD (reported as fRlsdHold) and both XOFF reasons are set.
  port().status.HoldReasons = SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_XON |
                              SERIAL_TX_WAITING_XOFF_SENT | SERIAL_TX_WAITING_FOR_DCD;
  port().status.AmountInInQueue = 17;
  port().status.AmountInOutQueue = 5;
  port().status.WaitForImmediate = TRUE;
  DWORD errors = 0;
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(handle_, &errors, &stat));
  EXPECT_EQ(errors, (DWORD)(CE_BREAK | CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_RXPARITY));
  EXPECT_TRUE(stat.fCtsHold);
  EXPECT_FALSE(stat.fDsrHold);
  EXPECT_TRUE(stat.fRlsdHold);
  EXPECT_TRUE(stat.fXoffHold);
  EXPECT_TRUE(stat.fXoffSent);
  EXPECT_TRUE(stat.fTxim);
  EXPECT_EQ(stat.cbInQue, 17u);
  EXPECT_EQ(stat.cbOutQue, 5u);
  // The port clears its error bits when it answers a status request, so the second call reads 0.
  // It also shows that the COMSTAT pointer may be null.
  ASSERT_TRUE(ClearCommError(handle_, &errors, nullptr));
  EXPECT_EQ(errors, 0u) << "the errors are reported once";

  // Modem status passes through with the same bit values, unlike the error and hold bits above.
  port().modemStatus = MS_CTS_ON | MS_RLSD_ON;
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(handle_, &modem));
  EXPECT_EQ(modem, (DWORD)(MS_CTS_ON | MS_RLSD_ON));

  // The values below are those the fake port puts in its SERIAL_COMMPROP; the members it leaves at
  // zero are not checked.
  COMMPROP properties{};
  ASSERT_TRUE(GetCommProperties(handle_, &properties));
  EXPECT_EQ(properties.wPacketLength, sizeof(COMMPROP));
  EXPECT_EQ(properties.dwProvSubType, (DWORD)PST_RS232);
  EXPECT_EQ(properties.dwMaxBaud, (DWORD)BAUD_USER);
  EXPECT_EQ(properties.dwSettableBaud, (DWORD)(BAUD_9600 | BAUD_115200));
  EXPECT_EQ(properties.dwCurrentRxQueue, 4096u);

  // Refusing one of the reads must fail the whole call. The status and the Win32 error have
  // different names here, so this shows a real status translation.
  port().refuse[IOCTL_SERIAL_GET_BAUD_RATE] = STATUS_DELETE_PENDING;
  DCB dcb{};
  EXPECT_FALSE(GetCommState(handle_, &dcb));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

// The DCB every mode text is applied to: each member distinct from what the
// texts set, the spare bits filled, so that any member changed without being
// named shows.
DCB PatternDcb() {
  DCB dcb;
  // The fill must come first, as the assignments below replace only some members. The rest, such
  // as the special characters and fErrorChar, keep bits of 0xA5.
  std::memset(&dcb, 0xA5, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 1234;
  // No accepted text is expected to turn fBinary on, so a builder that sets it unasked fails the
  // compare.
  dcb.fBinary = FALSE;
  dcb.fParity = TRUE;
  dcb.fOutX = dcb.fInX = TRUE;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = TRUE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.ByteSize = 6;
  dcb.Parity = ODDPARITY;
  dcb.StopBits = ONE5STOPBITS;
  return dcb;
}

// The 64-bit type keeps -1 apart from every DWORD; in 32 bits it would be the same pattern as the
// accepted rate 4294967295.
constexpr int64_t kKept = -1;  // the member keeps the pattern's value
// Off is more than no flow control: like Xon, it also sets DTR and RTS to enabled. Only Kept
// leaves the pattern's flow members alone.
enum class Flow { Kept, Off, Xon, Hardware };

struct ModeCase {
  const char* text;
  // Numbers as they should stand in the DCB, not as written in the text: "96" expects 9600, and
  // parity and stop hold the Win32 constants.
  int64_t baud, parity, data, stop;
  Flow flow;
  void (*more)(DCB&) = nullptr;  // what else the text names
};

// Builds the answer from a fresh pattern by applying only the columns that are not kept, so every
// other byte must come back as it was.
DCB Expected(const ModeCase& c) {
  DCB d = PatternDcb();
  if (c.baud != kKept) d.BaudRate = static_cast<DWORD>(c.baud);
  if (c.parity != kKept) d.Parity = static_cast<BYTE>(c.parity);
  if (c.data != kKept) d.ByteSize = static_cast<BYTE>(c.data);
  if (c.stop != kKept) d.StopBits = static_cast<BYTE>(c.stop);
  // For "96,o,7,1,x" this sets fOutX and fInX, clears the CTS and DSR flags, and enables DTR and
  // RTS. Only "p" selects handshake for both lines. fDsrSensitivity stays as it is in all cases.
  if (c.flow != Flow::Kept) {
    const bool xon = c.flow == Flow::Xon, hardware = c.flow == Flow::Hardware;
    d.fOutX = d.fInX = xon;
    d.fOutxCtsFlow = d.fOutxDsrFlow = hardware;
    d.fDtrControl = hardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    d.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  }
  // Runs last, so what the row names individually wins over the flow column.
  if (c.more != nullptr) c.more(d);
  return d;
}

// Rates may be shortened, as 11 for 110 and 96 for 9600, and both ends of the DWORD range are
// taken. Stop bits are set even when not named: "parity=e" turns the pattern's 1.5 into 1, because
// its rate of 1234 is not 110.
const ModeCase kAcceptedModeTexts[] = {
    // The short form turns flow control off unless it names x or p.
    {"9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT, Flow::Off},
    {"COM1: 19200,e,7,2", 19200, EVENPARITY, 7, TWOSTOPBITS, Flow::Off},
    {"COM1 :9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT, Flow::Off},
    {"com12  : 9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT, Flow::Off},
    {"96,o,7,1,x", 9600, ODDPARITY, 7, ONESTOPBIT, Flow::Xon},
    {"115200,N,8,1,p", 115200, NOPARITY, 8, ONESTOPBIT, Flow::Hardware},
    {"2400,s,5,1.5", 2400, SPACEPARITY, 5, ONE5STOPBITS, Flow::Off},
    // 110 baud brings two stop bits only when the text names none.
    {"11,n,8,1", 110, NOPARITY, 8, ONESTOPBIT, Flow::Off},
    {"110,m,8", 110, MARKPARITY, 8, TWOSTOPBITS, Flow::Off},
    {"4800", 4800, kKept, kKept, ONESTOPBIT, Flow::Off},
    {"0,n,8,1", 0, NOPARITY, 8, ONESTOPBIT, Flow::Off},
    {"4294967295,n,8,1", 4294967295, NOPARITY, 8, ONESTOPBIT, Flow::Off},
    // The keyword form changes only what it names, but stop bits follow the rate.
    {"baud=1200 parity=N data=8 stop=1", 1200, NOPARITY, 8, ONESTOPBIT, Flow::Kept},
    {"baud=1200", 1200, kKept, kKept, ONESTOPBIT, Flow::Kept},
    {"parity=e", kKept, EVENPARITY, kKept, ONESTOPBIT, Flow::Kept},
    {"baud=110", 110, kKept, kKept, TWOSTOPBITS, Flow::Kept},
    {"baud=11 stop=1", 110, kKept, kKept, ONESTOPBIT, Flow::Kept},
    {"COM3: baud=0 stop=1.5", 0, kKept, kKept, ONE5STOPBITS, Flow::Kept},
    {"com2 baud=57600 parity=e data=7 stop=2 xon=off", 57600, EVENPARITY, 7, TWOSTOPBITS, Flow::Kept,
     [](DCB& d) { d.fOutX = d.fInX = FALSE; }},
    {"baud=1000000000 octs=off odsr=off idsr=on dtr=hs rts=tg to=on", 1000000000, kKept, kKept, ONESTOPBIT,
     Flow::Kept,
     [](DCB& d) {
       // The row also says to=on, which has no line here because it concerns the timeouts and must
       // leave the DCB alone.
       d.fOutxCtsFlow = d.fOutxDsrFlow = FALSE;
       d.fDsrSensitivity = TRUE;
       d.fDtrControl = DTR_CONTROL_HANDSHAKE;
       d.fRtsControl = RTS_CONTROL_TOGGLE;
     }},
    {"BAUD=38400 DTR=ON RTS=HS  ", 38400, kKept, kKept, ONESTOPBIT, Flow::Kept,
     [](DCB& d) {
       // Keywords and values work in upper case, and the blanks at the end of the text are
       // accepted.
       d.fDtrControl = DTR_CONTROL_ENABLE;
       d.fRtsControl = RTS_CONTROL_HANDSHAKE;
     }},
};

// Several rows sit just past a limit: 4294967296 is one more than a DWORD holds, and 4 and 9 data
// bits lie on either side of the valid 5 to 8. A blank is refused at the start, though accepted
// around the colon. "to=maybe" must be refused even by the builders that take no timeouts, since
// all four run this list.
const char* const kRefusedModeTexts[] = {
    "", " 9600,n,8,1", " COM1:9600,n,8,1", "COM0:9600,n,8,1", "COM0 baud=9600", "COM1:", "fast",
    "9600,q,8,1", "9600,n,9,1", "9600,n,4,1", "9600,n,8,3", "9600,n,8,1,z", "9600,n,8,1,x,extra",
    "4294967296,n,8,1", "-1,n,8,1", "baud=", "baud=9600 colour=blue", "parity=n=e", "xon=maybe",
    "stop=3", "to=maybe", "baud=9600,n",
};

// Widens char by char, which is right for the plain ASCII texts used here. The string returned to
// a builder lives until the end of the full expression, so its c_str() stays valid throughout the
// call.
std::u16string Wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// The four builders, each with the timeouts it was given (BuildCommDCB has none).
struct Builder {
  const char* name;
  BOOL (*build)(const char*, DCB*, COMMTIMEOUTS*);
  // False for the two forms whose wrappers drop the third argument; the timeouts test skips them.
  bool setsTimeouts;
};
const Builder kBuilders[] = {
    {"BuildCommDCBA", [](const char* t, DCB* d, COMMTIMEOUTS*) { return BuildCommDCBA(t, d); }, false},
    {"BuildCommDCBW", [](const char* t, DCB* d, COMMTIMEOUTS*) { return BuildCommDCBW(Wide(t).c_str(), d); },
     false},
    {"BuildCommDCBAndTimeoutsA", [](const char* t, DCB* d, COMMTIMEOUTS* c) {
       return BuildCommDCBAndTimeoutsA(t, d, c);
     }, true},
    {"BuildCommDCBAndTimeoutsW", [](const char* t, DCB* d, COMMTIMEOUTS* c) {
       return BuildCommDCBAndTimeoutsW(Wide(t).c_str(), d, c);
     }, true},
};

// Every builder gets every text, so the narrow and wide forms must agree with each other as well
// as with the tables.
TEST(BuildCommDcb, ModeTextsChangeWhatTheyNameAndNothingElse) {
  for (const Builder& builder : kBuilders) {
    SCOPED_TRACE(builder.name);
    for (const ModeCase& c : kAcceptedModeTexts) {
      SCOPED_TRACE(c.text);
      DCB dcb = PatternDcb();
      DCB expected = Expected(c);
      COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
      // An unrelated error is planted to show that a successful call leaves the last error
      // untouched.
      SetLastError(ERROR_FILE_NOT_FOUND);
      // Reports and moves on, so one refused text does not hide the results of those after it.
      if (!builder.build(c.text, &dcb, &timeouts)) {
        ADD_FAILURE() << "refused, error " << GetLastError();
        continue;
      }
      EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof dcb), 0)
          << "baud " << dcb.BaudRate << " data " << int(dcb.ByteSize) << " parity " << int(dcb.Parity)
          << " stop " << int(dcb.StopBits) << " fBinary " << dcb.fBinary << " fParity " << dcb.fParity;
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    }
    for (const char* text : kRefusedModeTexts) {
      SCOPED_TRACE(text);
      DCB dcb = PatternDcb();
      COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
      SetLastError(0);
      EXPECT_FALSE(builder.build(text, &dcb, &timeouts));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
      DCB pattern = PatternDcb();
      // This matters for texts that go wrong late: in "baud=9600 colour=blue" the rate is valid,
      // yet it must not reach the DCB once the second word is refused.
      EXPECT_EQ(std::memcmp(&dcb, &pattern, sizeof dcb), 0) << "a refused text changes nothing";
      EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 5u);
    }
  }
}

// Expects to=on to clear the four other members and set the write constant to 60000, and to=off to
// clear all five. When both appear the last one wins, and a text with neither leaves the caller's
// 1 to 5.
TEST(BuildCommDcb, TheTimeoutsFormsSetTheTimeoutsOnlyWhenTheTextSaysTo) {
  struct Case {
    const char* text;
    COMMTIMEOUTS expected;
  } cases[] = {
      {"baud=9600 to=on", {0, 0, 0, 0, 60000}},
      {"COM2: TO=OFF", {0, 0, 0, 0, 0}},
      {"baud=9600 to=on to=off", {0, 0, 0, 0, 0}},
      {"baud=9600", {1, 2, 3, 4, 5}},
      {"9600,n,8,1", {1, 2, 3, 4, 5}},
  };
  for (const Builder& builder : kBuilders) {
    if (!builder.setsTimeouts) continue;
    SCOPED_TRACE(builder.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      DCB dcb = PatternDcb();
      COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
      ASSERT_TRUE(builder.build(c.text, &dcb, &timeouts));
      EXPECT_EQ(std::memcmp(&timeouts, &c.expected, sizeof timeouts), 0)
          << timeouts.ReadIntervalTimeout << " " << timeouts.ReadTotalTimeoutMultiplier << " "
          << timeouts.ReadTotalTimeoutConstant << " " << timeouts.WriteTotalTimeoutMultiplier << " "
          << timeouts.WriteTotalTimeoutConstant;
    }
  }
  // Null timeouts are refused even though this text says nothing about them, and a null text is an
  // error rather than an empty mode.
  DCB dcb = PatternDcb();
  EXPECT_FALSE(BuildCommDCBAndTimeoutsA("baud=9600", &dcb, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(BuildCommDCBW(nullptr, &dcb));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace frontdoor_test
