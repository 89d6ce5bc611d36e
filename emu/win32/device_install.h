// Device installation as setup runs it, from the sensor's setup information
// file (UsbTivOrv.inf): the models line for the device's hardware ID gives the
// install section, whose AddService names the function driver, whose
// .CoInstallers section registers the co-installer (loaded from its library
// and called for each install function, before and, where it applies, after
// setup's own handling of that step), and whose AddReg puts the page provider
// (EnumPropPages32) in the device's driver key.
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
  static std::unique_ptr<CoInstallerLibrary> Load(const std::string& path, const std::string& entryPoint,
                                                   std::string* error);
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
// The setup information file of the sources; the environment variable ORV_INF
// names another.
std::string DefaultInfPath();
// The platform decoration the emulated machine's setup looks for ("NTamd64"
// on a 64-bit build, "NTx86" on a 32-bit one).
std::string DefaultInfPlatform();

struct InstallOptions {
  std::string infPath = DefaultInfPath();
  std::string platform = DefaultInfPlatform();
  // Where the co-installer library the file names is found: empty, the
  // emulated system directory the build puts it in (or ORV_COINSTALLER);
  // otherwise this library is loaded instead.
  std::string coInstallerPath;
  // Call the co-installer back after setup's own installation step even when it
  // did not ask for it.
  bool postProcessInstall = true;
};

// One call of the co-installer, as setup made it.
struct CoInstallerCall {
  DI_FUNCTION function = 0;
  bool postProcessing = false;
  DWORD result = NO_ERROR;
};

struct InstallOutcome {
  DWORD error = NO_ERROR;  // NO_ERROR, or the error that ended the installation
  // Why the file gave no driver (ERROR_NO_COMPAT_DRIVERS) or the co-installer
  // could not be loaded (ERROR_INVALID_COINSTALLER).
  std::string detail;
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
