// Device installation: loading a co-installer and running the install functions
// through it in the order setup does.
#include "emu/win32/device_install.h"

#include <dlfcn.h>

#include <cstdlib>
#include <functional>

#include "emu/win32/registry_api.h"

namespace {

// A device information set holding the one device being installed.
class SingleDeviceSet {
 public:
  explicit SingleDeviceSet(emu::DevInst device) : set_(SetupDiCreateDeviceInfoList(nullptr, nullptr)) {
    element_.cbSize = sizeof element_;
    auto node = emu::GetDeviceNode(device);
    opened_ = node && SetupDiOpenDeviceInfoA(set_, node->instanceId.c_str(), nullptr, 0, &element_);
  }
  ~SingleDeviceSet() { SetupDiDestroyDeviceInfoList(set_); }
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
void RunInstallFunction(const emu::CoInstallerLibrary& library, SingleDeviceSet& device,
                        DI_FUNCTION function, bool forcePostProcessing,
                        const std::function<DWORD()>& defaultHandling,
                        emu::InstallOutcome& outcome) {
  COINSTALLER_CONTEXT_DATA context{};
  context.PostProcessing = FALSE;
  context.InstallResult = NO_ERROR;
  DWORD result = library.Call(function, device.set(), device.element(), &context);
  outcome.calls.push_back({function, false, result});
  bool postProcessingRequested = (result == ERROR_DI_POSTPROCESSING_REQUESTED);
  if (result != NO_ERROR && !postProcessingRequested) {
    outcome.error = result;
    return;
  }
  DWORD installResult = defaultHandling ? defaultHandling() : NO_ERROR;
  if (postProcessingRequested || forcePostProcessing) {
    context.PostProcessing = TRUE;
    context.InstallResult = installResult;
    installResult = library.Call(function, device.set(), device.element(), &context);
    outcome.calls.push_back({function, true, installResult});
  }
  if (installResult != NO_ERROR) outcome.error = installResult;
}

// Setup's own installation step: the function driver and the software key.
DWORD InstallDefault(SingleDeviceSet& device, const emu::InstallOptions& options) {
  if (!options.service.empty() &&
      !SetupDiSetDeviceRegistryPropertyA(device.set(), device.element(), SPDRP_SERVICE,
                                         reinterpret_cast<const BYTE*>(options.service.c_str()),
                                         static_cast<DWORD>(options.service.size() + 1))) {
    return GetLastError();
  }
  HKEY driverKey = SetupDiCreateDevRegKeyA(device.set(), device.element(), DICS_FLAG_GLOBAL, 0,
                                           DIREG_DRV, nullptr, nullptr);
  if (driverKey == (HKEY)INVALID_HANDLE_VALUE) return GetLastError();
  RegCloseKey(driverKey);
  return NO_ERROR;
}

struct Prepared {
  std::unique_ptr<emu::CoInstallerLibrary> library;
  std::unique_ptr<SingleDeviceSet> device;
  DWORD error = NO_ERROR;
  std::string detail;
};

Prepared Prepare(emu::DevInst devInst, const emu::InstallOptions& options) {
  Prepared prepared;
  prepared.library = emu::CoInstallerLibrary::Load(options.coInstallerPath, &prepared.detail);
  if (!prepared.library) {
    prepared.error = ERROR_INVALID_COINSTALLER;
    return prepared;
  }
  prepared.device = std::make_unique<SingleDeviceSet>(devInst);
  if (!prepared.device->opened()) prepared.error = ERROR_NO_SUCH_DEVINST;
  return prepared;
}

}  // namespace

namespace emu {

std::unique_ptr<CoInstallerLibrary> CoInstallerLibrary::Load(const std::string& path,
                                                             std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = dlerror();
    return nullptr;
  }
  void* entry = dlsym(handle, "OrvCoInstaller");
  if (entry == nullptr) {
    if (error != nullptr) *error = "no entry point OrvCoInstaller in " + path;
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<CoInstallerLibrary>(
      new CoInstallerLibrary(handle, reinterpret_cast<COINSTALLER_PROC>(entry)));
}

CoInstallerLibrary::~CoInstallerLibrary() { dlclose(handle_); }

DWORD CoInstallerLibrary::Call(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA element,
                               PCOINSTALLER_CONTEXT_DATA context) const {
  return entry_(function, set, element, context);
}

std::string DefaultCoInstallerPath() {
  if (const char* path = std::getenv("ORV_COINSTALLER"); path != nullptr && *path != '\0') {
    return path;
  }
#ifdef ORV_COINSTALLER_PATH
  return ORV_COINSTALLER_PATH;
#else
  return "OrvCoInstaller.so";
#endif
}

InstallOutcome InstallDevice(DevInst device, const InstallOptions& options) {
  InstallOutcome outcome;
  Prepared prepared = Prepare(device, options);
  if (prepared.error != NO_ERROR) {
    outcome.error = prepared.error;
    outcome.detail = prepared.detail;
    return outcome;
  }
  RunInstallFunction(*prepared.library, *prepared.device, DIF_INSTALLDEVICE,
                     options.postProcessInstall,
                     [&] { return InstallDefault(*prepared.device, options); }, outcome);
  if (outcome.error != NO_ERROR) return outcome;
  RunInstallFunction(*prepared.library, *prepared.device, DIF_NEWDEVICEWIZARD_FINISHINSTALL, false,
                     nullptr, outcome);
  return outcome;
}

InstallOutcome RemoveDevice(DevInst device, const InstallOptions& options) {
  InstallOutcome outcome;
  Prepared prepared = Prepare(device, options);
  if (prepared.error != NO_ERROR) {
    outcome.error = prepared.error;
    outcome.detail = prepared.detail;
    return outcome;
  }
  RunInstallFunction(*prepared.library, *prepared.device, DIF_REMOVE, false,
                     [&]() -> DWORD {
                       return RemoveDeviceNode(device) ? NO_ERROR : ERROR_CANT_REMOVE_DEVINST;
                     },
                     outcome);
  return outcome;
}

InstallOutcome CallInstallFunction(DevInst device, DI_FUNCTION function,
                                   const InstallOptions& options) {
  InstallOutcome outcome;
  Prepared prepared = Prepare(device, options);
  if (prepared.error != NO_ERROR) {
    outcome.error = prepared.error;
    outcome.detail = prepared.detail;
    return outcome;
  }
  RunInstallFunction(*prepared.library, *prepared.device, function, false, nullptr, outcome);
  return outcome;
}

}  // namespace emu
