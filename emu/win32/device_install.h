// Device installation as setup runs it: a device's co-installer is loaded from its
// library and called for each install function, before (and, where it applies,
// after) setup's own handling of that step.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "emu/kernel/device_tree.h"
#include "emu/win32/setupapi.h"

namespace emu {

// A loaded co-installer: the library stays loaded while this object lives.
class CoInstallerLibrary {
 public:
  // Loads the library and finds its entry point; null with the reason in `error`.
  static std::unique_ptr<CoInstallerLibrary> Load(const std::string& path, std::string* error);
  ~CoInstallerLibrary();
  CoInstallerLibrary(const CoInstallerLibrary&) = delete;
  CoInstallerLibrary& operator=(const CoInstallerLibrary&) = delete;

  DWORD Call(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA element,
             PCOINSTALLER_CONTEXT_DATA context) const;

 private:
  CoInstallerLibrary(void* handle, COINSTALLER_PROC entry) : handle_(handle), entry_(entry) {}
  void* handle_;
  COINSTALLER_PROC entry_;
};

// The sensor's co-installer as the build placed it; the environment variable
// ORV_COINSTALLER names another library instead.
std::string DefaultCoInstallerPath();

struct InstallOptions {
  std::string coInstallerPath = DefaultCoInstallerPath();
  // Call the co-installer back after setup's own installation step even when it
  // did not ask for it.
  bool postProcessInstall = true;
  // The function driver recorded for the device ("Service").
  std::string service = "UsbTivOrv";
};

// One call of the co-installer, as setup made it.
struct CoInstallerCall {
  DI_FUNCTION function = 0;
  bool postProcessing = false;
  DWORD result = NO_ERROR;
};

struct InstallOutcome {
  DWORD error = NO_ERROR;  // NO_ERROR, or the error that ended the installation
  std::string detail;      // why the co-installer could not be loaded
  std::vector<CoInstallerCall> calls;
};

// Installs the device of that node: DIF_INSTALLDEVICE (pre-processing, setup's
// own installation, post-processing), then DIF_NEWDEVICEWIZARD_FINISHINSTALL. A
// pre-processing error stops the installation there.
InstallOutcome InstallDevice(DevInst device, const InstallOptions& options = {});
// Removes the device: DIF_REMOVE pre-processing, then the node and its registry
// keys go.
InstallOutcome RemoveDevice(DevInst device, const InstallOptions& options = {});
// One install function with no handling of setup's own in between (a property
// change, for instance).
InstallOutcome CallInstallFunction(DevInst device, DI_FUNCTION function,
                                   const InstallOptions& options = {});

}  // namespace emu
