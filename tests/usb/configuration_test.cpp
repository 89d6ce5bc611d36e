// Reading and selecting the sensor's configuration, and the pipes the driver
// records from it.
#include <gtest/gtest.h>

#include <vector>

#include "emu/kernel/fault_injection.h"
#include "usb_port_fixture.h"

namespace usb_test {
namespace {

using devices::BuildConfiguration;
using devices::ConfigurationSpec;
using devices::EndpointSpec;
using devices::InterfaceSpec;

// Blocks under this tag are counted next to those under kComx, and must be back to zero after a
// configuration that failed.
constexpr uint32_t kUsbd = emu::PoolTag("USBD");

// Gives the sensor a descriptor set and runs the driver's ConfigureDevice on it, then judges the
// result by the requests on the wire and the pipes in the link. One test may configure several
// times, so counts are preceded by a Wire().Clear() where earlier requests would add to them.
class Configuration : public UsbPortTest {
 protected:
  NTSTATUS ConfigureWith(std::vector<uint8_t> bytes) {
    Sensor().SetConfigurationBytes(std::move(bytes));
    return ConfigureDevice(Device());
  }
  NTSTATUS ConfigureWith(const ConfigurationSpec& plan) { return ConfigureWith(BuildConfiguration(plan)); }

  // wLength of every configuration descriptor read, in order.
  std::vector<uint16_t> DescriptorReads() {
    std::vector<uint16_t> out;
    for (auto& e : Wire().Requests(0x06)) out.push_back(e.setup.wLength);
    return out;
  }
  // Request 0x09 is SET_CONFIGURATION, so zero means the device was never asked to change its
  // configuration.
  size_t Selections() { return Wire().Requests(0x09).size(); }
};

// The first read always asks for 521 bytes. A set of 30 fits and is not read again; one of 600
// does not, so a second read asks for exactly the total length its header announced.
TEST_F(Configuration, ShortSetIsReadOnceAndLongSetAgainAtItsFullLength) {
  ConfigurationSpec small = devices::SingleInterfaceLayout(0);
  small.interfaces[0].endpoints.resize(1);  // the interrupt endpoint alone
  small.padTo = 30;
  ConfigurationSpec large = devices::TwoInterfaceLayout(0);
  large.padTo = 600;
  struct Case {
    const char* name;
    ConfigurationSpec plan;
    std::vector<uint16_t> reads;
  } cases[] = {{"30 bytes", small, {521}}, {"600 bytes", large, {521, 600}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire().Clear();
    ASSERT_EQ(ConfigureWith(c.plan), STATUS_SUCCESS);
    EXPECT_EQ(DescriptorReads(), c.reads);
    EXPECT_EQ(Selections(), 1u);
    EXPECT_NE(Link()->InterruptPipe.PipeHandle, nullptr);
  }
  EXPECT_EQ(emu::PoolBlocksInUse(kComx), 3u);  // only the link and its rings remain
}

// Claims, in each answer to a configuration read, one byte more than was
// asked for, for its first `rounds` answers.
class GrowingSensor : public devices::OrvSensor {
 public:
  // `rounds` is the number of answers to falsify; after that the sensor answers truthfully.
  explicit GrowingSensor(int rounds) : rounds_(rounds) {}
  emu::usb::ControlReply Control(const emu::usb::SetupPacket& setup,
                                 std::span<const uint8_t> hostData) override {
    emu::usb::ControlReply reply = devices::OrvSensor::Control(setup, hostData);
    // Matches a standard device-to-host GET_DESCRIPTOR for type 2, the configuration, whose type
    // is in the high byte of wValue. At least four bytes must be present, since the total length
    // is at offsets 2 and 3.
    bool configurationRead = setup.bmRequestType == 0x80 && setup.bRequest == 0x06 &&
                             (setup.wValue >> 8) == 0x02 && reply.data.size() >= 4;
    if (configurationRead && rounds_ > 0) {
      --rounds_;
      // Always one more than the host offered: a read of 521 is told 522, written low byte first
      // as 0x0A, 0x02, and a read of 522 would be told 523.
      uint16_t claimed = uint16_t(setup.wLength + 1);
      reply.data[2] = uint8_t(claimed & 0xFF);
      reply.data[3] = uint8_t(claimed >> 8);
    }
    return reply;
  }

 private:
  int rounds_;
};

class UnsettledConfiguration : public Configuration {
 protected:
  std::shared_ptr<devices::OrvSensor> MakeSensor() const override {
    // Ten rounds are more than the two reads the driver makes, so the set does not settle while it
    // is looking.
    return std::make_shared<GrowingSensor>(10);
  }
};

// A set that keeps growing would hold the start as long as the device likes:
// after the second read it is refused, before anything is selected.
TEST_F(UnsettledConfiguration, AGrowingSetFailsTheStartAfterTheSecondRead) {
  EXPECT_EQ(ConfigureDevice(Device()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(DescriptorReads(), (std::vector<uint16_t>{521, 522}));
  EXPECT_EQ(Selections(), 0u);
  EXPECT_EQ(Link()->InterruptPipe.PipeHandle, nullptr);
  EXPECT_EQ(emu::PoolBlocksInUse(kComx), 3u);
}

// Here the interrupt endpoint and the bulk endpoints belong to different interfaces, so the driver
// has to gather its three pipes across both.
TEST_F(Configuration, TwoInterfaceDeviceGivesEachPipeItsRecord) {
  ASSERT_EQ(ConfigureWith(devices::TwoInterfaceLayout(0)), STATUS_SUCCESS);
  PUSB_LINK link = Link();
  EXPECT_EQ(link->InterfaceNumber, 0);
  EXPECT_EQ(link->InterruptPipe.EndpointAddress, devices::kNotifyEndpoint);
  EXPECT_EQ(link->InterruptPipe.PipeType, UsbdPipeTypeInterrupt);
  EXPECT_EQ(link->InterruptPipe.MaximumPacketSize, 16);
  EXPECT_EQ(link->InterruptPipe.Interval, 1);
  EXPECT_EQ(link->BulkInPipe.EndpointAddress, devices::kBulkInEndpoint);
  EXPECT_EQ(link->BulkOutPipe.EndpointAddress, devices::kBulkOutEndpoint);
  EXPECT_EQ(link->BulkInPipe.PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(link->BulkInPipe.MaximumTransferSize, 4096u);
  EXPECT_EQ(link->BulkOutPipe.MaximumTransferSize, 4096u);
  EXPECT_EQ(link->BulkInPipe.MaximumPacketSize, 64);
  EXPECT_NE(link->BulkInPipe.PipeHandle, link->BulkOutPipe.PipeHandle);
  EXPECT_EQ(Sensor().SelectedConfiguration(), 1);
}

// Before the selection a pipe's record holds no type yet: the bulk rule must
// go by the endpoint descriptors, or it never applies.
TEST_F(Configuration, BulkPipesAreAskedForTheirTransferSizeBeforeTheSelection) {
  std::vector<uint8_t> bytes = BuildConfiguration(devices::TwoInterfaceLayout(0));
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
  // The third entry stays zero and ends the list.
  USBD_INTERFACE_LIST_ENTRY list[3] = {};
  for (LONG i = 0; i < 2; ++i) {
    list[i].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, i, -1, -1, -1, -1);
    ASSERT_NE(list[i].InterfaceDescriptor, nullptr);
  }
  PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
  ASSERT_NE(urb, nullptr);
  for (int i = 0; i < 2; ++i) {
    for (ULONG p = 0; p < list[i].Interface->NumberOfPipes; ++p) {
      // Cleared first, so that a nonzero size afterwards can only come from SetBulkTransferSizes.
      list[i].Interface->Pipes[p].MaximumTransferSize = 0;
    }
  }
  SetBulkTransferSizes(configuration, list);
  // Interface 0 has the interrupt endpoint, interface 1 the two bulk ones.
  ASSERT_EQ(list[0].Interface->NumberOfPipes, 1u);
  // Still 0: the interrupt pipe is left alone, and only the two bulk pipes get the new size.
  EXPECT_EQ(list[0].Interface->Pipes[0].MaximumTransferSize, 0u);
  ASSERT_EQ(list[1].Interface->NumberOfPipes, 2u);
  EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize, BULK_MAXIMUM_TRANSFER_SIZE);
  EXPECT_EQ(list[1].Interface->Pipes[1].MaximumTransferSize, BULK_MAXIMUM_TRANSFER_SIZE);
  // Freed last, because the list's Interface pointers lead into this block.
  ExFreePool(urb);
}

TEST_F(Configuration, ClassRequestsGoToTheInterfaceOfTheInterruptPipe) {
  // Data interface first, communications interface second.
  ConfigurationSpec plan = devices::TwoInterfaceLayout(0);
  // Swapped and then renumbered, so that number still matches position. The interrupt endpoint is
  // now in interface 1, and a driver that simply took the first interface would record 0.
  std::swap(plan.interfaces[0], plan.interfaces[1]);
  plan.interfaces[0].number = 0;
  plan.interfaces[1].number = 1;
  ASSERT_EQ(ConfigureWith(plan), STATUS_SUCCESS);
  EXPECT_EQ(Link()->InterfaceNumber, 1);

  // A single interface may carry any number.
  Wire().Clear();
  ASSERT_EQ(ConfigureWith(devices::SingleInterfaceLayout(5)), STATUS_SUCCESS);
  EXPECT_EQ(Link()->InterfaceNumber, 5);
  EXPECT_NE(Link()->BulkOutPipe.PipeHandle, nullptr);
  // Writing the line control register makes the driver send SET_LINE_CODING, whose wIndex must
  // carry the recorded interface number, 5.
  EXPECT_EQ(UartWriteLcr(Port(), 0x1B), STATUS_SUCCESS);
  auto sent = Wire().Requests(devices::kSetLineCoding);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.wIndex, 5);
}

// Adds a second bulk IN endpoint, 0x84, and a second interrupt IN endpoint, 0x83, behind the usual
// three. The later one replaces the earlier in the link, while the bulk OUT pipe, which has no
// rival, stays.
TEST_F(Configuration, LastPipeOfAKindWins) {
  ConfigurationSpec plan = devices::SingleInterfaceLayout(0);
  plan.interfaces[0].endpoints.push_back({0x84, 0x02, 64, 0});
  plan.interfaces[0].endpoints.push_back({0x83, 0x03, 8, 4});
  ASSERT_EQ(ConfigureWith(plan), STATUS_SUCCESS);
  EXPECT_EQ(Link()->BulkInPipe.EndpointAddress, 0x84);
  EXPECT_EQ(Link()->InterruptPipe.EndpointAddress, 0x83);
  EXPECT_EQ(Link()->BulkOutPipe.EndpointAddress, devices::kBulkOutEndpoint);
}

TEST_F(Configuration, RemoteWakeComesFromTheAttributes) {
  // Bit 0x20 of the attributes announces remote wakeup. It is set in 0xA0 and 0xE0 and clear in
  // 0x80; the other bits must not matter.
  for (auto [attributes, wake] : {std::pair{0xA0, 1}, std::pair{0x80, 0}, std::pair{0xE0, 1}}) {
    SCOPED_TRACE(attributes);
    ConfigurationSpec plan = devices::TwoInterfaceLayout(0);
    plan.bmAttributes = uint8_t(attributes);
    ASSERT_EQ(ConfigureWith(plan), STATUS_SUCCESS);
    EXPECT_EQ(Port()->RemoteWakeSupported, wake);
  }
}

TEST_F(Configuration, NoInterruptPipeMeansNoClassRequests) {
  ConfigurationSpec plan = devices::SingleInterfaceLayout(0);
  // The first endpoint of this layout is the interrupt one.
  plan.interfaces[0].endpoints.erase(plan.interfaces[0].endpoints.begin());
  ASSERT_EQ(ConfigureWith(plan), STATUS_SUCCESS);
  EXPECT_EQ(Link()->InterruptPipe.PipeHandle, nullptr);
  EXPECT_NE(Link()->BulkInPipe.PipeHandle, nullptr);
  Wire().Clear();
  // The register writes still report success, but without an interrupt pipe there is no interface
  // to address and nothing goes out.
  EXPECT_EQ(UartWriteLcr(Port(), 0x1B), STATUS_SUCCESS);
  UartWriteMcr(Port(), 0x03);
  EXPECT_TRUE(Wire().Events().empty());
}

TEST_F(Configuration, ZeroInterfacesSendsOnlyTheDescriptorRequest) {
  ConfigurationSpec plan;  // no interfaces at all
  EXPECT_EQ(ConfigureWith(plan), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(DescriptorReads().size(), 1u);
  // Counts events of every kind, so the one descriptor read is all the device saw.
  EXPECT_EQ(Wire().Events().size(), 1u);
  EXPECT_EQ(Link()->InterruptPipe.PipeHandle, nullptr);
}

// The first loop makes the descriptor read fail, once by a stall and once by an answer two seconds
// late, and nothing may be selected. The last part lets the read succeed and stalls the selection
// instead.
TEST_F(Configuration, RefusedOrLateDescriptorFailsTheConfiguration) {
  for (devices::Behaviour b : {devices::Behaviour{.answer = emu::usb::Answer::Stall},
                               devices::Behaviour{.delay = 20000000}}) {
    Sensor().SetRequestBehaviour(0x06, b);
    EXPECT_EQ(ConfigureDevice(Device()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Selections(), 0u);
  }
  Sensor().SetRequestBehaviour(0x09, {.answer = emu::usb::Answer::Stall});
  // Back to normal answers. Otherwise the read would fail first and the selection would never be
  // tried.
  Sensor().SetRequestBehaviour(0x06, {});
  EXPECT_EQ(ConfigureDevice(Device()), STATUS_UNSUCCESSFUL);  // the selection's own status
  EXPECT_EQ(Link()->BulkInPipe.PipeHandle, nullptr);
}

// Fails the first allocation, then the second and so on, each time on a fresh ConfigureDevice. The
// loop ends with the first run in which no fault was injected, which shows that every allocation
// of that kind has had its turn.
TEST_F(Configuration, EveryAllocationFailureLeavesNothingAllocated) {
  for (emu::FaultSite site : {emu::FaultSite::Pool, emu::FaultSite::Irp}) {
    // The round for the previous site ended in success and recorded a pipe. Without this the null
    // check after a failure would see that old handle.
    Link()->InterruptPipe = {};
    for (uint64_t failing = 1;; ++failing) {
      SCOPED_TRACE(failing);
      emu::SetFaultRule({.site = site, .nth = failing});
      NTSTATUS status = ConfigureDevice(Device());
      // Asked before ClearFaults, while the rule and its count still stand.
      bool injected = emu::FaultsInjected(site) > 0;
      emu::ClearFaults();
      if (!injected) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        break;
      }
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(emu::PoolBlocksInUse(kComx), 3u);
      EXPECT_EQ(emu::PoolBlocksInUse(kUsbd), 0u);
      EXPECT_EQ(Link()->InterruptPipe.PipeHandle, nullptr);
      // Bounds the search, so that a configuration that allocates without end fails the test and
      // does not hang it.
      ASSERT_LT(failing, 20u);
    }
  }
}

std::vector<uint8_t> WithTotal(std::vector<uint8_t> bytes, size_t total) {
  // Overwrites wTotalLength, low byte first: 4000 is 0x0FA0 and becomes 0xA0, 0x0F. The set must
  // have at least four bytes.
  bytes[2] = uint8_t(total & 0xFF);
  bytes[3] = uint8_t(total >> 8);
  return bytes;
}

TEST_F(Configuration, AnswerTooShortForAConfigurationIsRefusedWithoutSelecting) {
  // Nothing at all, and five bytes of a nine-byte header that claims a total of 39. Neither is
  // worth a second read.
  for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{9, 2, 39, 0, 1}}) {
    SCOPED_TRACE(bytes.size());
    Wire().Clear();
    EXPECT_EQ(ConfigureWith(bytes), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DescriptorReads().size(), 1u);
    EXPECT_EQ(Selections(), 0u);
  }
}

TEST_F(Configuration, MalformedDescriptorsNeverCrashOrHang) {
  auto good = BuildConfiguration(devices::SingleInterfaceLayout(0));
  ConfigurationSpec lying = devices::SingleInterfaceLayout(0);
  // The interface has three endpoints but claims nine.
  lying.interfaces[0].numEndpointsOverride = 9;
  ConfigurationSpec missing = devices::TwoInterfaceLayout(0);
  missing.numInterfacesOverride = 3;
  std::vector<uint8_t> shortEndpoint = good;
  shortEndpoint[18] = 3;  // first endpoint descriptor claims 3 bytes
  std::vector<uint8_t> zeroLength = good;
  zeroLength[9] = 0;  // the interface descriptor
  std::vector<uint8_t> overlong = good;
  overlong[9] = 200;  // runs past wTotalLength
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"nothing at all", {}},
      {"four bytes", {9, 2, 39, 0}},
      {"header only, one interface claimed", {9, 2, 9, 0, 1, 1, 0, 0x80, 50}},
      {"zero-length descriptor", zeroLength},
      {"descriptor past total length", overlong},
      {"total length 0", WithTotal(good, 0)},
      {"total length beyond what is sent", WithTotal(good, 4000)},
      {"total length shorter than the header", WithTotal(good, 3)},
      {"more endpoints claimed than present", BuildConfiguration(lying)},
      {"more interfaces claimed than present", BuildConfiguration(missing)},
      {"short endpoint descriptor", shortEndpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NTSTATUS status = ConfigureWith(c.bytes);
    // No particular status is demanded, since the driver may accept or refuse a given set. What
    // counts is that it finishes and leaves no block behind.
    EXPECT_NE(status, STATUS_PENDING);
    EXPECT_EQ(emu::PoolBlocksInUse(kComx), 3u);
    EXPECT_EQ(emu::PoolBlocksInUse(kUsbd), 0u);
    if (status == STATUS_SUCCESS) {
      // Whatever was recorded is a pipe the bus really has.
      for (const USBD_PIPE_INFORMATION* pipe : {&Link()->InterruptPipe, &Link()->BulkInPipe}) {
        if (pipe->PipeHandle != nullptr) {
          // Address 0 belongs to the default control pipe, so a recorded pipe with that address
          // would not have come from an endpoint descriptor.
          EXPECT_NE(pipe->EndpointAddress, 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace usb_test
