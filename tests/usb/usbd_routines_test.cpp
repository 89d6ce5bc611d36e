// The USBD descriptor routines on well-formed and malformed configuration sets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/descriptor_builder.h"
#include "emu/kernel/fault_injection.h"
#include "driver/platform/nt_pool.h"
#include "driver/platform/usb_platform.h"
#include "support/kernel_test.h"

namespace {

using devices::BuildConfiguration;

// Exercises the two USBD helpers that walk a configuration descriptor set and build the
// select-configuration request from it. Each test builds the set as a byte vector and looks up
// interfaces through Find, whose results point into that vector, so it must outlive them and keep
// its size. The request tests then put those pointers in a list, which the create routine reads
// and fills with the matching records of the new URB.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// Searches from the first byte of the set. -1 matches anything, so alternate setting, subclass and
// protocol are left open here; the result is null when nothing matches.
PUSB_INTERFACE_DESCRIPTOR Find(std::vector<uint8_t>& bytes, LONG number, LONG cls = -1) {
  return USBD_ParseConfigurationDescriptorEx(AsConfiguration(bytes), bytes.data(), number, -1, cls,
                                             -1, -1);
}

class UsbdRoutines : public emu_test::KernelTest {};

TEST_F(UsbdRoutines, FindsInterfacesByNumberOrAny) {
  // The layout numbers its interfaces from its argument, here 3 and 4, so number 0 must not be
  // found.
  auto bytes = BuildConfiguration(devices::TwoInterfaceLayout(3));
  PUSB_INTERFACE_DESCRIPTOR data = Find(bytes, 4);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->bInterfaceClass, 0x0A);
  EXPECT_EQ(Find(bytes, -1)->bInterfaceNumber, 3);
  EXPECT_EQ(Find(bytes, -1, 0x0A)->bInterfaceNumber, 4);
  EXPECT_EQ(Find(bytes, 0), nullptr);
  // Starting after the first interface finds the second one.
  auto* first = Find(bytes, -1);
  // The start position is just past the interface descriptor itself, so the walk still has to step
  // over that interface's endpoint.
  auto* next = USBD_ParseConfigurationDescriptorEx(AsConfiguration(bytes),
                                                   reinterpret_cast<UCHAR*>(first) + first->bLength,
                                                   -1, -1, -1, -1, -1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->bInterfaceNumber, 4);
}

TEST_F(UsbdRoutines, MalformedSetsEndTheWalkInsideTheirLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto good = BuildConfiguration(devices::SingleInterfaceLayout(0));
  std::vector<Case> cases;
  // A descriptor of length 0 right after the configuration header.
  cases.push_back({"zero length", {9, 2, 13, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0}});
  // A length of 1 cannot be stepped over either.
  cases.push_back({"length one", {9, 2, 13, 0, 1, 1, 0, 0x80, 50, 1, 4, 0, 0}});
  // The interface descriptor runs past wTotalLength.
  {
    auto b = good;
    // Header and interface take 9 bytes each, 18 together; 14 leaves only 5 bytes of the
    // interface.
    b[2] = 14;  // ends in the middle of the interface descriptor
    cases.push_back({"past total length", b});
  }
  // wTotalLength shorter than the configuration header itself.
  {
    auto b = good;
    b[2] = 4;
    cases.push_back({"total shorter than header", b});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copy into a block of exactly wTotalLength bytes so a read past it is caught.
    size_t total = size_t(c.bytes[2]) | size_t(c.bytes[3]) << 8;
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + std::min(total, c.bytes.size()));
    // wTotalLength sits in bytes 2 and 3, so the routine needs at least 4 bytes to read it.
    if (exact.size() < 4) exact.resize(4);
    EXPECT_EQ(Find(exact, -1), nullptr);
  }
}

TEST_F(UsbdRoutines, ConfigurationRequestHasOneRecordPerInterfaceWithRoomForItsPipes) {
  auto bytes = BuildConfiguration(devices::TwoInterfaceLayout(0));
  // The third entry stays zeroed: a null InterfaceDescriptor ends the list.
  USBD_INTERFACE_LIST_ENTRY list[3] = {};
  list[0].InterfaceDescriptor = Find(bytes, 0);
  list[1].InterfaceDescriptor = Find(bytes, 1);
  PURB urb = USBD_CreateConfigurationRequestEx(AsConfiguration(bytes), list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, AsConfiguration(bytes));
  // Counted from the offset of Interface, since sizeof would count the embedded first record
  // twice.
  size_t expected = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                    GET_USBD_INTERFACE_SIZE(1) + GET_USBD_INTERFACE_SIZE(2);
  EXPECT_EQ(urb->UrbHeader.Length, expected);
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 1u);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(list[1].Interface),
            reinterpret_cast<UCHAR*>(list[0].Interface) + list[0].Interface->Length);
  EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
  EXPECT_EQ(list[1].Interface->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  EXPECT_EQ(list[2].Interface, nullptr);
  ExFreePool(urb);
}

TEST_F(UsbdRoutines, ConfigurationRequestFailsCleanlyWithoutPool) {
  auto bytes = BuildConfiguration(devices::SingleInterfaceLayout(0));
  USBD_INTERFACE_LIST_ENTRY list[2] = {};
  list[0].InterfaceDescriptor = Find(bytes, -1);
  // Set only after Find and cleared right after the call, so the failure hits the request's own
  // allocation.
  emu::SetFaultRule({.site = emu::FaultSite::Pool});
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfiguration(bytes), list), nullptr);
  emu::ClearFaults();
  EXPECT_EQ(list[0].Interface, nullptr);
}

}  // namespace
