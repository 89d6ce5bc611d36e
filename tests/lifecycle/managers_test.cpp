// What the loader and the managers do with a driver, and report of one that
// misbehaves: a driver that leaves pool or a link behind at unload, the
// requests of a start, power requests one of a kind at a time, a power
// request that no driver started the next one for, and a failed system
// set-power.
#include <gtest/gtest.h>

#include <vector>

#include "driver/platform/platform.h"
#include "emu/kernel/driver_loader.h"
#include "emu/kernel/io_manager.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/pnp_manager.h"
#include "emu/kernel/power_manager.h"
#include "emu/kernel/scheduler.h"
#include "support/kernel_test.h"

namespace lifecycle_test {
namespace {

// LeakingEntry allocates under this tag and the test gives the same tag to LoadedDriver, which
// ties the block to this driver when the unload is checked.
constexpr uint32_t kLeakTag = 0x4B41454C;  // "LEAK"
// Keeps the block reachable after the unload, so that the test can free it once it has been
// reported.
PVOID g_leaked = nullptr;

VOID NTAPI QuietUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI LeakingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = QuietUnload;
  g_leaked = ExAllocatePoolWithTag(NonPagedPool, 32, kLeakTag);
  UNICODE_STRING link, target;
  RtlInitUnicodeString(&link, WIDE("\\DosDevices\\LEAK0"));
  RtlInitUnicodeString(&target, WIDE("\\Device\\Gone0"));
  // No device named Gone0 is created here; for the unload check it is enough that the link name
  // stays behind.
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
  // QuietUnload released nothing, so both leftovers are given back by hand, after their reports
  // have been taken.
  IoDeleteSymbolicLink(&link);
  ExFreePool(g_leaked);
}

// Completes the request with success but leaves out PoStartNextPowerIrp, the call by which a
// driver of this model lets the next power request through.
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
  // The I/O manager clears this flag only for devices created inside DriverEntry; this one is
  // created by the test, so the test clears it.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  // The request itself still succeeds: the omission shows only in the report and in the count of
  // zero start-next calls in the log.
  EXPECT_EQ(emu::SendPowerRequest(device, IRP_MN_SET_POWER, DevicePowerState, d2), STATUS_SUCCESS);
  ExpectVerifierReport("power-start-next-missing");
  auto log = emu::PowerRequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].startNextCalls, 0);
  IoDeleteDevice(device);
}

// A two-device stack of test drivers: a bus device that completes what it is
// sent with success, and a function device above it that records the
// requests it sees and answers power requests as told.
struct TestStack {
  std::vector<UCHAR> pnp;                // minor functions, in order
  NTSTATUS startAnswer = STATUS_SUCCESS;
  std::vector<PIRP> heldPower;           // power requests the function device keeps
  bool holdPower = false;
  NTSTATUS systemSetAnswer = STATUS_SUCCESS;
  NTSTATUS queryAnswer = STATUS_SUCCESS;
  emu::DriverObjectPtr busDriver, functionDriver;
  PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;

  // The device extension holds nothing but a pointer to the TestStack, written by the constructor,
  // which is how the static dispatch routines find their instance. Because that address is stored,
  // a TestStack must stay where it was built.
  static TestStack* Of(PDEVICE_OBJECT device) { return *static_cast<TestStack**>(device->DeviceExtension); }

  static NTSTATUS NTAPI Bus(PDEVICE_OBJECT, PIRP irp) {
    // Must come before the completion, since the request no longer belongs to the driver
    // afterwards. FunctionPower makes its own call for the device above.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  static NTSTATUS NTAPI FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
    TestStack* self = Of(device);
    // Read up front because the request may be gone once IoCallDriver returns, and the removal
    // check below still needs the minor function.
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    self->pnp.push_back(minor);
    // A refused start is completed here and never reaches the bus device. It has already been
    // recorded, so it still appears in pnp.
    if (minor == IRP_MN_START_DEVICE && !NT_SUCCESS(self->startAnswer)) {
      irp->IoStatus.Status = self->startAnswer;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return self->startAnswer;
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(self->pdo, irp);
    // The removal goes down the stack first; only then is the function device detached and
    // deleted. Clearing fdo keeps the destructor from deleting it a second time.
    if (minor == IRP_MN_REMOVE_DEVICE) {
      IoDetachDevice(self->pdo);
      IoDeleteDevice(device);
      self->fdo = nullptr;
    }
    return status;
  }
  static NTSTATUS NTAPI FunctionPower(PDEVICE_OBJECT device, PIRP irp) {
    TestStack* self = Of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The request is marked pending before it is kept, to match the STATUS_PENDING returned.
    // Start-next is not called here, so later requests of the same kind wait until Release.
    if (self->holdPower) {
      IoMarkIrpPending(irp);
      self->heldPower.push_back(irp);
      return STATUS_PENDING;
    }
    PoStartNextPowerIrp(irp);
    // Only a system set-power and queries take a configured answer; a device set-power keeps
    // STATUS_SUCCESS here and is passed down.
    NTSTATUS refusal = STATUS_SUCCESS;
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState) {
      refusal = self->systemSetAnswer;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
      refusal = self->queryAnswer;
    }
    if (!NT_SUCCESS(refusal)) {
      irp->IoStatus.Status = refusal;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return refusal;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(self->pdo, irp);
  }
  // Ends a held request as a driver does: next one allowed, then down the stack.
  void Release(PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    PoCallDriver(pdo, irp);
  }

  TestStack() {
    busDriver = emu::CreateDriverObject(u"\\Driver\\TestBus");
    functionDriver = emu::CreateDriverObject(u"\\Driver\\TestFunction");
    for (auto& entry : busDriver->MajorFunction) entry = Bus;
    functionDriver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
    functionDriver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
    EXPECT_EQ(IoCreateDevice(busDriver.get(), sizeof(void*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo),
              STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(functionDriver.get(), sizeof(void*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
              STATUS_SUCCESS);
    *static_cast<TestStack**>(pdo->DeviceExtension) = this;
    *static_cast<TestStack**>(fdo->DeviceExtension) = this;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    IoAttachDeviceToDeviceStack(fdo, pdo);
  }
  // After a removal fdo is null and only the bus device is left to delete. Otherwise the upper
  // device is detached before either one is deleted.
  ~TestStack() {
    if (fdo != nullptr) {
      IoDetachDevice(pdo);
      IoDeleteDevice(fdo);
    }
    IoDeleteDevice(pdo);
  }
};

TEST_F(ManagersTest, AStartAsksForTheCapabilitiesAgainAndAFailedOneIsFollowedByRemoval) {
  struct Case {
    const char* name;
    NTSTATUS start;
    std::vector<UCHAR> seen;
  } cases[] = {
      {"started", STATUS_SUCCESS,
       {IRP_MN_FILTER_RESOURCE_REQUIREMENTS, IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
        IRP_MN_QUERY_CAPABILITIES}},
      {"start failed", STATUS_INSUFFICIENT_RESOURCES,
       {IRP_MN_FILTER_RESOURCE_REQUIREMENTS, IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
        IRP_MN_REMOVE_DEVICE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStack stack;
    stack.startAnswer = c.start;
    // The start is addressed to the bus device, yet the function device on top sees the requests
    // first and records them. In the failed case the closing IRP_MN_REMOVE_DEVICE also deletes
    // that function device.
    EXPECT_EQ(emu::StartDevice(stack.pdo), c.start);
    EXPECT_EQ(stack.pnp, c.seen);
  }
}

TEST_F(ManagersTest, PowerRequestsOfOneKindReachAStackOneAtATime) {
  TestStack stack;
  stack.holdPower = true;
  int done = 0;
  // The lambda captures nothing so that it converts to a plain completion routine; the counter
  // travels through the context pointer instead.
  auto callback = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    ++*static_cast<int*>(context);
  };
  POWER_STATE d2, d3;
  d2.DeviceState = PowerDeviceD2;
  d3.DeviceState = PowerDeviceD3;
  EXPECT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_SET_POWER, d2, callback, &done, nullptr), STATUS_PENDING);
  EXPECT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_SET_POWER, d3, callback, &done, nullptr), STATUS_PENDING);
  emu::WaitForIdle();
  ASSERT_EQ(stack.heldPower.size(), 1u);  // the second waits for the first's start-next
  EXPECT_EQ(IoGetCurrentIrpStackLocation(stack.heldPower[0])->Parameters.Power.State.DeviceState,
            PowerDeviceD2);
  // Start-next for the D2 request lets the D3 request in, which FunctionPower then appends to
  // heldPower. The pointer is passed by value, so the vector may grow meanwhile.
  stack.Release(stack.heldPower[0]);
  emu::WaitForIdle();
  // Released requests are not taken out of heldPower, so a size of 2 means two were seen in all.
  // Entry 0 is finished by now and must not be touched again.
  ASSERT_EQ(stack.heldPower.size(), 2u);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(stack.heldPower[1])->Parameters.Power.State.DeviceState,
            PowerDeviceD3);
  stack.Release(stack.heldPower[1]);
  emu::WaitForIdle();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(emu::OutstandingPowerRequests(), 0u);
}

// After a refused sleep every stack, the ones that agreed included, is told
// the working state again; none is told the sleep.
TEST_F(ManagersTest, ARefusedSleepIsFollowedByTheWorkingStateForEveryDevice) {
  TestStack agreeing, refusing;
  refusing.queryAnswer = STATUS_UNSUCCESSFUL;
  PDEVICE_OBJECT stacks[] = {agreeing.pdo, refusing.pdo};
  // The agreeing stack comes first in the array, so it has accepted the query by the time the
  // other refuses. The refusal is what the caller gets back.
  EXPECT_EQ(emu::SetSystemPower(stacks, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  std::vector<const DEVICE_OBJECT*> toldWorking;
  for (const auto& record : emu::PowerRequestLog()) {
    // The log also holds the queries for the sleep state, which are expected and skipped. A
    // set-power that carried the sleep state would fail the next check.
    if (record.minorFunction != IRP_MN_SET_POWER) continue;
    EXPECT_EQ(record.state.SystemState, PowerSystemWorking);
    toldWorking.push_back(record.target);
  }
  // Compares order as well as content: each bus device is told exactly once, in the order of the
  // array.
  EXPECT_EQ(toldWorking, (std::vector<const DEVICE_OBJECT*>{agreeing.pdo, refusing.pdo}));
  EXPECT_EQ(emu::CurrentSystemPowerState(), PowerSystemWorking);
}

TEST_F(ManagersTest, ADriverFailingASystemSetPowerIsReported) {
  TestStack stack;
  // Affects only the system set-power; the query at the end of the test is answered from
  // queryAnswer, which keeps its default.
  stack.systemSetAnswer = STATUS_UNSUCCESSFUL;
  POWER_STATE s0;
  s0.SystemState = PowerSystemWorking;
  // The failure status comes back to the sender unchanged, and the report is filed in addition to
  // it.
  EXPECT_EQ(emu::SendPowerRequest(stack.pdo, IRP_MN_SET_POWER, SystemPowerState, s0), STATUS_UNSUCCESSFUL);
  ExpectVerifierReport("power-system-set-failed");
  // A failed query is the driver's right.
  EXPECT_EQ(emu::SendPowerRequest(stack.pdo, IRP_MN_QUERY_POWER, SystemPowerState, s0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace lifecycle_test
