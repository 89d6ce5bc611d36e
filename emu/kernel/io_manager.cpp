// The I/O manager: device objects and their stacks, IRPs from allocation to
// completion, cancellation, and the verifier's rules for all of them.
//
// Every IRP and device object the I/O manager hands out has a record here. The
// records are what the verifier looks at: which device each stack location was
// dispatched to, whether a dispatch routine returned STATUS_PENDING, whether the
// location was marked pending when completion passed it, who owns the IRP now.
// No lock of ours is held while a driver routine runs.
#include "emu/kernel/io_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "driver/platform/nt_kernel.h"
#include "driver/platform/nt_sync.h"
#include "emu/kernel/fault_injection.h"
#include "emu/kernel/io_internal.h"
#include "emu/kernel/irql.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/power_manager.h"
#include "emu/kernel/verifier.h"

namespace emu {
namespace {

constexpr size_t kCompletionLogLimit = 65536;
// When the set of freed addresses reaches this size it is emptied as a whole, after which an older
// freed address is no longer recognised.
constexpr size_t kFreedIrpMemory = 65536;
constexpr size_t kObjectAlignment = 16;

std::string Hex(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

// The table is indexed by the major function code, so its order must follow the IRP_MJ values: 3
// gives IRP_MJ_READ and 27 gives IRP_MJ_PNP. Codes above the maximum are printed as plain numbers
// instead of reading past the table.
std::string MajorName(UCHAR major) {
  static const char* const kNames[] = {
      "CREATE", "CREATE_NAMED_PIPE", "CLOSE", "READ", "WRITE", "QUERY_INFORMATION",
      "SET_INFORMATION", "QUERY_EA", "SET_EA", "FLUSH_BUFFERS", "QUERY_VOLUME_INFORMATION",
      "SET_VOLUME_INFORMATION", "DIRECTORY_CONTROL", "FILE_SYSTEM_CONTROL", "DEVICE_CONTROL",
      "INTERNAL_DEVICE_CONTROL", "SHUTDOWN", "LOCK_CONTROL", "CLEANUP", "CREATE_MAILSLOT",
      "QUERY_SECURITY", "SET_SECURITY", "POWER", "SYSTEM_CONTROL", "DEVICE_CHANGE",
      "QUERY_QUOTA", "SET_QUOTA", "PNP"};
  if (major <= IRP_MJ_MAXIMUM_FUNCTION) return std::string("IRP_MJ_") + kNames[major];
  return "major " + std::to_string(major);
}

// Block of memory for a fixed-layout object, aligned for any member.
struct Storage {
  std::unique_ptr<std::max_align_t[]> block;
  size_t size = 0;
  // Rounds the size up to whole max_align_t units; where a unit is 16 bytes, 100 bytes take 7
  // units. size keeps the 100 that was asked for. A request for 0 bytes still gets one unit, so
  // get() does not return null.
  static Storage Zeroed(size_t bytes) {
    Storage storage;
    size_t count = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    storage.block = std::make_unique<std::max_align_t[]>(count == 0 ? 1 : count);
    storage.size = bytes;
    std::memset(storage.block.get(), 0, count * sizeof(std::max_align_t));
    return storage;
  }
  void* get() const { return block.get(); }
};

// ---- device objects -------------------------------------------------------
struct DeviceRecord {
  Storage memory;
  // Points at the start of memory, so the device object goes away together with this record.
  PDEVICE_OBJECT device = nullptr;
  std::u16string name;
  // Creation order, from a counter shared with the IRPs. DeviceObjects sorts by it because
  // g_devices itself is ordered by address.
  uint64_t serial = 0;
  // Set by IoDeleteDevice. The record can outlive that call, until MaybeFreeDeviceLocked finds no
  // open, no attached device, no running dispatch and no request left.
  bool deleted = false;
  int activeDispatches = 0;           // IofCallDriver frames inside its dispatch routines
  PDEVICE_OBJECT attachedTo = nullptr;  // the device it sits on
};

// ---- IRPs -----------------------------------------------------------------
enum class IrpState {
  Idle,        // allocated, or handed back by STATUS_MORE_PROCESSING_REQUIRED
  InDriver,    // dispatched and not yet completed
  Completing,  // IofCompleteRequest is running the completion routines
  Finished,    // completion reached the top; the originator owns it
};

struct LocationTrack {
  // A list, since a driver that skips its own stack location sends the IRP on at the same index.
  // Each of the devices reached that way holds the request until completion passes the location.
  std::vector<PDEVICE_OBJECT> dispatchedTo;  // until completion passes the location
  // Written when the dispatch routine returns, while the next two fields are written by
  // completion. Either can come first, because another thread may complete the IRP before the
  // dispatch routine is back, so both sides call CheckPendingMark.
  bool returnedPending = false;              // a dispatch at this location returned STATUS_PENDING
  bool completionSeen = false;
  bool markedPending = false;                // SL_PENDING_RETURNED when completion passed
};

struct IrpRecord {
  PIRP irp = nullptr;
  Storage memory;     // empty for IRPs in caller memory (IoInitializeIrp)
  bool ownedByIo = false;  // allocated here: leak-checked, freed by IoFreeIrp
  bool abandoned = false;  // freed while a driver still had it: kept, not reported again
  // Set as the record leaves g_irps. Threads that still hold a reference to the record read it
  // here instead of touching the packet, whose memory may be gone.
  bool freed = false;
  uint64_t serial = 0;
  IrpState state = IrpState::Idle;
  PIO_STACK_LOCATION base = nullptr;  // stack location 1
  std::vector<LocationTrack> locations;  // index 0 (overflow guard) .. StackCount + 1
  // Taken out and run by FinishAtTop. An IRP allocated here that reaches the top without one is
  // reported as having no owner.
  std::function<void(PIRP)> finisher;
  std::vector<Storage> buffers;
  std::vector<std::unique_ptr<MDL>> mdls;
  int startNextPowerCalls = 0;
  UCHAR lastMajor = 0;
  bool dispatched = false;  // sent with IofCallDriver since it was laid out
  bool pendingReported = false;  // one report per request: the first fault explains the rest
  int routinesRunning = 0;       // completion routines of this IRP running right now
};

// The UNICODE_STRINGs in object and extension point into the two names, so a block must stay where
// it was allocated and its names must not change. CreateDriverObject therefore allocates it on the
// heap and moves only the pointer.
struct DriverBlock {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string name;
  std::u16string serviceKeyName;
};

struct DispatchFrame {
  const IRP* irp;
  const DEVICE_OBJECT* device;
};

// Guards the tables and counters below and the tracking fields of the records. It is not
// recursive, so helpers that expect it held, such as FindDevice and DeviceText, do not take it.
// Reports are collected under it and sent with Emit after it is released.
std::mutex g_mutex;
// Raised by ResetIoManager and CheckIoManagerClean. A driver object pointer carries the value it
// was created under, so its deleter can tell that its kernel has ended.
uint64_t g_boot = 0;
uint64_t g_nextSerial = 1;
ULONG g_autoNameCounter = 0;
std::map<const DEVICE_OBJECT*, std::unique_ptr<DeviceRecord>> g_devices;
// Shared ownership lets a thread in IofCallDriver or IofCompleteRequest keep using the record
// after a driver routine has freed the IRP and IoFreeIrp has erased the entry.
std::unordered_map<const IRP*, std::shared_ptr<IrpRecord>> g_irps;
std::unordered_set<const IRP*> g_freedIrps;  // addresses freed and not handed out again
std::map<const DRIVER_OBJECT*, std::unique_ptr<DriverBlock>> g_drivers;
std::deque<CompletionRecord> g_completions;

// Signalled whenever a completion routine returns.
std::condition_variable g_routineReturned;

// The nested IofCallDriver calls of this thread, innermost last. InsideDispatchOf uses it to
// recognise a driver that deletes a device from within that device's own dispatch routine.
thread_local std::vector<DispatchFrame> t_dispatching;
// IRPs whose completion routine runs on this thread.
thread_local std::vector<const IRP*> t_completing;

// A report written down while g_mutex is held, to be sent by Emit once it is free.
struct PendingReport {
  std::string rule;
  std::string detail;
};

// Call without g_mutex. The list is cleared so that the completion loop can reuse it for the next
// stack location without sending a report twice.
void Emit(std::vector<PendingReport>& reports) {
  for (auto& report : reports) VerifierViolation(report.rule, std::move(report.detail));
  reports.clear();
}

// The caller holds g_mutex. An unnamed or unknown device is shown by its address, and that address
// is not dereferenced.
std::string DeviceText(const DEVICE_OBJECT* device) {
  auto it = g_devices.find(device);
  if (it != g_devices.end() && !it->second->name.empty()) return Narrow(it->second->name);
  return "device " + Hex(device);
}

// An IRP as reports name it, taken under g_mutex where the record may change
// after it; the text is made only when there is a report to make.
struct IrpName {
  uint64_t serial = 0;
  bool dispatched = false;
  UCHAR major = 0;
  std::string Text() const {
    return "IRP #" + std::to_string(serial) + " (" +
           (dispatched ? MajorName(major) : std::string("never sent")) + ")";
  }
};

IrpName NameOf(const IrpRecord& record) { return {record.serial, record.dispatched, record.lastMajor}; }

std::string IrpText(const IrpRecord& record) { return NameOf(record).Text(); }

bool InsideCompletionOf(const IRP* irp);

// A completion routine that signals an event and returns
// STATUS_MORE_PROCESSING_REQUIRED may have its waiter complete or free the IRP
// on another processor before it has returned. What the routine returns decides
// whether that is right, so the other thread waits for it: routines never block.
void WaitForRunningRoutines(std::unique_lock<std::mutex>& lock, const IrpRecord& record,
                            const IRP* irp) {
  // A thread that is itself inside a completion routine of this IRP must not wait, as it would
  // wait for its own return. The wait releases g_mutex, so the caller needs its own reference to
  // the record and must check the IRP's state again afterwards.
  if (record.routinesRunning == 0 || InsideCompletionOf(irp)) return;
  g_routineReturned.wait(lock, [&] { return record.routinesRunning == 0; });
}

DeviceRecord* FindDevice(const DEVICE_OBJECT* device) {
  auto it = g_devices.find(device);
  return it == g_devices.end() ? nullptr : it->second.get();
}

bool InsideDispatchOf(const IRP* irp, const DEVICE_OBJECT* device) {
  // The whole list is searched, as a dispatch routine may have sent other requests before control
  // came back to this device. IRP and device must both match: the same request in another device's
  // dispatch does not count.
  for (const auto& frame : t_dispatching) {
    if (frame.irp == irp && frame.device == device) return true;
  }
  return false;
}

bool InsideCompletionOf(const IRP* irp) {
  // A completion routine may complete a further IRP, so the wanted one need not be the innermost
  // entry.
  for (const IRP* completing : t_completing) {
    if (completing == irp) return true;
  }
  return false;
}

// IRPs dispatched to the device, not completed past it; the one whose dispatch
// routine runs on this thread (a removal deleting its own device) excepted when
// asked. Caller holds g_mutex.
size_t RequestsInsideLocked(const DEVICE_OBJECT* device, bool exceptOwnDispatch,
                            std::string* majors) {
  // Walks all tracked IRPs, so the cost grows with their number. An IRP counts once even when the
  // device appears at several of its stack locations.
  size_t count = 0;
  for (const auto& [irp, record] : g_irps) {
    if (record->freed) continue;
    bool inside = false;
    for (const auto& location : record->locations) {
      for (PDEVICE_OBJECT target : location.dispatchedTo) {
        if (target == device) inside = true;
      }
    }
    if (!inside) continue;
    if (exceptOwnDispatch && InsideDispatchOf(irp, device)) continue;
    ++count;
    if (majors != nullptr) {
      if (!majors->empty()) *majors += ", ";
      *majors += IrpText(*record);
    }
  }
  return count;
}

// Frees a deleted device once nothing refers to it any more. Caller holds g_mutex.
void MaybeFreeDeviceLocked(const DEVICE_OBJECT* device) {
  // Called wherever a hold on the device may have ended: delete, detach, the last close, the
  // return of a dispatch and completion passing a location. Calling it early or for an unknown
  // device does no harm, since it returns unless every condition is met.
  auto it = g_devices.find(device);
  if (it == g_devices.end()) return;
  DeviceRecord& record = *it->second;
  if (!record.deleted || record.activeDispatches > 0) return;
  if (record.device->ReferenceCount > 0 || record.device->AttachedDevice != nullptr) return;
  // Checked last because it scans all IRPs, while the tests above read a few fields.
  if (RequestsInsideLocked(device, false, nullptr) != 0) return;
  // Has to come before the erase, which frees the memory range passed here.
  ForgetLocksIn(record.memory.get(), record.memory.size);
  g_devices.erase(it);
}

// Lays out an IRP in its memory: stack locations from `base`, the packet at
// the top of the stack, nothing dispatched yet.
void InitializePacket(PIRP irp, USHORT packetSize, CCHAR stackSize, PIO_STACK_LOCATION base) {
  // Stack locations are numbered from 1 at the bottom and are used from the top down. With
  // stackSize 3, CurrentLocation starts at 4 and the pointer at base + 3, one past the last
  // location; three calls down the stack then use 3, 2 and 1.
  std::memset(irp, 0, sizeof(IRP));
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = base + stackSize;
  std::memset(base, 0, sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize));
}

// Resets the verifier's view of a record for a packet laid out afresh.
void ResetTracking(IrpRecord& record) {
  // Needs a packet already laid out, since it reads StackCount: a count of 3 gives 5 tracks, index
  // 0 to 4. The serial, the finisher and the attached buffers are left as they are.
  record.state = IrpState::Idle;
  record.locations.assign(static_cast<size_t>(record.irp->StackCount) + 2, LocationTrack{});
  record.startNextPowerCalls = 0;
  record.lastMajor = 0;
  record.dispatched = false;
  record.pendingReported = false;
}

std::shared_ptr<IrpRecord> NewIrp(CCHAR stackSize) {
  // One spare stack location below location 1: a driver that writes the next
  // location of the last one writes there instead of into the packet, and the
  // call that follows is refused.
  size_t bytes = sizeof(IRP) + (static_cast<size_t>(stackSize) + 1) * sizeof(IO_STACK_LOCATION);
  // The memory holds the IRP, then the spare location, then locations 1 to stackSize, so a stack
  // size of 2 needs room for 3 locations.
  auto record = std::make_shared<IrpRecord>();
  record->memory = Storage::Zeroed(bytes);
  record->irp = static_cast<PIRP>(record->memory.get());
  record->ownedByIo = true;
  // The final + 1 steps over the spare location, which makes base stack location 1.
  record->base = reinterpret_cast<PIO_STACK_LOCATION>(
                     reinterpret_cast<char*>(record->irp) + sizeof(IRP)) + 1;
  InitializePacket(record->irp, IoSizeOfIrp(stackSize), stackSize, record->base);
  std::lock_guard lock(g_mutex);
  record->serial = g_nextSerial++;
  ResetTracking(*record);
  // The allocator may return the address of an IRP freed earlier. It is in use again and must no
  // longer count as freed.
  g_freedIrps.erase(record->irp);
  g_irps[record->irp] = record;
  return record;
}

// The record of an IRP. An IRP the I/O manager never saw (laid out by hand) gets
// one on first sight; a freed one gets none and is reported.
std::shared_ptr<IrpRecord> LookupIrpLocked(PIRP irp, bool* wasFreed) {
  *wasFreed = false;
  // The live table is asked first; only an address missing from it is looked for among the freed
  // ones.
  auto it = g_irps.find(irp);
  if (it != g_irps.end()) return it->second;
  if (g_freedIrps.count(irp) != 0) {
    *wasFreed = true;
    return nullptr;
  }
  auto record = std::make_shared<IrpRecord>();
  record->irp = irp;
  // Works back to stack location 1 from the current one: with CurrentLocation 4 the pointer stands
  // at base + 3, and subtracting 3 gives base. ownedByIo stays false, so such an IRP is not part
  // of the leak check.
  record->base = irp->Tail.Overlay.CurrentStackLocation - (irp->CurrentLocation - 1);
  record->serial = g_nextSerial++;
  ResetTracking(*record);
  g_irps[irp] = record;
  return record;
}

// The default for the major functions a driver does not set, and the fallback in IofCallDriver. It
// completes the request as well as returning the status, so the sender is not left waiting for a
// completion.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Must run before the completion loop, which clears the minor function and the parameters of the
// locations it passes. What is logged is the location of the driver that completes the request.
void LogCompletion(PIRP irp, CCHAR boost) {
  CompletionRecord entry;
  entry.irp = irp;
  entry.status = irp->IoStatus.Status;
  entry.information = irp->IoStatus.Information;
  entry.priorityBoost = boost;
  // An IRP completed before it was sent stands at StackCount + 1, where there is no stack location
  // to read; its entry then keeps only the status, the information and the boost.
  if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    entry.device = stack->DeviceObject;
    entry.majorFunction = stack->MajorFunction;
    entry.minorFunction = stack->MinorFunction;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
        stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
      entry.ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    }
  }
  std::lock_guard lock(g_mutex);
  g_completions.push_back(entry);
  if (g_completions.size() > kCompletionLogLimit) g_completions.pop_front();
}

// What the stack location of a dispatch that returned STATUS_PENDING showed when
// completion passed it. Caller holds g_mutex.
void CheckPendingMark(IrpRecord& record, int index, std::vector<PendingReport>& reports) {
  // The missing mark can be judged only when both halves are known: the dispatch returned
  // STATUS_PENDING and completion has passed the location. Whichever of IofCallDriver and
  // IofCompleteRequest comes second finds both set. pendingReported keeps drivers higher in the
  // stack from being reported for the same request.
  const LocationTrack& location = record.locations[static_cast<size_t>(index)];
  if (location.returnedPending && location.completionSeen && !location.markedPending &&
      !record.pendingReported) {
    record.pendingReported = true;
    reports.push_back({"pending-not-marked",
                       IrpText(record) + ": a dispatch routine at stack location " +
                           std::to_string(index) +
                           " returned STATUS_PENDING without IoMarkIrpPending"});
  }
}

void FinishAtTop(const std::shared_ptr<IrpRecord>& record, std::vector<PendingReport>& reports) {
  std::function<void(PIRP)> finisher;
  bool ownerless = false;
  IrpName name;
  {
    std::lock_guard lock(g_mutex);
    name = NameOf(*record);
    // Set before the finisher runs, because IoFreeIrp refuses an IRP that is still in the
    // Completing state when called from outside a completion routine.
    record->state = IrpState::Finished;
    // Moved out under the lock and called after it. The finisher may call IoFreeIrp, which takes
    // g_mutex itself, and nothing here touches the IRP once it has returned.
    finisher = std::move(record->finisher);
    record->finisher = nullptr;
    ownerless = !finisher && record->ownedByIo;
    // Keeps CheckIoManagerClean from reporting the same IRP a second time as a leak.
    if (ownerless) record->abandoned = true;
  }
  if (finisher) {
    finisher(record->irp);
    return;
  }
  if (ownerless) {
    // A driver's own IRP must be stopped by its completion routine with
    // STATUS_MORE_PROCESSING_REQUIRED; nobody else can take it back.
    reports.push_back({"irp-completed-without-owner",
                       name.Text() + " was completed to the top of its stack with no completion "
                           "routine keeping it (STATUS_MORE_PROCESSING_REQUIRED)"});
  }
}

}  // namespace

// ---- driver objects -------------------------------------------------------
void DriverObjectDeleter::operator()(DRIVER_OBJECT* driver) const {
  // Declared before the lock, so the block is destroyed after g_mutex has been released.
  std::unique_ptr<DriverBlock> block;
  std::lock_guard lock(g_mutex);
  // Without this test a pointer kept across a reboot could remove a new driver that happens to
  // have the same address.
  if (boot != g_boot) return;  // the kernel it belonged to is gone, and so is it
  auto it = g_drivers.find(driver);
  if (it == g_drivers.end()) return;
  block = std::move(it->second);
  g_drivers.erase(it);
}

DriverObjectPtr CreateDriverObject(std::u16string_view driverName,
                                   std::u16string_view serviceKeyName) {
  auto block = std::make_unique<DriverBlock>();
  block->name = std::u16string(driverName);
  block->serviceKeyName = std::u16string(serviceKeyName);
  DRIVER_OBJECT& driver = block->object;
  driver.Type = IO_TYPE_DRIVER;
  driver.Size = sizeof(DRIVER_OBJECT);
  driver.DriverExtension = &block->extension;
  block->extension.DriverObject = &driver;
  driver.DriverName.Buffer = block->name.data();
  // Lengths are in bytes and leave out the terminator: a name of 12 characters gives 24 where
  // WCHAR has 2 bytes. The buffer is the string inside the block, so it lives as long as the
  // driver object.
  driver.DriverName.Length = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
  driver.DriverName.MaximumLength = driver.DriverName.Length;
  block->extension.ServiceKeyName.Buffer = block->serviceKeyName.data();
  block->extension.ServiceKeyName.Length =
      static_cast<USHORT>(block->serviceKeyName.size() * sizeof(WCHAR));
  block->extension.ServiceKeyName.MaximumLength = block->extension.ServiceKeyName.Length;
  // No entry is left null, so a request the driver has no routine for is completed with
  // STATUS_INVALID_DEVICE_REQUEST.
  for (auto& routine : driver.MajorFunction) routine = InvalidDeviceRequest;
  std::lock_guard lock(g_mutex);
  DRIVER_OBJECT* pointer = &block->object;
  g_drivers.emplace(pointer, std::move(block));
  // The pointer gets the boot number while the lock is still held, so it matches the kernel whose
  // table took the block.
  return DriverObjectPtr(pointer, DriverObjectDeleter{g_boot});
}

// ---- observation ----------------------------------------------------------
std::vector<CompletionRecord> CompletionLog() {
  std::lock_guard lock(g_mutex);
  return {g_completions.begin(), g_completions.end()};
}

std::vector<CompletionRecord> TakeCompletionLog() {
  std::lock_guard lock(g_mutex);
  // The copy and the clear happen under one lock, so a completion logged meanwhile lands either in
  // this result or in the next one, not in both and not in neither.
  std::vector<CompletionRecord> taken(g_completions.begin(), g_completions.end());
  g_completions.clear();
  return taken;
}

// Counts the IRPs allocated here and not yet freed, including abandoned ones; those laid out in a
// driver's own memory are left out. LoadedDriver compares this number at load and at unload.
size_t LiveIrpCount() {
  std::lock_guard lock(g_mutex);
  size_t count = 0;
  for (const auto& [irp, record] : g_irps) {
    if (record->ownedByIo && !record->freed) ++count;
  }
  return count;
}

std::vector<PDEVICE_OBJECT> DeviceObjects() {
  std::lock_guard lock(g_mutex);
  std::vector<const DeviceRecord*> live;
  for (const auto& [device, record] : g_devices) {
    if (!record->deleted) live.push_back(record.get());
  }
  // Oldest device first, which gives callers a stable order that does not depend on addresses.
  std::sort(live.begin(), live.end(),
            [](const DeviceRecord* a, const DeviceRecord* b) { return a->serial < b->serial; });
  std::vector<PDEVICE_OBJECT> devices;
  for (const auto* record : live) devices.push_back(record->device);
  return devices;
}

// Empty for an unnamed device and for one not in the table. A deleted device that something still
// holds keeps its name here.
std::u16string DeviceObjectName(const DEVICE_OBJECT* device) {
  std::lock_guard lock(g_mutex);
  const DeviceRecord* record = FindDevice(device);
  return record == nullptr ? std::u16string() : record->name;
}

bool IsDeviceObjectLive(const DEVICE_OBJECT* device) {
  std::lock_guard lock(g_mutex);
  const DeviceRecord* record = FindDevice(device);
  return record != nullptr && !record->deleted;
}

PDEVICE_OBJECT AttachedToDevice(const DEVICE_OBJECT* device) {
  std::lock_guard lock(g_mutex);
  const DeviceRecord* record = FindDevice(device);
  return record == nullptr ? nullptr : record->attachedTo;
}

size_t RequestsInsideDevice(const DEVICE_OBJECT* device) {
  std::lock_guard lock(g_mutex);
  return RequestsInsideLocked(device, false, nullptr);
}

int StartNextPowerIrpCalls(const IRP* irp) {
  std::lock_guard lock(g_mutex);
  auto it = g_irps.find(irp);
  return it == g_irps.end() ? 0 : it->second->startNextPowerCalls;
}

// ---- shared with the other parts of the I/O manager ------------------------
namespace io_internal {

PIRP AllocateRequestIrp(CCHAR stackSize) {
  if (stackSize < 1) return nullptr;
  // The returned pointer stays valid although the local record reference ends here, because g_irps
  // holds another until IoFreeIrp.
  return NewIrp(stackSize)->irp;
}

void SetFinisher(PIRP irp, std::function<void(PIRP)> finisher) {
  std::lock_guard lock(g_mutex);
  auto it = g_irps.find(irp);
  if (it != g_irps.end()) it->second->finisher = std::move(finisher);
}

void* AttachSystemBuffer(PIRP irp, size_t size) {
  std::lock_guard lock(g_mutex);
  auto it = g_irps.find(irp);
  if (it == g_irps.end() || size == 0) return nullptr;
  // Growing the vector moves the Storage objects but not the blocks they own, so pointers handed
  // out earlier stay valid. The memory is released in IoFreeIrp.
  it->second->buffers.push_back(Storage::Zeroed(size));
  return it->second->buffers.back().get();
}

PMDL AttachMdl(PIRP irp, void* buffer, ULONG length) {
  auto mdl = std::make_unique<MDL>();
  std::memset(mdl.get(), 0, sizeof(MDL));
  mdl->Size = sizeof(MDL);
  mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED;
  // Both addresses are the caller's buffer itself. The driver reads and writes it in place, so the
  // direct methods need no copy at completion, but the buffer must stay valid until then.
  mdl->StartVa = buffer;
  mdl->MappedSystemVa = buffer;
  mdl->ByteCount = length;
  PMDL pointer = mdl.get();
  std::lock_guard lock(g_mutex);
  auto it = g_irps.find(irp);
  if (it == g_irps.end()) return nullptr;
  it->second->mdls.push_back(std::move(mdl));
  return pointer;
}

void CopyBufferedOutput(PIRP irp, void* destination, size_t capacity) {
  // The top two bits of a status are its severity: 0xC0000010 shifted right by 30 gives 3 and is
  // an error, while the warning 0x80000005 gives 2 and its data is still copied.
  NTSTATUS status = irp->IoStatus.Status;
  // Errors (severity 3) hand nothing back; success and warnings do.
  if ((static_cast<ULONG>(status) >> 30) == 3) return;
  ULONG_PTR information = irp->IoStatus.Information;
  if (information == 0 || irp->AssociatedIrp.SystemBuffer == nullptr) return;
  size_t count = information;
  if (information > capacity) {
    VerifierViolation("irp-information-exceeds-buffer",
                      "request completed with Information " + std::to_string(information) +
                          " for an output buffer of " + std::to_string(capacity) + " bytes");
    // Information 64 for a 16-byte destination is reported and 16 bytes are copied.
    count = capacity;
  }
  if (destination != nullptr && count != 0) {
    std::memcpy(destination, irp->AssociatedIrp.SystemBuffer, count);
  }
}

bool SetUpControlBuffers(PIRP irp, PIO_STACK_LOCATION next, ULONG ioControlCode,
                         const void* input, ULONG inputLength, void* output, ULONG outputLength) {
  // The stack location gets the lengths as the caller passed them. A null pointer clears only the
  // local lengths further down, so nothing is copied from it and no MDL describes it.
  auto& parameters = next->Parameters.DeviceIoControl;
  parameters.IoControlCode = ioControlCode;
  parameters.InputBufferLength = inputLength;
  parameters.OutputBufferLength = outputLength;
  if (input == nullptr) inputLength = 0;
  if (output == nullptr) outputLength = 0;
  switch (METHOD_FROM_CTL_CODE(ioControlCode)) {
    case METHOD_BUFFERED: {
      // Input and output share one buffer: with 8 bytes in and 32 out it has 32 bytes, the first 8
      // holding the input and the rest zero. The driver overwrites it with its output.
      ULONG size = inputLength > outputLength ? inputLength : outputLength;
      irp->UserBuffer = output;
      if (size == 0) return false;
      irp->AssociatedIrp.SystemBuffer = AttachSystemBuffer(irp, size);
      if (inputLength != 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      // Without an output buffer there is nothing to hand back, so the caller sets up no copy at
      // completion.
      if (outputLength == 0) return false;
      irp->Flags |= IRP_INPUT_OPERATION;
      return true;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // Both direct methods look the same here: the small input is copied, and the second buffer,
      // whichever way its data flows, is described by the MDL. The driver works on that buffer
      // directly, hence the false result.
      if (inputLength != 0) {
        irp->AssociatedIrp.SystemBuffer = AttachSystemBuffer(irp, inputLength);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (outputLength != 0) irp->MdlAddress = AttachMdl(irp, output, outputLength);
      return false;
    default:  // METHOD_NEITHER
      // The driver gets the raw pointers and no copy is made, so both buffers have to stay valid
      // while it uses them.
      parameters.Type3InputBuffer = const_cast<void*>(input);
      irp->UserBuffer = output;
      return false;
  }
}

bool SetUpTransferBuffers(PIRP irp, PIO_STACK_LOCATION next, PDEVICE_OBJECT device,
                          void* buffer, ULONG length, bool isRead) {
  // Used for writes too: the read and write parameters have the same layout in the union, so a
  // write routine finds this value in Parameters.Write.Length.
  next->Parameters.Read.Length = length;
  irp->Flags |= isRead ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
  irp->UserBuffer = buffer;
  if (buffer == nullptr || length == 0) return false;
  // Buffered transfer wins when a device has both flags set. With neither flag the driver finds
  // only UserBuffer.
  if (device->Flags & DO_BUFFERED_IO) {
    irp->AssociatedIrp.SystemBuffer = AttachSystemBuffer(irp, length);
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (!isRead) {
      // A write copies its data now, before the request is sent. A read returns true instead, and
      // the caller copies the other way at completion.
      std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
      return false;
    }
    irp->Flags |= IRP_INPUT_OPERATION;
    return true;
  }
  if (device->Flags & DO_DIRECT_IO) irp->MdlAddress = AttachMdl(irp, buffer, length);
  return false;
}

void CheckIrql(const char* routine, KIRQL highest) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > highest) {
    VerifierViolation("io-irql", std::string(routine) + " called at IRQL " + std::to_string(irql) +
                                     "; it allows at most " + std::to_string(highest));
  }
}

uint64_t BootGeneration() {
  std::lock_guard lock(g_mutex);
  return g_boot;
}

NTSTATUS ReferenceDeviceForOpen(PDEVICE_OBJECT device) {
  std::lock_guard lock(g_mutex);
  DeviceRecord* record = FindDevice(device);
  if (record == nullptr || record->deleted) return STATUS_NO_SUCH_DEVICE;
  // IoCreateDevice sets this flag, so a device cannot be opened until the flag has been cleared.
  if (device->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
  // The test and the increment below happen under one lock, so of two simultaneous opens of an
  // exclusive device one gets STATUS_ACCESS_DENIED.
  if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0) return STATUS_ACCESS_DENIED;
  InterlockedIncrement(&device->ReferenceCount);
  return STATUS_SUCCESS;
}

void DereferenceDevice(PDEVICE_OBJECT device) {
  std::lock_guard lock(g_mutex);
  // A file may be closed after its device's kernel was reset. The address is then unknown, and its
  // memory must not be touched.
  if (FindDevice(device) == nullptr) return;
  InterlockedDecrement(&device->ReferenceCount);
  // If the device was deleted while open, the last close is what frees it.
  MaybeFreeDeviceLocked(device);
}

}  // namespace io_internal

// ---- kernel hooks ---------------------------------------------------------
void ResetIoManager() {
  // The old tables are swapped into these locals, which are declared before the lock and so
  // destroyed after it. This path discards everything without leak reports; CheckIoManagerClean is
  // the one that makes them.
  std::map<const DEVICE_OBJECT*, std::unique_ptr<DeviceRecord>> devices;
  std::unordered_map<const IRP*, std::shared_ptr<IrpRecord>> irps;
  std::map<const DRIVER_OBJECT*, std::unique_ptr<DriverBlock>> drivers;
  std::lock_guard lock(g_mutex);
  devices.swap(g_devices);
  irps.swap(g_irps);
  drivers.swap(g_drivers);
  g_freedIrps.clear();
  g_completions.clear();
  g_nextSerial = 1;
  g_autoNameCounter = 0;
  ++g_boot;
}

void CheckIoManagerClean() {
  std::vector<PendingReport> reports;
  std::map<const DEVICE_OBJECT*, std::unique_ptr<DeviceRecord>> devices;
  std::unordered_map<const IRP*, std::shared_ptr<IrpRecord>> irps;
  std::map<const DRIVER_OBJECT*, std::unique_ptr<DriverBlock>> drivers;
  {
    std::lock_guard lock(g_mutex);
    // Abandoned IRPs are passed over, as they were reported when they were freed too early or
    // reached the top without an owner. IRPs in caller memory are not checked.
    for (const auto& [irp, record] : g_irps) {
      if (record->ownedByIo && !record->freed && !record->abandoned) {
        const char* where = record->state == IrpState::InDriver ? "inside a driver"
                            : record->state == IrpState::Finished ? "completed, never freed"
                                                                  : "held, never freed";
        reports.push_back({"irp-leaked", IrpText(*record) + " still allocated at shutdown (" +
                                             where + ")"});
      }
    }
    // A deleted device can still be here because a file holds it open, which is reported with the
    // number of opens.
    for (const auto& [device, record] : g_devices) {
      if (!record->deleted) {
        reports.push_back({"device-leaked", DeviceText(device) + " was never deleted"});
      } else if (device->ReferenceCount > 0) {
        reports.push_back({"device-leaked", DeviceText(device) + " deleted but still opened " +
                                                std::to_string(device->ReferenceCount) +
                                                " time(s) at shutdown"});
      }
    }
    // Comes after the loops, because DeviceText looks the names up in g_devices. The completion
    // log is not cleared here and can still be read after shutdown.
    devices.swap(g_devices);
    irps.swap(g_irps);
    drivers.swap(g_drivers);
    g_freedIrps.clear();
    ++g_boot;
  }
  // Runs while the local map still owns the device memory, since it passes the address range of
  // each block.
  for (const auto& [device, record] : devices) {
    ForgetLocksIn(record->memory.get(), record->memory.size);
  }
  Emit(reports);
}

}  // namespace emu

using emu::DeviceRecord;
using emu::IrpRecord;
using emu::IrpState;
using emu::PendingReport;

// ---- device objects -------------------------------------------------------
EXTERN_C NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                       PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                       ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                       PDEVICE_OBJECT* DeviceObject) {
  emu::io_internal::CheckIrql("IoCreateDevice", PASSIVE_LEVEL);
  if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  *DeviceObject = nullptr;
  // Rounds the object size up to the next multiple of 16 so that the extension starts aligned: a
  // size of 340 would give (340 + 15) with the low four bits cleared, which is 352.
  size_t extensionOffset = (sizeof(DEVICE_OBJECT) + emu::kObjectAlignment - 1) &
                           ~(emu::kObjectAlignment - 1);
  size_t bytes = extensionOffset + DeviceExtensionSize;
  // The object and its extension come from non-paged pool on the platform.
  if (emu::ShouldInjectFault(emu::FaultSite::Pool, 0x69766544 /* "Devi" */, bytes)) {
    // Nothing has been allocated or entered in a table yet, so this failure leaves nothing to
    // undo.
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto record = std::make_unique<DeviceRecord>();
  record->memory = emu::Storage::Zeroed(bytes);
  auto* device = static_cast<PDEVICE_OBJECT>(record->memory.get());
  record->device = device;

  if (DeviceName != nullptr && DeviceName->Buffer != nullptr && DeviceName->Length != 0) {
    // Length counts bytes and the buffer need not be terminated, so the number of characters is
    // worked out from it. A name given here takes precedence over an automatic one.
    record->name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
  } else if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
    char text[32];
    {
      std::lock_guard lock(emu::g_mutex);
      // The counter is raised before it is printed, so the first automatic name after a reset ends
      // in 00000001. The lock covers only the counter and is released before InsertDeviceName is
      // called.
      std::snprintf(text, sizeof text, "\\Device\\%08x", ++emu::g_autoNameCounter);
    }
    record->name = emu::Widen(text);
  }
  if (!record->name.empty()) {
    NTSTATUS status = emu::InsertDeviceName(record->name, device);
    // The device is not in g_devices or in the driver's list yet. The local record frees its
    // memory on return, and the caller's pointer stays null.
    if (!NT_SUCCESS(status)) return status;
    record->name = emu::CanonicalObjectName(record->name);
  }

  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  // Opens are refused by ReferenceDeviceForOpen while this flag is set.
  device->Flags = DO_DEVICE_INITIALIZING;
  if (Exclusive) device->Flags |= DO_EXCLUSIVE;
  if (!record->name.empty()) device->Flags |= DO_DEVICE_HAS_NAME;
  device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
  device->DeviceExtension =
      DeviceExtensionSize == 0 ? nullptr
                               : reinterpret_cast<char*>(device) + extensionOffset;
  device->DeviceType = DeviceType;
  // A device alone needs one stack location. IoAttachDeviceToDeviceStack raises this when the
  // device is placed on top of another.
  device->StackSize = 1;
  device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
  InitializeListHead(&device->Queue.ListEntry);
  device->DeviceQueue.Type = 0x14;  // device queue object
  device->DeviceQueue.Size = sizeof(KDEVICE_QUEUE);
  InitializeListHead(&device->DeviceQueue.DeviceListHead);

  std::lock_guard lock(emu::g_mutex);
  record->serial = emu::g_nextSerial++;
  // New devices go to the head of the driver's list, so walking NextDevice gives the newest first.
  // IoDeleteDevice takes the device out again.
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  emu::g_devices.emplace(device, std::move(record));
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

EXTERN_C VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  emu::io_internal::CheckIrql("IoDeleteDevice", PASSIVE_LEVEL);
  std::vector<PendingReport> reports;
  {
    std::lock_guard lock(emu::g_mutex);
    DeviceRecord* record = emu::FindDevice(DeviceObject);
    // A deleted device that is still held has a record with deleted set, and a freed one has none.
    // Both are caught before DeviceObject is dereferenced.
    if (record == nullptr || record->deleted) {
      reports.push_back({"device-deleted-twice",
                         "IoDeleteDevice on " + emu::Hex(DeviceObject) +
                             ", which is not a live device object"});
    } else {
      std::string inside;
      // The request being dispatched on this thread is left out, since a driver normally deletes
      // its device while handling the removal request. The faults found here are reported, but the
      // deletion goes ahead.
      size_t count = emu::RequestsInsideLocked(DeviceObject, true, &inside);
      if (count != 0) {
        reports.push_back({"device-deleted-with-requests",
                           emu::DeviceText(DeviceObject) + " deleted with " +
                               std::to_string(count) + " request(s) inside: " + inside});
      }
      if (DeviceObject->AttachedDevice != nullptr) {
        reports.push_back({"device-deleted-while-attached",
                           emu::DeviceText(DeviceObject) + " deleted while " +
                               emu::DeviceText(DeviceObject->AttachedDevice) +
                               " is still attached above it"});
      }
      if (record->attachedTo != nullptr) {
        reports.push_back({"device-deleted-while-attached",
                           emu::DeviceText(DeviceObject) +
                               " deleted without IoDetachDevice from " +
                               emu::DeviceText(record->attachedTo)});
        // Detach it, so the lower device does not point at a freed object.
        if (record->attachedTo->AttachedDevice == DeviceObject) {
          record->attachedTo->AttachedDevice = nullptr;
        }
        // Kept in a local because attachedTo is cleared first. The lower device may itself have
        // been deleted earlier and have waited only for this attachment to end.
        PDEVICE_OBJECT lower = record->attachedTo;
        record->attachedTo = nullptr;
        emu::MaybeFreeDeviceLocked(lower);
      }
      // From here on the device is no longer listed, opened or attached to, but its memory stays
      // until the last holder is gone.
      record->deleted = true;
      PDRIVER_OBJECT driver = DeviceObject->DriverObject;
      if (driver != nullptr) {
        // link is the address of the pointer that leads to the current device, first the list head
        // and then a NextDevice field, so the first device is unlinked in the same way as a later
        // one.
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr;
             link = &(*link)->NextDevice) {
          if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
            break;
          }
        }
      }
    }
  }
  // A pointer that was not live has nothing to remove. Looking at the first report is enough,
  // because that report is made alone. The name and interface calls are made without g_mutex,
  // which is taken again only for the final step.
  if (reports.empty() || reports.front().rule != "device-deleted-twice") {
    emu::RemoveDeviceName(DeviceObject);
    emu::io_internal::ForgetDeviceInterfacesOf(DeviceObject);
    std::lock_guard lock(emu::g_mutex);
    // Frees the memory now if nothing holds the device. Otherwise the event that ends the last
    // hold makes the same call.
    emu::MaybeFreeDeviceLocked(DeviceObject);
  }
  emu::Emit(reports);
}

EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  // Returns the device itself when nothing is attached, and null for null. No reference is taken,
  // so the result can go out of date as soon as the lock is released.
  std::lock_guard lock(emu::g_mutex);
  PDEVICE_OBJECT top = DeviceObject;
  while (top != nullptr && top->AttachedDevice != nullptr) top = top->AttachedDevice;
  return top;
}

EXTERN_C PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
  return FileObject == nullptr ? nullptr : IoGetAttachedDevice(FileObject->DeviceObject);
}

EXTERN_C PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                          PDEVICE_OBJECT TargetDevice) {
  emu::io_internal::CheckIrql("IoAttachDeviceToDeviceStack", PASSIVE_LEVEL);
  if (SourceDevice == nullptr || TargetDevice == nullptr) return nullptr;
  std::lock_guard lock(emu::g_mutex);
  DeviceRecord* target = emu::FindDevice(TargetDevice);
  DeviceRecord* source = emu::FindDevice(SourceDevice);
  if (target == nullptr || target->deleted || source == nullptr) return nullptr;
  // The new device goes on top of the whole stack, not directly on the target. If A already
  // carries B, attaching C to A puts it on B and returns B, and that is where C has to send its
  // requests.
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  DeviceRecord* topRecord = emu::FindDevice(top);
  if (topRecord == nullptr || topRecord->deleted) return nullptr;
  top->AttachedDevice = SourceDevice;
  source->attachedTo = top;
  // One more location than the device below needs: a stack of three devices ends up with sizes 1,
  // 2 and 3 from the bottom. An IRP allocated with the top device's size has a location for each
  // of them.
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  // The stricter of the two alignments is kept, so a buffer that suits the top device also suits
  // the one below.
  if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement) {
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  }
  SourceDevice->SectorSize = top->SectorSize;
  return top;
}

EXTERN_C VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  emu::io_internal::CheckIrql("IoDetachDevice", PASSIVE_LEVEL);
  std::lock_guard lock(emu::g_mutex);
  if (TargetDevice == nullptr) return;
  // The argument is the lower device, as returned by the attach call. The device above it is found
  // through the link, and both directions of the link are cleared.
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (above == nullptr) return;
  if (DeviceRecord* record = emu::FindDevice(above)) record->attachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
  // The lower device may have been deleted already and kept only because something was attached to
  // it.
  emu::MaybeFreeDeviceLocked(TargetDevice);
}

// ---- IRPs -----------------------------------------------------------------
EXTERN_C PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  emu::io_internal::CheckIrql("IoAllocateIrp", DISPATCH_LEVEL);
  if (StackSize < 1) return nullptr;
  // The stack size is passed as the size, so a fault rule can pick allocations of one stack size:
  // a rule with size 3 fails only IRPs of three locations.
  if (emu::ShouldInjectFault(emu::FaultSite::Irp, 0, static_cast<size_t>(StackSize))) {
    return nullptr;
  }
  PIRP irp = emu::NewIrp(StackSize)->irp;
  irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE | (ChargeQuota ? IRP_QUOTA_CHARGED : 0);
  return irp;
}

EXTERN_C VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  std::shared_ptr<IrpRecord> record;
  {
    std::lock_guard lock(emu::g_mutex);
    auto it = emu::g_irps.find(Irp);
    // Only IRPs allocated here are laid out again in place. For a tracked IRP in caller memory, a
    // fresh record replaces the old one.
    if (it != emu::g_irps.end() && it->second->ownedByIo) record = it->second;
  }
  if (record != nullptr) {
    // One of ours laid out again: keep its layout (and its spare location).
    UCHAR flags = Irp->AllocationFlags;
    // Clears the whole packet, which is why the allocation flags are saved above and put back
    // below. The base from the record is used because these IRPs have the spare location between
    // the packet and location 1.
    emu::InitializePacket(Irp, PacketSize, StackSize, record->base);
    Irp->AllocationFlags = flags;
  } else {
    // In caller memory the stack follows the packet directly, without a spare location, so
    // PacketSize has to cover the packet and all of its locations.
    auto* base = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
    std::memset(Irp, 0, PacketSize);
    emu::InitializePacket(Irp, PacketSize, StackSize, base);
    record = std::make_shared<IrpRecord>();
    record->irp = Irp;
    record->base = base;
    std::lock_guard lock(emu::g_mutex);
    record->serial = emu::g_nextSerial++;
    emu::g_freedIrps.erase(Irp);
    emu::g_irps[Irp] = record;
  }
  std::lock_guard lock(emu::g_mutex);
  // Shared by both branches and placed after the layout, because the number of tracks comes from
  // the new StackCount.
  emu::ResetTracking(*record);
}

EXTERN_C VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  std::vector<PendingReport> reports;
  {
    std::lock_guard lock(emu::g_mutex);
    auto it = emu::g_irps.find(Irp);
    if (it != emu::g_irps.end() && it->second->state == IrpState::InDriver) {
      reports.push_back({"irp-reused-while-pending",
                         emu::IrpText(*it->second) + " reused while a driver still has it"});
    }
  }
  if (!reports.empty()) {
    // Laying it out again would pull it from under the driver that has it.
    emu::Emit(reports);
    return;
  }
  UCHAR flags = Irp->AllocationFlags;
  IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = flags;
  // Set after the layout, which clears the status block.
  Irp->IoStatus.Status = Iostatus;
}

EXTERN_C VOID NTAPI IoFreeIrp(PIRP Irp) {
  emu::io_internal::CheckIrql("IoFreeIrp", DISPATCH_LEVEL);
  std::vector<PendingReport> reports;
  std::shared_ptr<IrpRecord> release;
  {
    std::unique_lock lock(emu::g_mutex);
    auto it = emu::g_irps.find(Irp);
    if (it != emu::g_irps.end()) {
      // This reference keeps the record alive while the wait has g_mutex released and another
      // thread may erase the entry.
      std::shared_ptr<IrpRecord> waited = it->second;
      emu::WaitForRunningRoutines(lock, *waited, Irp);
      // The iterator may be invalid after the wait, so the entry is looked up again. If another
      // thread freed the IRP meanwhile, this call is reported as the second free.
      it = emu::g_irps.find(Irp);
    }
    if (it == emu::g_irps.end() || it->second->freed) {
      reports.push_back({"irp-freed-twice", "IoFreeIrp on " + emu::Hex(Irp) +
                                                 ", which is not an allocated IRP"});
    } else {
      IrpRecord& record = *it->second;
      if (record.state == IrpState::InDriver ||
          (record.state == IrpState::Completing && !emu::InsideCompletionOf(Irp))) {
        // The driver that has it will still touch it: keep the memory.
        reports.push_back({"irp-freed-while-pending",
                           emu::IrpText(record) + " freed while a driver still has it"});
        // The record stays in g_irps with its memory, so the driver can go on using the IRP, and
        // the shutdown check does not report it again.
        record.abandoned = true;
      } else {
        record.freed = true;
        release = it->second;
        // From here the record lives through release and through any thread still using it. The
        // memory is dropped further down, after the lock. For an IRP in caller memory only the
        // tracking ends, as its Storage is empty.
        emu::g_irps.erase(it);
        // Remembered to tell a second free from a stray pointer; a bounded memory.
        if (emu::g_freedIrps.size() >= emu::kFreedIrpMemory) emu::g_freedIrps.clear();
        emu::g_freedIrps.insert(Irp);
      }
    }
  }
  if (release != nullptr) {
    // A completion routine may free its IRP and then return
    // STATUS_MORE_PROCESSING_REQUIRED; the completion loop holds its own
    // reference to the record and reads nothing from the packet afterwards.
    release->memory = emu::Storage();
    release->buffers.clear();
    release->mdls.clear();
  }
  emu::Emit(reports);
}

EXTERN_C NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  emu::io_internal::CheckIrql("IofCallDriver", DISPATCH_LEVEL);
  std::vector<PendingReport> reports;
  std::shared_ptr<IrpRecord> record;
  {
    std::lock_guard lock(emu::g_mutex);
    bool wasFreed = false;
    record = emu::LookupIrpLocked(Irp, &wasFreed);
    if (wasFreed) {
      reports.push_back({"irp-used-after-free",
                         "IofCallDriver with " + emu::Hex(Irp) + ", an IRP already freed"});
    } else if (Irp->CurrentLocation <= 1) {
      reports.push_back({"irp-stack-overflow",
                         emu::IrpText(*record) + " with " + std::to_string(Irp->StackCount) +
                             " stack location(s) sent to " + emu::DeviceText(DeviceObject) +
                             ", which has no stack location left for it"});
    }
  }
  if (!reports.empty()) {
    emu::Emit(reports);
    // The request is neither sent nor completed: no stack location has been used up, and the IRP
    // stays with the caller. An IRP of one location gets here when the driver that received it
    // passes it on without skipping its own location.
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  // Moves one location down, for example from 3 to 2. The location that becomes current is the one
  // the caller filled in as the next.
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;
  // The index and the major function are kept in locals because the IRP may be completed and freed
  // before the dispatch routine returns. After that call only the record is used, not the packet.
  const int index = Irp->CurrentLocation;
  const UCHAR major = stack->MajorFunction;
  {
    std::lock_guard lock(emu::g_mutex);
    record->state = IrpState::InDriver;
    record->dispatched = true;
    record->lastMajor = major;
    // The result flags are cleared because a location can be used again, when a driver stops
    // completion and sends the same IRP down once more. dispatchedTo is only added to, so earlier
    // devices at this location keep counting.
    auto& location = record->locations[static_cast<size_t>(index)];
    location.dispatchedTo.push_back(DeviceObject);
    location.returnedPending = false;
    location.completionSeen = false;
    location.markedPending = false;
    // Keeps the device memory in place until the routine returns, even if the routine deletes its
    // own device or another thread completes the request.
    if (DeviceRecord* device = emu::FindDevice(DeviceObject)) ++device->activeDispatches;
  }

  PDRIVER_DISPATCH routine = emu::InvalidDeviceRequest;
  if (major <= IRP_MJ_MAXIMUM_FUNCTION && DeviceObject->DriverObject != nullptr &&
      DeviceObject->DriverObject->MajorFunction[major] != nullptr) {
    routine = DeviceObject->DriverObject->MajorFunction[major];
  }
  emu::t_dispatching.push_back({Irp, DeviceObject});
  const KIRQL irqlBefore = KeGetCurrentIrql();
  NTSTATUS status = routine(DeviceObject, Irp);
  const KIRQL irqlAfter = KeGetCurrentIrql();
  emu::t_dispatching.pop_back();

  {
    std::lock_guard lock(emu::g_mutex);
    if (irqlAfter != irqlBefore) {
      reports.push_back({"dispatch-irql-changed",
                         emu::DeviceText(DeviceObject) + ": the " + emu::MajorName(major) +
                             " dispatch routine was entered at IRQL " +
                             std::to_string(irqlBefore) + " and returned at " +
                             std::to_string(irqlAfter)});
    }
    if (DeviceRecord* device = emu::FindDevice(DeviceObject)) {
      // If the device was deleted during the call, this may have been the last hold on it. A
      // device missing from the table is left alone.
      --device->activeDispatches;
      emu::MaybeFreeDeviceLocked(DeviceObject);
    }
    // The bound is checked again because the IRP may have been laid out with a different number of
    // locations while the routine ran.
    if (status == STATUS_PENDING && static_cast<size_t>(index) < record->locations.size()) {
      record->locations[static_cast<size_t>(index)].returnedPending = true;
      // Completion may already have passed this location on another thread, and then the missing
      // mark can be seen only here.
      emu::CheckPendingMark(*record, index, reports);
    }
  }
  emu::Emit(reports);
  return status;
}

EXTERN_C VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  emu::io_internal::CheckIrql("IofCompleteRequest", DISPATCH_LEVEL);
  std::vector<PendingReport> reports;
  std::shared_ptr<IrpRecord> record;
  emu::IrpName name;
  {
    std::unique_lock lock(emu::g_mutex);
    bool wasFreed = false;
    record = emu::LookupIrpLocked(Irp, &wasFreed);
    if (record != nullptr) {
      emu::WaitForRunningRoutines(lock, *record, Irp);
      // Read again because the wait inside WaitForRunningRoutines releases the lock, and the
      // routine or another thread may have freed the IRP in that time.
      wasFreed = record->freed;
      name = emu::NameOf(*record);
    }
    if (wasFreed) {
      reports.push_back({"irp-completed-twice",
                         "IofCompleteRequest on " + emu::Hex(Irp) + ", an IRP already freed"});
    } else if (Irp->CurrentLocation > Irp->StackCount + 1 ||
               (Irp->CurrentLocation == Irp->StackCount + 1 && record->dispatched) ||
               record->state == IrpState::Finished ||
               (record->state == IrpState::Completing && !emu::InsideCompletionOf(Irp))) {
      // Reached when the location is past the top, when a sent IRP is already back at the top,
      // when the finisher stage was reached, or when another thread is completing it. An IRP that
      // was never sent also stands at the top, but it may be completed and goes straight to
      // FinishAtTop.
      reports.push_back({"irp-completed-twice", name.Text() + " completed again"});
    }
  }
  if (!reports.empty()) {
    emu::Emit(reports);
    return;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    reports.push_back({"irp-completed-with-pending-status",
                       name.Text() + " completed with status STATUS_PENDING"});
  }
  if (IoSetCancelRoutine(Irp, nullptr) != nullptr) {
    // Removed here so a later IoCancelIrp cannot call into a finished request.
    reports.push_back({"irp-completed-with-cancel-routine",
                       name.Text() + " completed with its cancel routine still set"});
  }
  emu::Emit(reports);
  // Done before the loop changes the location the request was completed at.
  emu::LogCompletion(Irp, PriorityBoost);
  {
    std::lock_guard lock(emu::g_mutex);
    record->state = IrpState::Completing;
  }

  // Goes up one location per turn. A request with StackCount 2 completed at location 1 passes 1
  // and 2 and leaves the loop at 3. When a completion routine has stopped it, a later call resumes
  // from the location reached, not from the bottom.
  while (Irp->CurrentLocation <= Irp->StackCount) {
    const int index = Irp->CurrentLocation;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Read now because Control is cleared further down. The value is used for the check, for
    // PendingReturned and for passing the mark upward.
    const bool marked = (stack->Control & SL_PENDING_RETURNED) != 0;
    {
      std::lock_guard lock(emu::g_mutex);
      auto& location = record->locations[static_cast<size_t>(index)];
      location.completionSeen = true;
      location.markedPending = marked;
      std::vector<PDEVICE_OBJECT> passed;
      // The list has to be emptied before the devices are checked, since RequestsInsideLocked
      // would otherwise still count this request and keep a deleted device from being freed.
      passed.swap(location.dispatchedTo);
      for (PDEVICE_OBJECT device : passed) emu::MaybeFreeDeviceLocked(device);
      emu::CheckPendingMark(*record, index, reports);
    }
    emu::Emit(reports);

    Irp->PendingReturned = marked;
    const NTSTATUS status = Irp->IoStatus.Status;
    // Warnings fail NT_SUCCESS too, so they need SL_INVOKE_ON_ERROR. A cancelled request calls the
    // routine whenever SL_INVOKE_ON_CANCEL is set, whatever its status.
    const bool invoke = stack->CompletionRoutine != nullptr &&
                        ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                         (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                         (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
    // Routine and context are saved because the location is cleared before the call.
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    // The location is done with; what stays is the major function and the
    // device it went to.
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
    stack->FileObject = nullptr;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;

    // Done before the call, so that the routine sees the stack location of the driver that set it
    // as the current one.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;

    if (invoke) {
      // A routine is stored in the location below the driver that set it, so its own device is in
      // the location that is current now. The originator of the request has no location, and its
      // routine gets null.
      PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                  ? nullptr
                                  : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      {
        std::lock_guard lock(emu::g_mutex);
        // Raised before the routine is entered, so that a thread freeing or completing the IRP
        // meanwhile waits until the routine's result is known.
        ++record->routinesRunning;
      }
      emu::t_completing.push_back(Irp);
      NTSTATUS result = routine(device, Irp, context);
      emu::t_completing.pop_back();
      bool freed;
      {
        std::lock_guard lock(emu::g_mutex);
        --record->routinesRunning;
        // Taken from the record, since the routine may have freed the packet.
        freed = record->freed;
        if (result == STATUS_MORE_PROCESSING_REQUIRED && !freed &&
            record->state == IrpState::Completing) {
          // The IRP belongs to a driver again and may be sent, completed or freed. A state changed
          // in the meantime, such as InDriver after the routine sent it down again, is kept.
          record->state = IrpState::Idle;
        }
      }
      // Wakes waiters only after the new state is stored, so they judge the IRP by what the
      // routine returned.
      emu::g_routineReturned.notify_all();
      // The packet must not be touched after this result: another thread may already own it or
      // have freed it.
      if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
      if (freed) {
        reports.push_back({"irp-freed-while-pending",
                           name.Text() + ": a completion routine freed it and let completion go on"});
        emu::Emit(reports);
        return;
      }
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // With no routine to do it, the pending mark is carried up to the next location, so the
      // driver above still counts as pending. A completion routine that is called has to do this
      // itself. At the top there is no location to mark.
      IoMarkIrpPending(Irp);
    }
  }
  emu::FinishAtTop(record, reports);
  emu::Emit(reports);
}

EXTERN_C BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  emu::io_internal::CheckIrql("IoCancelIrp", DISPATCH_LEVEL);
  bool freed;
  {
    std::lock_guard lock(emu::g_mutex);
    // An address can be in use again after a free, so it counts as freed only when no live IRP has
    // it.
    freed = emu::g_freedIrps.count(Irp) != 0 && emu::g_irps.count(Irp) == 0;
  }
  if (freed) {
    emu::VerifierViolation("irp-used-after-free",
                           "IoCancelIrp on " + emu::Hex(Irp) + ", an IRP already freed");
    return FALSE;
  }
  // Taken before the cancel lock, so that a routine which releases the lock brings the count back
  // to this value even if the caller holds other spin locks.
  const size_t locksBefore = emu::HeldSpinLockCount();
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken out. A driver that sets its routine and then tests Cancel
  // therefore either sees the flag or has its routine called.
  Irp->Cancel = TRUE;
  // The exchange gives the routine to one taker only. If completion or the driver removed it
  // first, this yields null and no cancel routine runs.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine != nullptr) {
    // The routine needs this value to release the cancel spin lock at the IRQL the caller had.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    // The routine is entered holding the cancel spin lock and releases it.
    routine(device, Irp);
    if (emu::HeldSpinLockCount() > locksBefore) {
      emu::VerifierViolation("cancel-routine-kept-cancel-lock",
                             "a cancel routine returned without releasing the cancel spin lock");
    }
    return TRUE;
  }
  // Without a cancel routine the request only has its Cancel flag set, and the driver that holds
  // it goes on until it looks at the flag. The FALSE result tells the caller this.
  IoReleaseCancelSpinLock(irql);
  return FALSE;
}

// ---- requests built for a driver ------------------------------------------
namespace {

// A null irp means that the allocation was made to fail, and next is then null too.
struct BuiltRequest {
  PIRP irp = nullptr;
  PIO_STACK_LOCATION next = nullptr;
};

BuiltRequest BuildThreadedRequest(PDEVICE_OBJECT device, UCHAR major, PKEVENT event,
                                  PIO_STATUS_BLOCK iosb) {
  BuiltRequest built;
  // The fault site is consulted here because AllocateRequestIrp is not one. A driver's built
  // requests can thus fail like its own allocations, again with the stack size as the size.
  if (emu::ShouldInjectFault(emu::FaultSite::Irp, 0, static_cast<size_t>(device->StackSize))) {
    return built;
  }
  built.irp = emu::io_internal::AllocateRequestIrp(device->StackSize);
  built.irp->UserIosb = iosb;
  built.irp->UserEvent = event;
  built.irp->RequestorMode = KernelMode;
  built.irp->Flags = IRP_SYNCHRONOUS_API;
  // The location that the first IofCallDriver makes current. The builders fill it in ahead of that
  // call.
  built.next = IoGetNextIrpStackLocation(built.irp);
  built.next->MajorFunction = major;
  return built;
}

// At the top of the stack the I/O manager hands back buffered output, fills in
// the caller's status block, signals the caller's event and frees the IRP.
void FinishThreadedRequest(PIRP irp, void* output, size_t outputLength) {
  // The order matters: the data and the status block are written before the event is set, since
  // the waiting thread may read both as soon as it wakes, and they may be on its stack.
  if (output != nullptr) emu::io_internal::CopyBufferedOutput(irp, output, outputLength);
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  // Read before IoFreeIrp releases the packet it is stored in.
  PKEVENT event = irp->UserEvent;
  IoFreeIrp(irp);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

EXTERN_C PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                  PVOID InputBuffer, ULONG InputBufferLength,
                                                  PVOID OutputBuffer, ULONG OutputBufferLength,
                                                  BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                  PIO_STATUS_BLOCK IoStatusBlock) {
  if (DeviceObject == nullptr) return nullptr;
  BuiltRequest built = BuildThreadedRequest(
      DeviceObject, InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
      Event, IoStatusBlock);
  if (built.irp == nullptr) return nullptr;
  bool copyBack = emu::io_internal::SetUpControlBuffers(built.irp, built.next, IoControlCode,
                                                        InputBuffer, InputBufferLength,
                                                        OutputBuffer, OutputBufferLength);
  // Null stands for nothing to copy, as with the direct methods or a request without output, and
  // FinishThreadedRequest then skips the copy.
  void* copyBackTo = copyBack ? OutputBuffer : nullptr;
  // The values are captured by copy because the request may complete long after this function has
  // returned. The output buffer itself must still be valid then.
  emu::io_internal::SetFinisher(built.irp, [copyBackTo, OutputBufferLength](PIRP done) {
    FinishThreadedRequest(done, copyBackTo, OutputBufferLength);
  });
  return built.irp;
}

EXTERN_C PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                 PVOID Buffer, ULONG Length,
                                                 PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                                 PIO_STATUS_BLOCK IoStatusBlock) {
  if (DeviceObject == nullptr) return nullptr;
  BuiltRequest built =
      BuildThreadedRequest(DeviceObject, static_cast<UCHAR>(MajorFunction), Event, IoStatusBlock);
  if (built.irp == nullptr) return nullptr;
  PIRP irp = built.irp;
  void* copyBackTo = nullptr;
  // Other major functions get no buffer, length or offset from these arguments; their request
  // carries only the function code, the event and the status block.
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    built.next->Parameters.Read.Length = Length;
    if (StartingOffset != nullptr) built.next->Parameters.Read.ByteOffset = *StartingOffset;
    // True only for a read through a system buffer, the one case in which data has to be copied to
    // the caller at completion.
    if (emu::io_internal::SetUpTransferBuffers(irp, built.next, DeviceObject, Buffer, Length,
                                               MajorFunction == IRP_MJ_READ)) {
      copyBackTo = Buffer;
    }
  }
  emu::io_internal::SetFinisher(irp, [copyBackTo, Length](PIRP done) {
    FinishThreadedRequest(done, copyBackTo, Length);
  });
  return irp;
}

// ---- power requests -------------------------------------------------------
EXTERN_C NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // Power requests go through the same path and checks as other requests.
  return IofCallDriver(DeviceObject, Irp);
}

EXTERN_C VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
  bool first = false;
  {
    std::lock_guard lock(emu::g_mutex);
    auto it = emu::g_irps.find(Irp);
    // Every call is counted for StartNextPowerIrpCalls, but only the first for this IRP is passed
    // on, so a repeated call does not start another request. Laying the IRP out again resets the
    // count.
    if (it != emu::g_irps.end()) first = ++it->second->startNextPowerCalls == 1;
  }
  // Called after the lock is released, in keeping with the rule that g_mutex is not held while
  // other parts run.
  if (first) emu::PowerStartNextCalled(Irp);
}
