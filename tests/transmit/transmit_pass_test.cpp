// The interrupt service's transmit pass, run step by step by the test in
// place of the interrupt emulation thread: how output is cut into chunks,
// what a full ring and the CTS image do to it, and which output flow control
// lets through.
#include "driver/core/requests.h"
#include "support/port_fixture.h"
#include "transmit_port_fixture.h"

namespace transmit_test {
namespace {

using emu_test::PortRequest;

class TransmitPassTest : public TransmitPortTest {
 protected:
  // Runs the service once on a system thread of its own, for passes that
  // wait for room.
  static VOID NTAPI ServiceOnce(PVOID context) {
    ServiceInterrupt(nullptr, static_cast<PPORT_RECORD>(context));
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  void StartServiceThread() {
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, ServiceOnce, Port()),
              STATUS_SUCCESS);
    ZwClose(handle);
  }

  void SetHolds(ULONG tx) {
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    Port()->TxHoldReasons = tx;
    KeReleaseSpinLock(&Port()->PortLock, irql);
  }
};

TEST_F(TransmitPassTest, ThousandByteWriteIsHandedOverInChunksOf256AndCompletesWithItsLength) {
  OpenByHand(false);
  auto write = PortRequest::Write(Device(), 1000);
  EXPECT_EQ(write->Send(), STATUS_PENDING);
  EXPECT_EQ(RingCount(), 0u);

  std::vector<ULONG> ringAfterPass;
  for (int pass = 0; pass < 4; ++pass) {
    TransmitPass(Port());
    ringAfterPass.push_back(RingCount());
  }
  EXPECT_EQ(ringAfterPass, (std::vector<ULONG>{256, 512, 768, 1000}));
  Settle();
  ASSERT_TRUE(write->completed());
  EXPECT_EQ(write->status(), STATUS_SUCCESS);
  EXPECT_EQ(write->information(), 1000u);

  // The service keeps passing chunks while the transmitter is found empty:
  // one run of it hands a whole write over.
  auto second = PortRequest::Write(Device(), 1000);
  EXPECT_EQ(second->Send(), STATUS_PENDING);
  Service();
  EXPECT_EQ(RingCount(), 2000u);
  ASSERT_TRUE(second->completed());
  EXPECT_EQ(second->information(), 1000u);
  EXPECT_EQ(Port()->QueuedOutputChars, 0u);
  EXPECT_EQ(Port()->PerfStats.TransmittedCount, 2000u);
}

TEST_F(TransmitPassTest, ChunkWaitsForRoomUntilTheTransmitThreadTakesAChunk) {
  OpenByHand(false);
  FillRing(4000);
  auto write = PortRequest::Write(Device(), 256);
  EXPECT_EQ(write->Send(), STATUS_PENDING);
  StartServiceThread();
  Settle();
  // 96 bytes free is not enough for 256: the service waits for room.
  EXPECT_EQ(RingCount(), 4000u);
  EXPECT_TRUE(Link()->WriterWaiting);
  EXPECT_FALSE(write->completed());

  StartTransmitThread();
  Settle();
  ASSERT_TRUE(write->completed());
  EXPECT_EQ(write->status(), STATUS_SUCCESS);
  EXPECT_FALSE(Link()->WriterWaiting);
}

TEST_F(TransmitPassTest, CtsImageDropsAboveEightyPercentAndHoldsOutputOnlyUnderCtsHandshake) {
  struct Case {
    ULONG controlHandShake;
    bool heldByCts;
  } const cases[] = {{SERIAL_DTR_CONTROL, false},
                     {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controlHandShake);
    TearDown();
    SetUp();
    OpenByHand(false);
    SERIAL_HANDFLOW handflow = Port()->Handflow;
    handflow.ControlHandShake = c.controlHandShake;
    SetHandflow(Port(), &handflow);

    // 3020 + 256 = 3276 bytes is not above 80 % of 4096: CTS stays up.
    FillRing(3020);
    std::vector<UCHAR> block(256, 0x33);
    UartWriteThr(Port(), block.data(), ULONG(block.size()));
    EXPECT_NE(Msr() & 0x10, 0);
    FillRing(80);

    auto write = PortRequest::Write(Device(), 300);
    EXPECT_EQ(write->Send(), STATUS_PENDING);
    Service();
    // The first chunk brings the ring to 3612: CTS drops with its delta bit.
    EXPECT_EQ(Msr() & 0x10, 0);
    if (c.heldByCts) {
      EXPECT_EQ(RingCount(), 3612u) << "the chunk after the drop waits for CTS";
      EXPECT_NE(Port()->TxHoldReasons & TX_HOLD_CTS, 0u);
      EXPECT_FALSE(Link()->WriterWaiting);
      EXPECT_FALSE(write->completed());
      write->Cancel();
      Settle();
      EXPECT_EQ(write->status(), STATUS_CANCELLED);
    } else {
      EXPECT_EQ(RingCount(), 3656u);
      EXPECT_TRUE(write->completed());
    }
  }
}

TEST_F(TransmitPassTest, WhatGoesOutWhileThisSideIsHeldByXoff) {
  struct Case {
    const char* name;
    bool xon, xoff, immediate, write;
    bool sent;
  } const cases[] = {
      {"XON", true, false, false, false, true},
      {"immediate character", false, false, true, false, true},
      {"XOFF", false, true, false, false, false},
      {"write data", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    OpenByHand(false);
    SetHolds(TX_HOLD_XOFF);

    std::unique_ptr<PortRequest> request;
    if (c.write) {
      request = PortRequest::Write(Device(), 10);
      request->Send();
    }
    if (c.immediate) {
      request = PortRequest::Control(Device(), IOCTL_SERIAL_IMMEDIATE_CHAR, 1);
      *static_cast<PUCHAR>(request->irp()->AssociatedIrp.SystemBuffer) = 'I';
      request->Send();
    }
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    if (c.xon) RequestFlowChar(Port(), TRUE);
    if (c.xoff) RequestFlowChar(Port(), FALSE);
    KeReleaseSpinLock(&Port()->PortLock, irql);
    Service();

    EXPECT_EQ(RingCount(), c.sent ? 1u : 0u);
    if (c.xon) {
      EXPECT_EQ(Port()->TxHoldReasons & TX_HOLD_XOFF, 0u) << "XON ends the hold";
    }
    if (c.immediate) {
      ASSERT_TRUE(request->completed());
      EXPECT_EQ(request->status(), STATUS_SUCCESS);
      EXPECT_EQ(Port()->TxHoldReasons, TX_HOLD_XOFF);
    }
    if (c.write) {
      EXPECT_FALSE(request->completed());
      // The write goes once the hold ends.
      PretendXon(Port());
      Service();
      EXPECT_EQ(RingCount(), 10u);
      EXPECT_TRUE(request->completed());
    }
  }
}

TEST_F(TransmitPassTest, SendingXoffHoldsOwnOutputUnlessXoffContinue) {
  for (bool xoffContinue : {false, true}) {
    SCOPED_TRACE(xoffContinue);
    TearDown();
    SetUp();
    OpenByHand(false);
    if (xoffContinue) Port()->Handflow.FlowReplace |= SERIAL_XOFF_CONTINUE;
    KIRQL irql;
    KeAcquireSpinLock(&Port()->PortLock, &irql);
    RequestFlowChar(Port(), FALSE);
    KeReleaseSpinLock(&Port()->PortLock, irql);
    Service();
    EXPECT_EQ(RingCount(), 1u);
    EXPECT_EQ((Port()->TxHoldReasons & TX_HOLD_XOFF) != 0, !xoffContinue);

    auto write = PortRequest::Write(Device(), 5);
    write->Send();
    Service();
    EXPECT_EQ(write->completed(), xoffContinue);
    if (!xoffContinue) {
      KeAcquireSpinLock(&Port()->PortLock, &irql);
      RequestFlowChar(Port(), TRUE);
      KeReleaseSpinLock(&Port()->PortLock, irql);
      Service();
      EXPECT_TRUE(write->completed()) << "the XON this side sends ends its own hold";
    }
  }
}

// The service hands a write's last chunk over, and in the same run the first
// received character crosses the XOFF threshold: the XOFF still goes out.
TEST_F(TransmitPassTest, AnXoffRequestedJustAfterAChunkStillGoesOut) {
  OpenByHand(false);
  Port()->Handflow.FlowReplace |= SERIAL_AUTO_RECEIVE;
  Port()->Handflow.XoffLimit = LONG(Port()->RxBufferSize) - 1;  // the first character
  auto write = PortRequest::Write(Device(), 256);
  EXPECT_EQ(write->Send(), STATUS_PENDING);
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  Link()->PendingInterrupts &= ~UART_SOURCE_TX_EMPTY;  // the service takes the source
  KeReleaseSpinLock(&Port()->PortLock, irql);
  TransmitPass(Port());  // the transmitter is busy with the chunk
  ASSERT_EQ(RingCount(), 256u);

  KeAcquireSpinLock(&Port()->PortLock, &irql);
  const UCHAR received = 'r';
  RingPut(&Link()->RxRing, &received, 1);
  Link()->PendingInterrupts |= UART_SOURCE_RECEIVED_DATA;
  KeReleaseSpinLock(&Port()->PortLock, irql);
  Service();
  EXPECT_NE(Port()->RxHoldReasons & RX_HOLD_XOFF, 0u);
  EXPECT_EQ(Port()->SendXoffPending, 0) << "the XOFF was never sent";
  EXPECT_EQ(RingCount(), 257u);
}

// An abort purge shuts the current write while an XON waits: the XON is not
// part of the write, it goes out, and only then is the XOFF taken back.
TEST_F(TransmitPassTest, AnXonWaitingDuringAnAbortPurgeIsSentNotDropped) {
  OpenByHand(false);
  SetHolds(TX_HOLD_XOFF);  // the write is held, an XON is not
  auto write = PortRequest::Write(Device(), 10);
  write->Send();
  KIRQL irql;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  Port()->RxHoldReasons |= RX_HOLD_XOFF;
  RequestFlowChar(Port(), TRUE);
  KeReleaseSpinLock(&Port()->PortLock, irql);
  CancelQueueAndCurrent(Device(), &Port()->WriteQueue, &Port()->CurrentWrite, TRUE);
  Service();
  ASSERT_TRUE(write->completed());
  EXPECT_EQ(write->status(), STATUS_CANCELLED);
  EXPECT_EQ(RingCount(), 1u) << "the XON went nowhere";
  UCHAR sent = 0;
  KeAcquireSpinLock(&Port()->PortLock, &irql);
  RingGet(&Link()->TxRing, &sent, 1);
  KeReleaseSpinLock(&Port()->PortLock, irql);
  EXPECT_EQ(sent, Port()->SpecialChars.XonChar);
  EXPECT_EQ(Port()->RxHoldReasons & RX_HOLD_XOFF, 0u);
}

}  // namespace
}  // namespace transmit_test
