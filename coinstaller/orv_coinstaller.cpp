// OrvCoInstaller: the device co-installer of the Tivane Orv sensor. Setup calls it
// at each step of installing or removing a sensor. It gives a newly installed
// sensor a COM number from the machine's port database and stores it as the
// "PortName" of the device's hardware key, where UsbTivOrv reads it when it
// creates the port; it names the device after its description; and it gives the
// number back to the database when the device is removed. It keeps no state of
// its own between calls.
#include <string.h>

#include "coinstaller_platform.h"
#include "parse_signed_decimal.h"

#if defined(_WIN32)
#define ORV_COINSTALLER_EXPORT __declspec(dllexport)
#else
#define ORV_COINSTALLER_EXPORT __attribute__((visibility("default")))
#endif

namespace {

const char kPortNamePrefix[] = "COM";
const char kPortNameValue[] = "PortName";
const char kFallbackFriendlyName[] = "Tivane Veradex";

// "COM" and any 32-bit number with its sign and terminator fit in 20 bytes.
constexpr DWORD kPortNameBufferSize = 20;
constexpr DWORD kFriendlyNameBufferSize = 100;

bool IsValidKey(HKEY key) { return key != (HKEY)INVALID_HANDLE_VALUE; }

// Takes the next free number from the port database and writes it into the
// device's hardware key. Nothing here stops the installation: without a number
// the driver claims one from its own copy of the database.
DWORD ClaimPortName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData) {
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  LONG status = ComDBOpen(&database);
  if (database == HCOMDB_INVALID_HANDLE_VALUE) {
    return (DWORD)status;
  }

  DWORD portNumber = 0;
  status = ComDBClaimNextFreePort(database, &portNumber);
  if (status != ERROR_SUCCESS) {
    ComDBClose(database);
    return (DWORD)status;
  }
  char portName[kPortNameBufferSize];
  wsprintfA(portName, "%s%d", kPortNamePrefix, (int)portNumber);
  ComDBClose(database);

  HKEY key = SetupDiCreateDevRegKeyA(deviceInfoSet, deviceInfoData, DICS_FLAG_GLOBAL, 0,
                                     DIREG_DEV, NULL, NULL);
  if (IsValidKey(key)) {
    RegSetValueExA(key, kPortNameValue, 0, REG_SZ, (const BYTE*)portName,
                   (DWORD)strlen(portName) + 1);
    RegCloseKey(key);
  }
  return NO_ERROR;
}

// Gives the device's number back to the port database. A "PortName" that cannot
// be read releases nothing.
void ReleasePortName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData) {
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  if (ComDBOpen(&database) != ERROR_SUCCESS) {
    return;
  }

  HKEY key = SetupDiOpenDevRegKey(deviceInfoSet, deviceInfoData, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                  KEY_READ);
  if (IsValidKey(key)) {
    // The value may fill the 20 bytes it is read into without a terminator of its
    // own (or be shorter than "COM"); the extra zero byte keeps the parse inside
    // the buffer.
    char portName[kPortNameBufferSize + 1] = {};
    DWORD size = kPortNameBufferSize;
    LONG status = RegQueryValueExA(key, kPortNameValue, NULL, NULL, (LPBYTE)portName, &size);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS) {
      int portNumber = ParseSignedDecimal(portName + (sizeof kPortNamePrefix - 1));
      ComDBReleasePort(database, (DWORD)portNumber);
    }
  }
  ComDBClose(database);
}

// The friendly name is the device description, or the product name when the
// description cannot be read whole. It carries no port number.
DWORD SetFriendlyName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData) {
  // Zero-filled so that a description stored without a terminator still ends
  // inside the buffer; one that fills it entirely counts as not readable.
  char friendlyName[kFriendlyNameBufferSize] = {};
  if (!SetupDiGetDeviceRegistryPropertyA(deviceInfoSet, deviceInfoData, SPDRP_DEVICEDESC, NULL,
                                         (PBYTE)friendlyName, kFriendlyNameBufferSize, NULL) ||
      memchr(friendlyName, 0, kFriendlyNameBufferSize) == NULL) {
    memcpy(friendlyName, kFallbackFriendlyName, sizeof kFallbackFriendlyName);
  }
  if (SetupDiSetDeviceRegistryPropertyA(deviceInfoSet, deviceInfoData, SPDRP_FRIENDLYNAME,
                                        (const BYTE*)friendlyName,
                                        (DWORD)strlen(friendlyName) + 1)) {
    return NO_ERROR;
  }
  return GetLastError();
}

}  // namespace

// The co-installer entry point. It never asks for post-processing; when setup
// calls it after the installation anyway, it sets the friendly name again.
EXTERN_C ORV_COINSTALLER_EXPORT DWORD CALLBACK OrvCoInstaller(DI_FUNCTION InstallFunction,
                                                              HDEVINFO DeviceInfoSet,
                                                              PSP_DEVINFO_DATA DeviceInfoData,
                                                              PCOINSTALLER_CONTEXT_DATA Context) {
  switch (InstallFunction) {
    case DIF_INSTALLDEVICE:
      if (!Context->PostProcessing) {
        // A failure to claim a number is not the installation's failure.
        ClaimPortName(DeviceInfoSet, DeviceInfoData);
      }
      return SetFriendlyName(DeviceInfoSet, DeviceInfoData);
    case DIF_REMOVE:
      ReleasePortName(DeviceInfoSet, DeviceInfoData);
      return NO_ERROR;
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
      return SetFriendlyName(DeviceInfoSet, DeviceInfoData);
    default:
      return NO_ERROR;
  }
}
