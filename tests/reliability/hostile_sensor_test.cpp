// The driver against a sensor that breaks every rule: malformed descriptor
// sets, notifications of any length, IN data beyond what was asked for, a
// bulk-OUT pipe that never completes, control requests never answered, and the
// device vanishing at every moment of a session. Whatever it does, the driver
// neither crashes nor reads out of bounds, and every operation an application
// or Plug and Play makes returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/platform/nt_serial.h"
#include "hostile_fixture.h"

namespace reliability {
namespace {

using devices::HostileSensor;
namespace malformed = devices::malformed;

constexpr int64_t kMillisecond = 10000;

// An open port is used the way an application would and then closed; every
// call returns, and the removal afterwards succeeds.
void UseAndClose(emu::DeviceFile& file) {
  SERIAL_BAUD_RATE baud{115200};
  file.DeviceControl(IOCTL_SERIAL_SET_BAUD_RATE, emu::BytesOf(baud));
  SERIAL_TIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = 20;
  timeouts.WriteTotalTimeoutConstant = 20;
  file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
  const uint8_t out[] = {'p', 'i', 'n', 'g'};
  file.Write(out);
  uint8_t in[8] = {};
  file.Read(in);
  file.Close();
}

struct DescriptorCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<DescriptorCase> MalformedSets() {
  std::vector<uint8_t> good = malformed::SensorSet();
  std::vector<size_t> interfaces = malformed::OffsetsOf(good, 4);
  std::vector<size_t> endpoints = malformed::OffsetsOf(good, 5);
  auto layout = [](auto change) {
    devices::ConfigurationSpec plan = devices::TwoInterfaceLayout();
    change(plan);
    return devices::BuildConfiguration(plan);
  };
  return {
      {"empty", {}},
      {"header only, four bytes", std::vector<uint8_t>(good.begin(), good.begin() + 4)},
      {"total length 0", malformed::WithTotalLength(good, 0)},
      {"total length 8", malformed::WithTotalLength(good, 8)},
      {"total length far beyond the data", malformed::WithTotalLength(good, 0xFFFF)},
      {"total length beyond the data by one", malformed::WithTotalLength(good, uint16_t(good.size() + 1))},
      {"first interface bLength 0", malformed::WithLengthAt(good, interfaces.at(0), 0)},
      {"first interface bLength 1", malformed::WithLengthAt(good, interfaces.at(0), 1)},
      {"second interface bLength past the end", malformed::WithLengthAt(good, interfaces.at(1), 0xFF)},
      {"last endpoint bLength past the end", malformed::WithLengthAt(good, endpoints.back(), 0x40)},
      {"interface shorter than its form", malformed::WithLengthAt(good, interfaces.at(1), 4)},
      {"configuration bLength 0", malformed::WithLengthAt(good, 0, 0)},
      {"no interfaces announced", malformed::WithInterfaceCount(good, 0)},
      {"more interfaces announced than given", malformed::WithInterfaceCount(good, 5)},
      {"255 interfaces announced", malformed::WithInterfaceCount(good, 255)},
      {"fewer interfaces announced than given", malformed::WithInterfaceCount(good, 1)},
      {"endpoints announced but absent", layout([](auto& s) { s.interfaces[1].numEndpointsOverride = 30; })},
      {"no bulk pipes", layout([](auto& s) { s.interfaces[1].endpoints.clear(); })},
      {"no interrupt pipe", layout([](auto& s) { s.interfaces[0].endpoints.clear(); })},
      {"isochronous and control endpoints",
       layout([](auto& s) {
         s.interfaces[1].endpoints = {{0x82, 1, 64, 1}, {0x02, 0, 64, 0}};
       })},
      {"two bulk IN pipes and no bulk OUT",
       layout([](auto& s) {
         s.interfaces[1].endpoints = {{0x82, 2, 64, 0}, {0x83, 2, 64, 0}};
       })},
      {"zero packet sizes",
       layout([](auto& s) {
         for (auto& i : s.interfaces)
           for (auto& e : i.endpoints) e.maxPacketSize = 0;
       })},
      {"padded to 1000 bytes", layout([](auto& s) { s.padTo = 1000; })},
  };
}

TEST_F(HostileTest, MalformedConfigurationsNeverCrashTheStartAndTheRemovalAlwaysReturns) {
  for (const auto& c : MalformedSets()) {
    SCOPED_TRACE(c.name);
    auto sensor = NewSensor();
    sensor->SetConfigurationBytes(c.bytes);
    Plugged& plugged = Plug(sensor);
    ASSERT_TRUE(NT_SUCCESS(plugged.arrival.addDevice));
    if (NT_SUCCESS(plugged.arrival.start)) {
      emu::OpenResult open = Open(plugged);
      if (NT_SUCCESS(open.status)) UseAndClose(open.file);
    }
    EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
    EXPECT_TRUE(emu::TakeVerifierReports().empty());
  }
}

// An interrupt-OUT endpoint after the interrupt-IN one must not be taken for
// the notification read: that "read" would go out as a write, the device would
// take it at once and the chain would repost it for ever without time moving,
// so the start would never return.
TEST_F(HostileTest, AnInterruptOutPipeIsNotTakenForTheNotificationRead) {
  devices::ConfigurationSpec plan = devices::TwoInterfaceLayout();
  plan.interfaces[1].endpoints = {{0x82, 3, 64, 1}, {0x02, 3, 64, 1}};
  auto sensor = NewSensor();
  sensor->SetLayout(plan);
  Plugged& plugged = Plug(sensor);
  emu::WaitForIdle();  // returns: no endless notification chain
  EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
  EXPECT_TRUE(emu::TakeVerifierReports().empty());
}

TEST_F(HostileTest, NotificationsOfAnyLengthLeaveTheModemStatusReadable) {
  auto sensor = NewSensor();
  sensor->SetLoopback(false);
  Plugged& plugged = Plug(sensor);
  ASSERT_EQ(plugged.arrival.start, STATUS_SUCCESS);
  emu::OpenResult open = Open(plugged);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  for (size_t length : {0u, 1u, 2u, 7u, 8u, 9u, 10u, 11u, 16u, 64u, 300u}) {
    std::vector<uint8_t> notification(length, 0xFF);
    if (length >= 2) notification[1] = 0x20;
    sensor->SendRawNotification(notification);
    emu::WaitForIdle();
    ULONG modem = 0;
    emu::IoResult result =
        open.file.DeviceControl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, emu::WritableBytesOf(modem));
    EXPECT_EQ(result.status, STATUS_SUCCESS) << length;
  }
  // The chain still runs: a proper notification after all of them arrives.
  sensor->SendSerialState(devices::kStateDsr | devices::kStateDcd);
  emu::WaitForIdle();
  ULONG modem = 0;
  open.file.DeviceControl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, emu::WritableBytesOf(modem));
  EXPECT_EQ(modem & (SERIAL_DSR_STATE | SERIAL_DCD_STATE), SERIAL_DSR_STATE | SERIAL_DCD_STATE);
  open.file.Close();
  EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
}

// A notification shorter than ten bytes carries no serial-state bitmap: bytes
// 8 and 9 of the buffer still hold the previous one's, whose one-shot errors
// (overrun, parity, framing, break) must not be reported a second time.
TEST_F(HostileTest, AShortNotificationDoesNotRepeatTheLastOneOffErrors) {
  auto sensor = NewSensor();
  sensor->SetLoopback(false);
  Plugged& plugged = Plug(sensor);
  ASSERT_EQ(plugged.arrival.start, STATUS_SUCCESS);
  emu::OpenResult open = Open(plugged);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  sensor->SendSerialState(devices::kStateOverrun | devices::kStateDsr);
  emu::WaitForIdle();
  SERIAL_STATUS status{};
  open.file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, emu::WritableBytesOf(status));
  ASSERT_NE(status.Errors & SERIAL_ERROR_OVERRUN, 0u);  // reading the status clears it

  // Two bytes carry no serial state at all.
  sensor->SendRawNotification({0xA1, 0x20});
  emu::WaitForIdle();
  status = {};
  open.file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, emu::WritableBytesOf(status));
  EXPECT_EQ(status.Errors, 0u);
  open.file.Close();
  EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
}

// IN data past the room the read offered is a babble: none of it, and none
// of the filler after it, reaches the application.
TEST_F(HostileTest, InDataBeyondTheRoomAskedForNeverReachesTheApplication) {
  auto sensor = NewSensor();
  sensor->SetLoopback(false);
  sensor->SetInOverrun(5000);
  Plugged& plugged = Plug(sensor);
  ASSERT_EQ(plugged.arrival.start, STATUS_SUCCESS);
  emu::OpenResult open = Open(plugged);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  const std::vector<uint8_t> sent = {'a', 'b', 'c'};
  sensor->InjectReceived(sent);
  emu::WaitForIdle();
  auto bulk = plugged.bus->Wire().Events(emu::usb::WireKind::Bulk);
  ASSERT_FALSE(bulk.empty());
  EXPECT_TRUE(bulk.back().babble);

  SERIAL_STATUS status{};
  open.file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, emu::WritableBytesOf(status));
  EXPECT_EQ(status.AmountInInQueue, 0u);
  SERIAL_TIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXULONG;  // what is buffered, at once
  open.file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, emu::BytesOf(timeouts));
  std::vector<uint8_t> in(16);
  emu::IoResult read = open.file.Read(in);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.information, 0u);
  open.file.Close();
  EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
}

// How a session ends while a write sits in a bulk-OUT pipe that never
// completes.
enum class Ending { Close, PurgeThenClose, SurpriseRemoval };

TEST_F(HostileTest, AWriteTheDeviceNeverTakesEndsWithTheSession) {
  for (Ending ending : {Ending::Close, Ending::PurgeThenClose, Ending::SurpriseRemoval}) {
    SCOPED_TRACE(int(ending));
    auto sensor = NewSensor();
    sensor->SetEndpointBehaviour(devices::kBulkOutEndpoint, emu::usb::Answer::Nak);
    Plugged& plugged = Plug(sensor);
    ASSERT_EQ(plugged.arrival.start, STATUS_SUCCESS);
    emu::OpenResult open = Open(plugged);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    // More than the transmit ring holds, so the write cannot complete by
    // being handed over.
    const std::vector<uint8_t> data(4 * TX_RING_SIZE, 0x42);
    emu::PendingIo write = open.file.WriteAsync(data);
    emu::AdvanceClock(1000 * kMillisecond);
    EXPECT_FALSE(write.Done());

    switch (ending) {
      case Ending::Close:
        open.file.Close();
        break;
      case Ending::PurgeThenClose: {
        ULONG purge = SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
        EXPECT_EQ(open.file.DeviceControl(IOCTL_SERIAL_PURGE, emu::BytesOf(purge)).status,
                  STATUS_SUCCESS);
        EXPECT_TRUE(write.Done());
        open.file.Close();
        break;
      }
      case Ending::SurpriseRemoval:
        Rig().Unplug(plugged);
        open.file.Close();
        break;
    }
    auto result = write.WaitFor(10000 * kMillisecond);
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->status, STATUS_SUCCESS);
    EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
  }
}

TEST_F(HostileTest, EveryControlRequestLeftUnansweredInTurnStillLetsEverythingReturn) {
  // A well-behaved session first, to learn how many control requests it makes.
  uint64_t total = 0;
  {
    auto sensor = NewSensor();
    Plugged& plugged = Plug(sensor);
    ASSERT_EQ(plugged.arrival.start, STATUS_SUCCESS);
    emu::OpenResult open = Open(plugged);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    UseAndClose(open.file);
    total = sensor->ControlRequestsSeen();
    EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
  }
  ASSERT_GT(total, 2u);

  for (uint64_t silent = 1; silent <= total; ++silent) {
    SCOPED_TRACE("silent from control request " + std::to_string(silent));
    auto sensor = NewSensor();
    sensor->SilenceControlFrom(silent);
    Plugged& plugged = Plug(sensor);
    if (NT_SUCCESS(plugged.arrival.start)) {
      emu::OpenResult open = Open(plugged);
      if (NT_SUCCESS(open.status)) UseAndClose(open.file);
    }
    EXPECT_EQ(Rig().Remove(plugged), STATUS_SUCCESS);
    EXPECT_TRUE(emu::TakeVerifierReports().empty());
  }
}

TEST_F(HostileTest, TheDeviceVanishingAtAnyMomentOfASessionLeavesNothingStuck) {
  // Every answer a little late, so each phase of the session (configuration,
  // open, settings, data, close) spans some virtual time to vanish in.
  constexpr int64_t kStep = 3 * kMillisecond;
  for (int64_t at = 0; at <= 40 * kStep; at += kStep) {
    SCOPED_TRACE("vanishing after " + std::to_string(at / kMillisecond) + " ms");
    auto sensor = NewSensor();
    sensor->DelayControl(2 * kMillisecond);
    auto& plugged = *Rig().Plug(sensor, [] {
      PlugOptions options;
      options.install = true;
      options.start = false;
      return options;
    }());
    ASSERT_TRUE(NT_SUCCESS(plugged.arrival.addDevice));
    DisconnectAfter(plugged, at);
    plugged.arrival.start = emu::StartDevice(plugged.Pdo());
    emu::WaitForIdle();
    if (NT_SUCCESS(plugged.arrival.start)) {
      emu::OpenResult open = Open(plugged);
      if (NT_SUCCESS(open.status)) UseAndClose(open.file);
    }
    emu::AdvanceClock(at + kStep);
    Rig().Unplug(plugged);
    EXPECT_TRUE(emu::TakeVerifierReports().empty());
  }
}

}  // namespace
}  // namespace reliability
