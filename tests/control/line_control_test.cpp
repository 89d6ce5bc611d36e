// The line-control operations other parts of the driver call: character time,
// flow characters, and break with the transmitter kick.
#include "control_fixture.h"

namespace control_test {
namespace {

class LineControl : public ControlTest {};

TEST_F(LineControl, CharacterTimeCountsEveryBitOfACharacter) {
  struct Case {
    ULONG baud;
    UCHAR lcr;
    ULONGLONG time;
  };
  const Case cases[] = {
      {9600, 0x03, 1042 * 10},  // 8N1
      {19200, 0x03, 521 * 10},  // 8N1
      {9600, 0x1E, 1042 * 11},  // 7E2
      {9600, 0x04, 1042 * 8},   // 5 bits, 1.5 stop bits counted as 2
      {9600, 0x43, 1042 * 10},  // the break bit does not lengthen a character
      {115200, 0x0B, 87 * 11},  // 8O1
      {10000000, 0x03, 10},     // one 100-ns unit per bit
      {0, 0x03, 0},             // no rate: no time, and no division by zero
  };
  for (const Case& c : cases) {
    Port()->CurrentBaud = c.baud;
    Port()->LineControl = c.lcr;
    EXPECT_EQ(CharacterTime(Port()), c.time) << c.baud << " baud, LCR 0x" << std::hex << +c.lcr;
  }
}

TEST_F(LineControl, FlowCharacterRequestAlwaysGetsATransmitStep) {
  PUSB_LINK link = Port()->UsbLink;
  link->PendingInterrupts = 0;
  RequestFlowChar(Port(), FALSE);
  EXPECT_EQ(link->PendingInterrupts, UART_SOURCE_TX_EMPTY);
  EXPECT_EQ(Port()->SendXoffPending, 1);
  EXPECT_EQ(Port()->SendXonPending, 0);

  // An XON asked for before the XOFF went out replaces it, with a transmit
  // step of its own: the XOFF may have been held where the XON is not.
  link->PendingInterrupts = 0;
  RequestFlowChar(Port(), TRUE);
  EXPECT_EQ(link->PendingInterrupts, UART_SOURCE_TX_EMPTY);
  EXPECT_EQ(Port()->SendXonPending, 1);
  EXPECT_EQ(Port()->SendXoffPending, 0);

  // A busy transmitter gets the step too; the service serves it once the
  // chunk in hand is done.
  Port()->SendXonPending = 0;
  Port()->TransmitterEmpty = 0;
  link->PendingInterrupts = 0;
  RequestFlowChar(Port(), TRUE);
  EXPECT_EQ(link->PendingInterrupts, UART_SOURCE_TX_EMPTY);
  EXPECT_EQ(Port()->SendXonPending, 1);
}

TEST_F(LineControl, BreakOffRestartsWaitingOutputOnly) {
  PUSB_LINK link = Port()->UsbLink;
  BreakOn(Port());
  ASSERT_EQ(Port()->TxHoldReasons, TX_HOLD_BREAK);

  // An immediate character waited for the break to end.
  Port()->ImmediatePending = 1;
  link->PendingInterrupts = 0;
  BreakOff(Port());
  EXPECT_EQ(Port()->TxHoldReasons, 0u);
  EXPECT_EQ(link->PendingInterrupts, UART_SOURCE_TX_EMPTY);
  Port()->ImmediatePending = 0;

  // Ending a break that is not on does nothing.
  link->PendingInterrupts = 0;
  Port()->WriteRemaining = 5;
  BreakOff(Port());
  EXPECT_EQ(link->PendingInterrupts, 0);

  // Another hold still stops the output.
  BreakOn(Port());
  Port()->TxHoldReasons |= TX_HOLD_CTS;
  BreakOff(Port());
  EXPECT_EQ(Port()->TxHoldReasons, TX_HOLD_CTS);
  EXPECT_EQ(link->PendingInterrupts, 0);
  Port()->WriteRemaining = 0;
}

TEST_F(LineControl, BreakUnderTransmitToggleRaisesRts) {
  Port()->Handflow.FlowReplace = SERIAL_TRANSMIT_TOGGLE;
  ASSERT_EQ(Port()->UsbLink->Mcr & UART_MCR_RTS, 0);
  BreakOn(Port());
  EXPECT_EQ(Port()->UsbLink->Mcr & UART_MCR_RTS, UART_MCR_RTS);
  EXPECT_EQ(Port()->TxHoldReasons, TX_HOLD_BREAK);
  BreakOff(Port());
}

}  // namespace
}  // namespace control_test
