// Device installation: finding the device's install in the setup information
// file, loading the co-installer it registers and running the install
// functions through it in the order setup does.
#include "emu/win32/device_install.h"

#include <dlfcn.h>

#include <cstdlib>
#include <functional>

#include "emu/kernel/registry_store.h"
#include "emu/win32/inf_file.h"
#include "emu/win32/registry_api.h"

namespace {

// The AddReg flag of a multi-string value.
constexpr unsigned long kAddRegMultiSz = 0x00010000;

// A device information set holding the one device being installed.
class SingleDeviceSet {
 public:
  // The device is opened by its instance ID. If no node exists for the handle, the open call is
  // skipped and opened_ ends up false, so callers must check opened() before they use element().
  explicit SingleDeviceSet(emu::DevInst device) : set_(SetupDiCreateDeviceInfoList(nullptr, nullptr)) {
    // SetupAPI checks cbSize to identify the structure version, so it has to be set before the
    // open call fills the element.
    element_.cbSize = sizeof element_;
    auto node = emu::GetDeviceNode(device);
    opened_ = node && SetupDiOpenDeviceInfoA(set_, node->instanceId.c_str(), nullptr, 0, &element_);
  }
  ~SingleDeviceSet() { SetupDiDestroyDeviceInfoList(set_); }
  // The destructor destroys the set, so a copy would destroy the same handle twice.
  SingleDeviceSet(const SingleDeviceSet&) = delete;
  SingleDeviceSet& operator=(const SingleDeviceSet&) = delete;

  bool opened() const { return opened_; }
  HDEVINFO set() const { return set_; }
  PSP_DEVINFO_DATA element() { return &element_; }

 private:
  HDEVINFO set_;
  SP_DEVINFO_DATA element_{};
  bool opened_ = false;
};

// Runs one install function: the co-installer's pre-processing, setup's own
// handling, and the co-installer's post-processing when it asked for it (or the
// options say so). A pre-processing error skips the rest.
void RunInstallFunction(const emu::CoInstallerLibrary* library, SingleDeviceSet& device,
                        DI_FUNCTION function, bool forcePostProcessing,
                        const std::function<DWORD()>& defaultHandling,
                        emu::InstallOutcome& outcome) {
  // outcome.error is written only on failure, here and below, so a successful step leaves the
  // value it already had.
  if (library == nullptr) {
    // No co-installer registered: setup's own handling alone.
    DWORD installResult = defaultHandling ? defaultHandling() : NO_ERROR;
    if (installResult != NO_ERROR) outcome.error = installResult;
    return;
  }
  // One context serves both calls, so private data the co-installer stores in it while
  // pre-processing is still there when it post-processes.
  COINSTALLER_CONTEXT_DATA context{};
  context.PostProcessing = FALSE;
  context.InstallResult = NO_ERROR;
  DWORD result = library->Call(function, device.set(), device.element(), &context);
  outcome.calls.push_back({function, false, result});
  // This code is a request, not a failure. With it, the log in outcome.calls gets two entries,
  // first {function, false, ERROR_DI_POSTPROCESSING_REQUESTED}, then {function, true, final
  // result}.
  bool postProcessingRequested = (result == ERROR_DI_POSTPROCESSING_REQUESTED);
  if (result != NO_ERROR && !postProcessingRequested) {
    outcome.error = result;
    return;
  }
  // An empty handler counts as success, which lets callers pass nullptr when the co-installer
  // alone has work to do.
  DWORD installResult = defaultHandling ? defaultHandling() : NO_ERROR;
  if (postProcessingRequested || forcePostProcessing) {
    context.PostProcessing = TRUE;
    context.InstallResult = installResult;
    // The co-installer sees setup's result in the context, and what it returns replaces that
    // result. It can therefore turn a success into an error or the reverse, and its answer is what
    // reaches outcome.error.
    installResult = library->Call(function, device.set(), device.element(), &context);
    outcome.calls.push_back({function, true, installResult});
  }
  if (installResult != NO_ERROR) outcome.error = installResult;
}

// Setup's own installation step: the function driver the file names, and the
// software (driver) key with the values the file's AddReg puts there: the
// page provider, and the co-installer registration.
DWORD InstallDefault(SingleDeviceSet& device, const emu::inf::DeviceInstall& install) {
  // A file that names no service leaves the property untouched. The size counts the terminating
  // null, so a four-letter name is written as 5 bytes. A failure here returns before the driver
  // key is created.
  if (!install.service.empty() &&
      !SetupDiSetDeviceRegistryPropertyA(device.set(), device.element(), SPDRP_SERVICE,
                                         reinterpret_cast<const BYTE*>(install.service.c_str()),
                                         static_cast<DWORD>(install.service.size() + 1))) {
    return GetLastError();
  }
  HKEY driverKey = SetupDiCreateDevRegKeyA(device.set(), device.element(), DICS_FLAG_GLOBAL, 0,
                                           DIREG_DRV, nullptr, nullptr);
  // SetupAPI reports failure here with INVALID_HANDLE_VALUE rather than null, so a null test would
  // miss it.
  if (driverKey == (HKEY)INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<emu::inf::RegEntry> values = install.driverKeyValues;
  // The registration goes through the same loop as the file's own values and is written last. It
  // lists every co-installer found, although Prepare loads just the first.
  if (!install.coInstallers.empty()) {
    emu::inf::RegEntry registration;
    registration.name = "CoInstallers32";
    registration.flags = kAddRegMultiSz;
    registration.data = install.coInstallers;
    values.push_back(registration);
  }
  DWORD error = NO_ERROR;
  // One failed value does not stop the others: the loop goes on, the first error is kept, and the
  // key is closed on the way out.
  for (const emu::inf::RegEntry& entry : values) {
    std::string data;
    DWORD type = REG_SZ;
    if ((entry.flags & kAddRegMultiSz) == kAddRegMultiSz) {
      type = REG_MULTI_SZ;
      // Each string gets its own null and the list one more, so {"a", "bc"} becomes a\0bc\0\0, 6
      // bytes. The size must come from data.size(), since a C string length would stop at the
      // first null.
      for (const std::string& text : entry.data) data += text + '\0';
      data += '\0';
    } else {
      // Without the multi-string flag only the first item is written, as REG_SZ. An entry with no
      // data becomes an empty string of one null byte.
      data = (entry.data.empty() ? std::string() : entry.data[0]) + '\0';
    }
    LONG status = RegSetValueExA(driverKey, entry.name.c_str(), 0, type,
                                 reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS && error == NO_ERROR) error = static_cast<DWORD>(status);
  }
  RegCloseKey(driverKey);
  return error;
}

// The device's hardware IDs as setup matches them: its "HardwareID" list, and
// the device ID (the instance ID without its last part), which a USB device
// always reports among them.
std::vector<std::string> HardwareIdsOf(const emu::DeviceNode& node) {
  std::vector<std::string> ids;
  std::u16string enumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" +
                           emu::registry::Utf16(node.instanceId);
  // A missing HardwareID value is not an error; the ID derived below may then be the only one.
  if (auto value = emu::registry::ReadValue(enumKey, u"HardwareID")) {
    for (const std::u16string& id : emu::registry::MultiSzOf(value->data)) {
      if (!id.empty()) ids.push_back(emu::registry::Utf8(id));
    }
  }
  // For example, USB\VID_1234&PID_5678\0001 gives USB\VID_1234&PID_5678. An instance ID without a
  // backslash adds nothing, and an ID already in the list is added again.
  size_t last = node.instanceId.rfind('\\');
  if (last != std::string::npos) ids.push_back(node.instanceId.substr(0, last));
  return ids;
}

// Everything an install function needs, valid only while error is NO_ERROR. Members are destroyed
// in reverse order, so the device set goes away before the co-installer library is unloaded.
struct Prepared {
  emu::inf::DeviceInstall install;
  std::unique_ptr<emu::CoInstallerLibrary> library;  // null: the file registers none
  std::unique_ptr<SingleDeviceSet> device;
  DWORD error = NO_ERROR;
  std::string detail;
};

// Gathers the state in order: node, matching install, co-installer, device set. The first failure
// returns at once with error set, leaving later members null, so callers must test error before
// they dereference device.
Prepared Prepare(emu::DevInst devInst, const emu::InstallOptions& options) {
  Prepared prepared;
  auto node = emu::GetDeviceNode(devInst);
  if (!node) {
    prepared.error = ERROR_NO_SUCH_DEVINST;
    return prepared;
  }
  std::string why;
  std::optional<emu::inf::File> file = emu::inf::File::Load(options.infPath, &why);
  std::optional<emu::inf::DeviceInstall> install;
  // If the file cannot be loaded the search is skipped, so a bad file and a file without a match
  // both end in ERROR_NO_COMPAT_DRIVERS; the detail text tells them apart.
  if (file) install = emu::inf::FindDeviceInstall(*file, HardwareIdsOf(*node), options.platform, &why);
  if (!install) {
    prepared.error = ERROR_NO_COMPAT_DRIVERS;
    prepared.detail = options.infPath + ": " + why;
    return prepared;
  }
  prepared.install = *install;
  if (!install->coInstallers.empty()) {
    std::string library, entry;
    if (!emu::inf::SplitProvider(install->coInstallers.front(), &library, &entry)) {
      prepared.error = ERROR_INVALID_COINSTALLER;
      prepared.detail = "CoInstallers32 entry '" + install->coInstallers.front() + "' names no entry point";
      return prepared;
    }
    // A path given in the options wins over both the environment and the name in the file.
    std::string path = options.coInstallerPath;
    if (path.empty()) {
      std::string system = emu::DefaultCoInstallerPath();
      size_t slash = system.rfind('/');
      // ORV_COINSTALLER names the library itself; otherwise the one the file
      // names, in the system directory.
      path = std::getenv("ORV_COINSTALLER") != nullptr || slash == std::string::npos
                 ? system
                 : system.substr(0, slash + 1) + library;
    }
    prepared.library = emu::CoInstallerLibrary::Load(path, entry, &prepared.detail);
    if (!prepared.library) {
      prepared.error = ERROR_INVALID_COINSTALLER;
      return prepared;
    }
  }
  prepared.device = std::make_unique<SingleDeviceSet>(devInst);
  if (!prepared.device->opened()) prepared.error = ERROR_NO_SUCH_DEVINST;
  return prepared;
}

}  // namespace

namespace emu {

std::unique_ptr<CoInstallerLibrary> CoInstallerLibrary::Load(const std::string& path,
                                                             const std::string& entryPoint,
                                                             std::string* error) {
  // RTLD_NOW resolves every symbol here, so an unresolved function fails the load instead of a
  // later call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
  // loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = dlerror();
    return nullptr;
  }
  void* entry = dlsym(handle, entryPoint.c_str());
  if (entry == nullptr) {
    if (error != nullptr) *error = "no entry point " + entryPoint + " in " + path;
    // No object owns the handle yet, so it has to be closed by hand on this path.
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<CoInstallerLibrary>(
      new CoInstallerLibrary(handle, reinterpret_cast<COINSTALLER_PROC>(entry)));
}

// Unloading invalidates entry_, so no Call may be running or follow once the object is gone.
CoInstallerLibrary::~CoInstallerLibrary() { dlclose(handle_); }

DWORD CoInstallerLibrary::Call(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA element,
                               PCOINSTALLER_CONTEXT_DATA context) const {
  return entry_(function, set, element, context);
}

std::string DefaultCoInstallerPath() {
  // The environment comes first, then the path fixed at build time, then a bare file name. An
  // empty variable counts as unset.
  if (const char* path = std::getenv("ORV_COINSTALLER"); path != nullptr && *path != '\0') {
    return path;
  }
#ifdef ORV_COINSTALLER_PATH
  return ORV_COINSTALLER_PATH;
#else
  return "OrvCoInstaller.dll";
#endif
}

std::string DefaultInfPath() {
  if (const char* path = std::getenv("ORV_INF"); path != nullptr && *path != '\0') return path;
#ifdef ORV_INF_PATH
  return ORV_INF_PATH;
#else
  return "UsbTivOrv.inf";
#endif
}

// The choice follows the pointer size of this build: 8 bytes gives NTamd64, anything else NTx86.
std::string DefaultInfPlatform() { return sizeof(void*) == 8 ? "NTamd64" : "NTx86"; }

// Preparation errors are copied out before any install function runs, so outcome.calls gains no
// entries in that case.
InstallOutcome InstallDevice(DevInst device, const InstallOptions& options) {
  InstallOutcome outcome;
  Prepared prepared = Prepare(device, options);
  if (prepared.error != NO_ERROR) {
    outcome.error = prepared.error;
    outcome.detail = prepared.detail;
    return outcome;
  }
  RunInstallFunction(prepared.library.get(), *prepared.device, DIF_INSTALLDEVICE,
                     options.postProcessInstall,
                     [&] { return InstallDefault(*prepared.device, prepared.install); }, outcome);
  // The finish step runs only after a successful install. It has no default handling, so without a
  // co-installer it does nothing.
  if (outcome.error != NO_ERROR) return outcome;
  RunInstallFunction(prepared.library.get(), *prepared.device, DIF_NEWDEVICEWIZARD_FINISHINSTALL, false,
                     nullptr, outcome);
  return outcome;
}

// Removal needs the same preparation as installation: if the setup file no longer matches the
// device, this returns the error and the node stays.
InstallOutcome RemoveDevice(DevInst device, const InstallOptions& options) {
  InstallOutcome outcome;
  Prepared prepared = Prepare(device, options);
  if (prepared.error != NO_ERROR) {
    outcome.error = prepared.error;
    outcome.detail = prepared.detail;
    return outcome;
  }
  // The co-installer's pre-processing runs while the node still exists, and an error from it keeps
  // the node in place. Post-processing, if requested, comes after the removal attempt.
  RunInstallFunction(prepared.library.get(), *prepared.device, DIF_REMOVE, false,
                     [&]() -> DWORD {
                       return RemoveDeviceNode(device) ? NO_ERROR : ERROR_CANT_REMOVE_DEVINST;
                     },
                     outcome);
  return outcome;
}

// Sends a single function to the co-installer with no handling by setup. If none is registered,
// nothing is called and no error is set.
InstallOutcome CallInstallFunction(DevInst device, DI_FUNCTION function,
                                   const InstallOptions& options) {
  InstallOutcome outcome;
  Prepared prepared = Prepare(device, options);
  if (prepared.error != NO_ERROR) {
    outcome.error = prepared.error;
    outcome.detail = prepared.detail;
    return outcome;
  }
  RunInstallFunction(prepared.library.get(), *prepared.device, function, false, nullptr, outcome);
  return outcome;
}

}  // namespace emu
