// The embedding API: build an emulated Windows machine, load the UsbTivOrv
// driver, plug Tivane Orv sensors into it and drive everything an
// application, a test or a tool needs, from one object.
//
//   emu::machine::Machine machine;               // boots the kernel (virtual clock)
//   machine.LoadDriver();                        // DriverEntry of UsbTivOrv
//   emu::machine::Sensor& sensor = machine.Plug();   // setup with the co-installer,
//                                                    // AddDevice, start
//   HANDLE port = CreateFileA(sensor.PortName().c_str(), ...);   // Win32, see win32_comm.h
//   sensor.InjectReceived(bytes);                // the sensor sends bytes to the host
//   machine.AdvanceClock(std::chrono::seconds(1));
//   CloseHandle(port);
//   emu::machine::ShutdownReport report = machine.Shutdown();  // unload checks
//
// One machine runs per process at a time. The thread that creates it becomes
// an emulated thread; every other thread that calls into the machine or the
// Win32 functions holds an ApplicationThread while it does.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "devices/orv_sensor.h"
#include "driver/platform/nt_io.h"
#include "emu/kernel/device_tree.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/scheduler.h"
#include "emu/kernel/verifier.h"
#include "emu/usb/bus_driver.h"
#include "emu/usb/wire_log.h"

namespace emu::machine {

enum class Clock {
  Virtual,  // time moves only when everything is idle, or when advanced: tests
  Real,     // wall-clock time: live use
};

struct MachineOptions {
  Clock clock = Clock::Virtual;
  // The clock tick in 100-ns units: timers expire, and time limits end, at
  // the first tick at or after their due time. emu::kMultiprocessorTick
  // (15.625 ms), emu::kUniprocessorTick (10.0144 ms) or emu::kFinestTick (1 ms,
  // what an application's timeBeginPeriod(1) gets).
  int64_t timerResolution = KernelOptions{}.timerResolution;
  // Processors, each running its own DPCs (1 to 32).
  int processors = KernelOptions{}.processors;
  // A .reg file loaded into the fresh registry at boot; empty: nothing loaded.
  std::string registryFile;
  // The co-installer device installation runs (default: the one the build made,
  // or the library named by ORV_COINSTALLER).
  std::string coInstallerPath;
  // Sizes of the non-paged and the paged pool (the 32-bit platform's by
  // default); a driver's request for more than is left fails.
  size_t nonPagedPoolBytes = kDefaultNonPagedPoolBytes;
  size_t pagedPoolBytes = kDefaultPagedPoolBytes;
  // False: verifier reports are only collected (Shutdown returns them); true:
  // the first one prints and aborts, as the kernel's default does.
  bool abortOnVerifierReport = false;
};

// A thread of the application: registers the calling thread with the
// machine's scheduler for its lifetime, so its waits take part in the clock.
// As it ends, the requests it left outstanding are cancelled and waited for,
// as at a thread's exit on Windows: a thread whose overlapped requests must
// go on stays until they have ended.
using ApplicationThread = emu::AttachedThread;

enum class SensorModel {
  // Communications interface with its interrupt pipe, and a data interface
  // with the two bulk pipes.
  OrvTwoInterface,
  // All three pipes on one interface.
  OrvSingleInterface,
};

struct SensorSpec {
  SensorModel model = SensorModel::OrvTwoInterface;
  // The USB serial number: the last part of the device's instance ID. Plugging
  // the same serial again finds the device installed already.
  std::string serial = "ORV0000001";
  std::string description = "Tivane Orv biometric sensor";
  // Sends back on bulk IN what it receives on bulk OUT (a loopback plug).
  bool loopback = true;
  // The sensor's loopback buffer: bulk OUT is NAKed while it is full.
  size_t loopbackCapacity = devices::SensorOptions{}.loopbackCapacity;
  // How many of the newest bulk-OUT bytes ReceivedFromHost keeps, and how
  // many data bytes of the newest events the wire log keeps (a long-running
  // session sets both low and streams the wire log instead).
  size_t receivedRecordLimit = devices::SensorOptions{}.receivedRecordLimit;
  size_t wireRetention = emu::usb::WireLog::kDefaultRetainedBytes;
};

// Line states and one-shot events a sensor reports in its serial state.
struct SerialState {
  bool dcd = false;
  bool dsr = false;
  bool ring = false;
  bool breakDetected = false;  // one-shot
  bool framingError = false;   // one-shot
  bool parityError = false;    // one-shot
  bool overrun = false;        // one-shot
  uint16_t Bitmap() const;
};

// One plugged sensor: its identity in the machine and its controls. Owned by
// the machine; valid until the machine shuts down.
class Sensor {
 public:
  // ---- identity ----
  const std::string& InstanceId() const { return instanceId_; }
  DevInst Node() const { return node_; }
  // "COM3" as published once the port has started (the device's "PortName");
  // empty before.
  std::string PortName() const;
  // What Plug and Play answered the last time it started the device. A start
  // that failed was followed by the removal: the sensor stays on the bus but
  // has no port any more (Start, Restart and Unplug answer STATUS_NO_SUCH_DEVICE).
  NTSTATUS StartStatus() const { return startStatus_; }
  bool Present() const { return bus_->Present(); }
  PDEVICE_OBJECT PhysicalDeviceObject() const { return bus_->Pdo(); }

  // ---- what the sensor sends ----
  // Bytes arriving from the line, sent to the host on bulk IN.
  void InjectReceived(std::span<const uint8_t> bytes);
  void InjectReceived(std::string_view text);
  // A serial-state notification: the lines held from now on, with the
  // one-shot events reported once.
  void SetSerialState(const SerialState& state);
  // The lines stay as they are; the errors are reported once.
  void SignalLineErrors(bool framing, bool parity, bool overrun);
  void SignalBreak();
  // The sensor signals remote wake-up to the host.
  void SignalRemoteWake();

  // ---- what the sensor holds ----
  // Bulk-OUT bytes in order (the newest receivedRecordLimit of them), and
  // how many there were in all.
  std::vector<uint8_t> ReceivedFromHost() const;
  uint64_t ReceivedCount() const;
  devices::LineCoding LineCoding() const;
  uint16_t ControlLines() const;  // bit 0 DTR, bit 1 RTS, as last set by the host
  // Everything that crossed the wire: class requests, control lines, bulk
  // bytes, aborts and resets.
  const emu::usb::WireLog& Wire() const;
  emu::usb::WireLog& Wire();

  // ---- misbehaving ----
  // Every later class request (line coding, control lines) is refused.
  void StallClassRequests();
  // Every later class request is answered after this delay (past one second
  // the driver gives up on it).
  void SlowClassRequests(std::chrono::microseconds delay);
  // Class requests answered promptly again.
  void RestoreClassRequests();
  // While false, the sensor takes nothing on bulk OUT.
  void SetTakingData(bool taking);
  // Stall the pipe of that endpoint until the host resets it.
  void StallEndpoint(uint8_t endpointAddress);
  // The sensor drops off the bus: everything outstanding fails and every
  // later transfer too. Plug and Play is not told; Machine::Unplug with
  // Removal::Surprise does that.
  void Vanish();

  // The simulated device and its bus connection, for anything else.
  devices::OrvSensor& Device() { return *device_; }
  emu::usb::UsbBusDevice& Bus() { return *bus_; }

 private:
  friend class Machine;
  Sensor() = default;
  void NoteIfGone();
  std::shared_ptr<devices::OrvSensor> device_;
  std::unique_ptr<emu::usb::UsbBusDevice> bus_;
  std::string instanceId_;
  DevInst node_ = kNoDevInst;
  NTSTATUS startStatus_ = STATUS_PENDING;
  uint16_t lines_ = 0;  // serial-state lines last reported
  bool removed_ = false;  // Plug and Play no longer has it (or will not, once the removal ends)
  // Surprise-removed, with the remove request waiting for the last open
  // handle to go.
  std::atomic<bool> removalPending_{false};
};

enum class Removal {
  Orderly,   // query-remove, then remove: refused while the port is open
  // The sensor is gone: surprise removal at once; the remove request follows
  // when no handle to the port is open any more (at once if none is).
  Surprise,
};

// What shutting down found.
struct ShutdownReport {
  size_t handlesLeftOpen = 0;  // Win32 handles the application did not close
  std::vector<VerifierReport> reports;  // every verifier report of the run
  bool Clean() const { return handlesLeftOpen == 0 && reports.empty(); }
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  // Shuts down if that was not done.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Loads UsbTivOrv as the system would: its service key, then DriverEntry.
  // Returns the entry's status.
  NTSTATUS LoadDriver();
  bool DriverLoaded() const;
  PDRIVER_OBJECT Driver() const;

  // A sensor arrives on the bus: setup installs it the first time (the
  // co-installer gives it its COM number), the driver's AddDevice, then the
  // start. See Sensor::StartStatus for how the start went.
  Sensor& Plug(const SensorSpec& plan = {});
  // Leaves the sensor in the machine's list (its wire log stays readable).
  NTSTATUS Unplug(Sensor& sensor, Removal removal = Removal::Orderly);
  // Query-stop and stop (refused while the port is open); Start starts it again.
  NTSTATUS Stop(Sensor& sensor);
  NTSTATUS Start(Sensor& sensor);
  // Stop, then start again.
  NTSTATUS Restart(Sensor& sensor);
  std::vector<Sensor*> Sensors();

  // The system goes to sleep (S3 by default) and back to working. Sleep
  // returns the first refusal (an open port refuses) or STATUS_SUCCESS.
  NTSTATUS SleepSystem(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
  NTSTATUS WakeSystem();

  // The calling thread sleeps this long in machine time; everything due in
  // between runs, in order.
  void AdvanceClock(std::chrono::microseconds duration);
  // Returns once every emulated thread waits and nothing is due.
  void WaitForIdle();
  // Machine time since boot.
  std::chrono::microseconds Now() const;

  // Verifier reports so far, taken (they are not in the shutdown report then).
  std::vector<VerifierReport> TakeReports();

  // Closes what the application left open, removes the sensors, unloads the
  // driver with its unload checks and shuts the kernel down with its leak
  // checks. Idempotent: later calls return an empty report.
  ShutdownReport Shutdown();
  bool Running() const { return running_; }

 private:
  std::vector<PDEVICE_OBJECT> PresentStacks() const;
  void FinishPendingRemovals();
  std::mutex sensorsMutex_;  // the list itself, for the file-closed hook
  MachineOptions options_;
  bool running_ = false;
  VerifierHandler previousHandler_;
  struct Loaded;
  std::unique_ptr<Loaded> driver_;
  std::vector<std::unique_ptr<Sensor>> sensors_;
};

}  // namespace emu::machine
