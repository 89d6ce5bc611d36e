// What the loader and the power manager report of a driver that misbehaves:
// a driver that leaves pool or a link behind at unload, and a power request
// that no driver started the next one for.
#include <gtest/gtest.h>

#include "driver/platform/platform.h"
#include "emu/kernel/driver_loader.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/power_manager.h"
#include "support/kernel_test.h"

namespace lifecycle_test {
namespace {

constexpr uint32_t kLeakTag = 0x4B41454C;  // "LEAK"
PVOID g_leaked = nullptr;

VOID NTAPI QuietUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI LeakingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = QuietUnload;
  g_leaked = ExAllocatePoolWithTag(NonPagedPool, 32, kLeakTag);
  UNICODE_STRING link, target;
  RtlInitUnicodeString(&link, WIDE("\\DosDevices\\LEAK0"));
  RtlInitUnicodeString(&target, WIDE("\\Device\\Gone0"));
  IoCreateUnprotectedSymbolicLink(&link, &target);
  return STATUS_SUCCESS;
}

class ManagersTest : public emu_test::KernelTest {};

TEST_F(ManagersTest, UnloadReportsWhatTheDriverLeft) {
  emu::LoadedDriver driver(u"Leaky", LeakingEntry, kLeakTag);
  ASSERT_TRUE(driver.Loaded());
  driver.Unload();
  ExpectVerifierReport("driver-unload-left-pool");
  ExpectVerifierReport("driver-unload-left-link");
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, WIDE("\\DosDevices\\LEAK0"));
  IoDeleteSymbolicLink(&link);
  ExFreePool(g_leaked);
}

NTSTATUS NTAPI CompleteWithoutStartingNext(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(ManagersTest, PowerRequestWithoutStartNextIsReported) {
  auto object = emu::CreateDriverObject(u"\\Driver\\Careless");
  object->MajorFunction[IRP_MJ_POWER] = CompleteWithoutStartingNext;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(object.get(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  EXPECT_EQ(emu::SendPowerRequest(device, IRP_MN_SET_POWER, DevicePowerState, d2), STATUS_SUCCESS);
  ExpectVerifierReport("power-start-next-missing");
  auto log = emu::PowerRequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].startNextCalls, 0);
  IoDeleteDevice(device);
}

}  // namespace
}  // namespace lifecycle_test
