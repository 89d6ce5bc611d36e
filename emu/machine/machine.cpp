// The embedding API over the emulated kernel, its Plug and Play and power
// managers, the USB bus driver, the simulated sensors and the user-mode
// subset.
#include "emu/machine/machine.h"

#include <stdexcept>

#include "emu/kernel/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/object_namespace.h"
#include "emu/kernel/pnp_manager.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/power_manager.h"
#include "emu/kernel/reg_file.h"
#include "emu/kernel/registry_store.h"
#include "emu/win32/device_install.h"
#include "emu/win32/setupapi.h"
#include "emu/win32/win32_handles.h"

// The driver's entry point, as the loader finds it in the image.
EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace emu::machine {
namespace {

constexpr uint32_t kDriverPoolTag = 0x584D4F43;  // 'XMOC': "COMX" in memory
constexpr char16_t kService[] = u"UsbTivOrv";
constexpr char kDeviceId[] = "USB\\VID_7E1A&PID_0C01";
// The kernel clock counts in 100-ns units, so 250 microseconds become 2500.
constexpr int64_t kUnitsPerMicrosecond = 10;

}  // namespace

// Constructing this loads the driver and runs its entry point, so EntryStatus can be read straight
// afterwards.
struct Machine::Loaded {
  explicit Loaded() : driver(kService, DriverEntry, kDriverPoolTag) {}
  LoadedDriver driver;
};

// ---- SerialState and Sensor ---------------------------------------------------
uint16_t SerialState::Bitmap() const {
  uint16_t bitmap = 0;
  if (dcd) bitmap |= devices::kStateDcd;
  if (dsr) bitmap |= devices::kStateDsr;
  if (ring) bitmap |= devices::kStateRing;
  if (breakDetected) bitmap |= devices::kStateBreak;
  if (framingError) bitmap |= devices::kStateFraming;
  if (parityError) bitmap |= devices::kStateParity;
  if (overrun) bitmap |= devices::kStateOverrun;
  return bitmap;
}

// Returns an empty string unless the stored name resolves to a device in this sensor's own stack.
// A stored COM3, for example, is looked up as \DosDevices\COM3, and the device found must be met
// on the walk up from the bus device.
std::string Sensor::PortName() const {
  auto value = registry::ReadValue(registry::Utf16(HardwareKeyPath(instanceId_)), u"PortName");
  if (!value) return {};
  std::u16string name = registry::TextOf(value->data);
  while (!name.empty() && name.back() == u'\0') name.pop_back();
  // Named only while the port is published, and only by a name that leads
  // to this sensor's own port: a key can still hold a name another device
  // has now.
  if (name.empty()) return {};
  ResolvedName resolved = ResolveDeviceName(u"\\DosDevices\\" + name);
  if (!NT_SUCCESS(resolved.status) || resolved.device == nullptr) return {};
  for (PDEVICE_OBJECT device = bus_->Pdo(); device != nullptr; device = device->AttachedDevice) {
    if (device == resolved.device) return registry::Utf8(name);
  }
  return {};
}

// Call it only once the system is idle, or a removal still under way is missed. After removed_ is
// set, Unplug, Stop, Start and Restart refuse the sensor and power changes pass it by.
void Sensor::NoteIfGone() {
  // No port device above the bus: a failed start was followed by its removal
  // (or there never was one). Plug and Play has nothing left to remove.
  if (bus_->Pdo()->AttachedDevice == nullptr) removed_ = true;
}

void Sensor::InjectReceived(std::span<const uint8_t> bytes) { device_->InjectReceived(bytes); }

void Sensor::InjectReceived(std::string_view text) {
  device_->InjectReceived({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void Sensor::SetSerialState(const SerialState& state) {
  uint16_t bitmap = state.Bitmap();
  // Only DCD and DSR are remembered, as they are lasting levels while the other bits report
  // events. With dcd and ring set, both are sent now, but a later SignalBreak sends DCD and break,
  // so the carrier does not seem to drop and the ring is not repeated.
  lines_ = bitmap & (devices::kStateDcd | devices::kStateDsr);
  device_->SendSerialState(bitmap);
}

void Sensor::SignalLineErrors(bool framing, bool parity, bool overrun) {
  uint16_t bitmap = lines_;
  if (framing) bitmap |= devices::kStateFraming;
  if (parity) bitmap |= devices::kStateParity;
  if (overrun) bitmap |= devices::kStateOverrun;
  device_->SendSerialState(bitmap);
}

void Sensor::SignalBreak() { device_->SendSerialState(lines_ | devices::kStateBreak); }

void Sensor::SignalRemoteWake() { bus_->SignalWake(); }

std::vector<uint8_t> Sensor::ReceivedFromHost() const { return device_->ReceivedFromHost(); }
uint64_t Sensor::ReceivedCount() const { return device_->ReceivedCount(); }

devices::LineCoding Sensor::LineCoding() const { return device_->CurrentLineCoding(); }

uint16_t Sensor::ControlLines() const { return device_->ControlLineState(); }

const emu::usb::WireLog& Sensor::Wire() const { return bus_->Wire(); }
emu::usb::WireLog& Sensor::Wire() { return bus_->Wire(); }

namespace {
void SetClassRequests(devices::OrvSensor& device, devices::Behaviour behaviour) {
  for (uint8_t request : {devices::kSetLineCoding, devices::kGetLineCoding, devices::kSetControlLineState,
                          devices::kSendBreak}) {
    device.SetRequestBehaviour(request, behaviour);
  }
}
}  // namespace

void Sensor::StallClassRequests() { SetClassRequests(*device_, {emu::usb::Answer::Stall, 0}); }

// The requests still succeed, only later: a delay of 500 microseconds is passed on as 5000 units.
void Sensor::SlowClassRequests(std::chrono::microseconds delay) {
  SetClassRequests(*device_, {emu::usb::Answer::Ack, delay.count() * kUnitsPerMicrosecond});
}

void Sensor::RestoreClassRequests() { SetClassRequests(*device_, {emu::usb::Answer::Ack, 0}); }

void Sensor::SetTakingData(bool taking) { device_->SetTakingBulkOut(taking); }

void Sensor::StallEndpoint(uint8_t endpointAddress) {
  device_->SetEndpointBehaviour(endpointAddress, emu::usb::Answer::Stall);
}

void Sensor::Vanish() {
  // The check makes a second call harmless, so both removal paths can use it.
  if (bus_->Present()) bus_->Unplug();
}

// ---- Machine ------------------------------------------------------------------
Machine::Machine(MachineOptions options) : options_(std::move(options)) {
  KernelOptions kernel;
  kernel.clock = options_.clock == Clock::Virtual ? ClockMode::Virtual : ClockMode::Real;
  kernel.timerResolution = options_.timerResolution;
  kernel.processors = options_.processors;
  BootKernel(kernel);
  SetPoolLimits(options_.nonPagedPoolBytes, options_.pagedPoolBytes);
  running_ = true;
  if (!options_.abortOnVerifierReport) {
    // Reports are kept for TakeReports and Shutdown; nothing stops the run.
    previousHandler_ = SetVerifierHandler([](const VerifierReport&) {});
  }
  // The hook captures this, so Shutdown has to clear it before the machine goes away. It completes
  // a surprise removal that was waiting for an open file.
  win32::SetFileClosedHook([this] { FinishPendingRemovals(); });
  if (!options_.registryFile.empty()) {
    if (auto error = LoadRegistryFile(options_.registryFile)) {
      std::string message = "cannot load " + options_.registryFile + ": line " +
                            std::to_string(error->line) + ": " + error->message;
      // A constructor that throws gets no destructor call, so the kernel, the verifier handler and
      // the hook have to be undone here.
      Shutdown();
      throw std::runtime_error(message);
    }
  }
}

Machine::~Machine() {
  if (running_) Shutdown();
}

// Repeated calls return the first result while the driver stays loaded. After a failed entry
// driver_ is empty again, so the next call runs the entry point anew.
NTSTATUS Machine::LoadDriver() {
  if (driver_ != nullptr) return driver_->driver.EntryStatus();
  driver_ = std::make_unique<Loaded>();
  NTSTATUS status = driver_->driver.EntryStatus();
  // The status was copied first because the reset destroys the object that holds it.
  if (!driver_->driver.Loaded()) driver_.reset();
  return status;
}

bool Machine::DriverLoaded() const { return driver_ != nullptr && driver_->driver.Loaded(); }

PDRIVER_OBJECT Machine::Driver() const { return DriverLoaded() ? driver_->driver.Object() : nullptr; }

// Builds the simulated device, puts it on a bus device and announces that to Plug and Play. A
// failed start does not throw: the sensor is still returned, with the failure in startStatus_.
Sensor& Machine::Plug(const SensorSpec& plan) {
  if (!DriverLoaded()) throw std::logic_error("Plug: the driver is not loaded");
  std::unique_ptr<Sensor> sensor(new Sensor);
  devices::SensorOptions deviceOptions;
  deviceOptions.layout = plan.model == SensorModel::OrvSingleInterface ? devices::SingleInterfaceLayout()
                                                                       : devices::TwoInterfaceLayout();
  deviceOptions.loopback = plan.loopback;
  deviceOptions.loopbackCapacity = plan.loopbackCapacity;
  deviceOptions.receivedRecordLimit = plan.receivedRecordLimit;
  sensor->device_ = std::make_shared<devices::OrvSensor>(deviceOptions);
  emu::usb::BusDeviceOptions busOptions;
  busOptions.deviceId = kDeviceId;
  busOptions.instanceId = plan.serial;
  busOptions.description = plan.description;
  sensor->bus_ = std::make_unique<emu::usb::UsbBusDevice>(sensor->device_, busOptions);
  sensor->bus_->Wire().SetRetention(plan.wireRetention);
  // Device ID, backslash, serial: serial A1 gives USB\VID_7E1A&PID_0C01\A1. PortName finds the
  // hardware key through this same string, so it must match the node's instance ID below.
  sensor->instanceId_ = std::string(kDeviceId) + "\\" + plan.serial;

  ArrivalOptions arrival;
  arrival.node.instanceId = sensor->instanceId_;
  arrival.node.classGuid = GUID_DEVCLASS_PORTS;
  arrival.node.className = "Ports";
  arrival.node.deviceDesc = plan.description;
  arrival.node.hardwareIds = {std::string(kDeviceId) + "&REV_0100", kDeviceId};
  arrival.node.service = registry::Utf8(kService);
  std::string coInstaller = options_.coInstallerPath;
  arrival.install = [coInstaller](DevInst node) {
    InstallOptions install;
    if (!coInstaller.empty()) install.coInstallerPath = coInstaller;
    return InstallDevice(node, install).error == NO_ERROR;
  };
  ArrivalOutcome outcome = DeviceArrived(Driver(), sensor->bus_->Pdo(), arrival);
  sensor->node_ = outcome.node;
  // If adding the device failed, that status is kept, since it is the reason there is no
  // meaningful start result.
  sensor->startStatus_ = NT_SUCCESS(outcome.addDevice) ? outcome.start : outcome.addDevice;
  // A failed start may still be followed by removal work, so the stack is inspected only after the
  // system has settled.
  emu::WaitForIdle();
  sensor->NoteIfGone();
  // FinishPendingRemovals can walk this list from a thread that has just closed a file, hence the
  // lock. The list holds pointers, so the returned reference survives later Plug calls and ends
  // when Shutdown clears the list.
  std::lock_guard lock(sensorsMutex_);
  sensors_.push_back(std::move(sensor));
  return *sensors_.back();
}

namespace {

// Files open on any device of the stack above the physical device object.
bool StackHasOpenFiles(PDEVICE_OBJECT physicalDeviceObject) {
  for (PDEVICE_OBJECT device = physicalDeviceObject->AttachedDevice; device != nullptr;
       device = device->AttachedDevice) {
    // Exchanging 0 for 0 changes nothing; it is an atomic read of the count.
    if (InterlockedCompareExchange(&device->ReferenceCount, 0, 0) > 0) return true;
  }
  return false;
}

}  // namespace

// In an orderly removal the driver is asked first and may refuse, which leaves the sensor plugged
// in and usable. In a surprise removal the hardware goes first and the driver is told afterwards,
// so there is no refusal to honour.
NTSTATUS Machine::Unplug(Sensor& sensor, Removal removal) {
  if (sensor.removed_) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status;
  PDEVICE_OBJECT pdo = sensor.bus_->Pdo();
  if (removal == Removal::Orderly) {
    status = RemoveDevice(pdo);
    if (!NT_SUCCESS(status)) return status;
    sensor.Vanish();
    SetPresent(sensor.node_, false);
  } else {
    sensor.Vanish();
    SetPresent(sensor.node_, false);
    // As the system does: the remove request waits until the last handle to
    // the device has closed, so no close ever reaches a deleted device.
    status = SendPnpRequest(pdo, IRP_MN_SURPRISE_REMOVAL).status;
    emu::WaitForIdle();
    // Set only after the surprise request has been handled and the system is idle, so that a file
    // closing meanwhile cannot send the final remove too early. The call below covers the case
    // where no file is open; otherwise the hook finishes the job later.
    sensor.removalPending_.store(true);
    FinishPendingRemovals();
  }
  // Also set while the final remove is still waiting for a handle to close: for callers the sensor
  // is already gone.
  sensor.removed_ = true;
  emu::WaitForIdle();
  return status;
}

// Runs from Unplug, from Shutdown and from the file-closed hook, possibly on several threads at
// once. Sensors with nothing pending or with files still open are skipped and looked at again on
// the next call.
void Machine::FinishPendingRemovals() {
  // The pointers are copied so that the mutex is free during the requests below. A thread blocked
  // on it would still count as running, and WaitForIdle could then wait for it without end.
  std::vector<Sensor*> sensors;
  {
    std::lock_guard lock(sensorsMutex_);
    for (auto& sensor : sensors_) sensors.push_back(sensor.get());
  }
  for (Sensor* sensor : sensors) {
    PDEVICE_OBJECT pdo = sensor->bus_->Pdo();
    if (!sensor->removalPending_.load() || StackHasOpenFiles(pdo)) continue;
    // One thread finishes each removal.
    if (!sensor->removalPending_.exchange(false)) continue;
    SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
    emu::WaitForIdle();
    SetPhysicalDeviceObject(sensor->node_, nullptr);
  }
}

NTSTATUS Machine::Stop(Sensor& sensor) {
  if (sensor.removed_) return STATUS_NO_SUCH_DEVICE;
  return StopDevice(sensor.bus_->Pdo());
}

NTSTATUS Machine::Start(Sensor& sensor) {
  if (sensor.removed_) return STATUS_NO_SUCH_DEVICE;
  sensor.startStatus_ = StartDevice(sensor.bus_->Pdo());
  emu::WaitForIdle();
  sensor.NoteIfGone();
  return sensor.startStatus_;
}

NTSTATUS Machine::Restart(Sensor& sensor) {
  if (sensor.removed_) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = StopAndRestart(sensor.bus_->Pdo());
  // Unlike Start, a failed restart leaves the earlier start status in place.
  if (NT_SUCCESS(status)) sensor.startStatus_ = status;
  emu::WaitForIdle();
  sensor.NoteIfGone();
  return status;
}

// Includes removed sensors. The pointers are valid until Shutdown.
std::vector<Sensor*> Machine::Sensors() {
  std::vector<Sensor*> all;
  for (auto& sensor : sensors_) all.push_back(sensor.get());
  return all;
}

// Leaves out removed sensors, so power requests go only to stacks that are still in place.
std::vector<PDEVICE_OBJECT> Machine::PresentStacks() const {
  std::vector<PDEVICE_OBJECT> stacks;
  for (const auto& sensor : sensors_) {
    if (!sensor->removed_) stacks.push_back(sensor->bus_->Pdo());
  }
  return stacks;
}

NTSTATUS Machine::SleepSystem(SYSTEM_POWER_STATE state) {
  std::vector<PDEVICE_OBJECT> stacks = PresentStacks();
  NTSTATUS status = SetSystemPower(stacks, state);
  emu::WaitForIdle();
  return status;
}

NTSTATUS Machine::WakeSystem() {
  std::vector<PDEVICE_OBJECT> stacks = PresentStacks();
  NTSTATUS status = SetSystemPower(stacks, PowerSystemWorking);
  emu::WaitForIdle();
  return status;
}

void Machine::AdvanceClock(std::chrono::microseconds duration) {
  emu::AdvanceClock(duration.count() * kUnitsPerMicrosecond);
}

void Machine::WaitForIdle() { emu::WaitForIdle(); }

std::chrono::microseconds Machine::Now() const {
  // Rounds down to whole microseconds: 19 units give 1.
  return std::chrono::microseconds(ElapsedTime() / kUnitsPerMicrosecond);
}

std::vector<VerifierReport> Machine::TakeReports() { return TakeVerifierReports(); }

// Works from the outside in: handles, devices, driver, sensors, kernel. Each layer must be
// finished with before the one it rests on goes. A second call returns an empty report.
ShutdownReport Machine::Shutdown() {
  ShutdownReport report;
  if (!running_) return report;
  // Closing the handles comes first because an open file holds back the final remove of a sensor
  // that was pulled out.
  report.handlesLeftOpen = win32::CloseApplicationHandles();
  FinishPendingRemovals();
  win32::SetFileClosedHook(nullptr);
  for (auto& sensor : sensors_) {
    if (sensor->removed_) continue;
    // An orderly removal when the port lets it go, else the sensor is pulled.
    if (!NT_SUCCESS(Unplug(*sensor, Removal::Orderly))) Unplug(*sensor, Removal::Surprise);
  }
  if (driver_ != nullptr) {
    // Every sensor has been through removal by now, so the driver is not unloaded underneath a
    // device it still serves.
    driver_->driver.Unload();
    driver_.reset();
  }
  {
    std::lock_guard lock(sensorsMutex_);
    sensors_.clear();
  }
  ShutdownKernel();
  // Collected after the kernel has stopped, so that reports made during its shutdown are included.
  // The previous handler comes back only after that, so those reports still reach the quiet one.
  report.reports = TakeVerifierReports();
  if (!options_.abortOnVerifierReport) SetVerifierHandler(previousHandler_);
  running_ = false;
  return report;
}

}  // namespace emu::machine
