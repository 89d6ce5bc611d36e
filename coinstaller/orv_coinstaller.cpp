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

// "\Device\TIV_USB<n>" values of the device map: the ports UsbTivOrv has
// published. It publishes a number of its own when a sensor came without a
// "PortName", and the port database knows nothing of that number.
const char kDeviceMapKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char kDriverDeviceStem[] = "\\Device\\TIV_USB";
constexpr int kHighestDeviceIndex = 99;
// Numbers the database hands out that turn out to be published already are
// kept (the database then knows them) and skipped; at most this many.
constexpr int kMostPublishedSkips = 256;

bool IsPublishedByDriver(DWORD portNumber) {
  HKEY map = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceMapKey, 0, KEY_QUERY_VALUE, &map) != ERROR_SUCCESS) {
    return false;
  }
  char wanted[kPortNameBufferSize];
  wsprintfA(wanted, "%s%d", kPortNamePrefix, (int)portNumber);
  bool published = false;
  for (int index = 0; index <= kHighestDeviceIndex && !published; index++) {
    char valueName[sizeof kDriverDeviceStem + 4];
    wsprintfA(valueName, "%s%d", kDriverDeviceStem, index);
    char data[kPortNameBufferSize] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegQueryValueExA(map, valueName, NULL, &type, (LPBYTE)data, &size) == ERROR_SUCCESS &&
        type == REG_SZ && size == strlen(wanted) + 1 && memcmp(data, wanted, size) == 0) {
      published = true;
    }
  }
  RegCloseKey(map);
  return published;
}

// Takes the next free number from the port database and writes it into the
// device's hardware key. Without a database or a free number the device goes
// on without one (the driver then claims one from its own copy of the
// database). A number that cannot be stored as "PortName" goes back to the
// database and fails the step: a number must never be taken for a device
// that will not carry it. *Claimed is the number the device now holds, 0 for
// none.
DWORD ClaimPortName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, DWORD* claimed) {
  *claimed = 0;
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  LONG status = ComDBOpen(&database);
  if (database == HCOMDB_INVALID_HANDLE_VALUE) {
    return NO_ERROR;
  }

  DWORD portNumber = 0;
  status = ComDBClaimNextFreePort(database, &portNumber);
  for (int skips = 0; status == ERROR_SUCCESS && skips < kMostPublishedSkips &&
                      IsPublishedByDriver(portNumber);
       skips++) {
    status = ComDBClaimNextFreePort(database, &portNumber);
  }
  if (status != ERROR_SUCCESS) {
    ComDBClose(database);
    return NO_ERROR;
  }
  char portName[kPortNameBufferSize];
  wsprintfA(portName, "%s%d", kPortNamePrefix, (int)portNumber);

  HKEY key = SetupDiCreateDevRegKeyA(deviceInfoSet, deviceInfoData, DICS_FLAG_GLOBAL, 0,
                                     DIREG_DEV, NULL, NULL);
  DWORD result = NO_ERROR;
  if (!IsValidKey(key)) {
    result = GetLastError();
    if (result == NO_ERROR) {
      result = ERROR_INVALID_HANDLE;
    }
  } else {
    result = (DWORD)RegSetValueExA(key, kPortNameValue, 0, REG_SZ, (const BYTE*)portName,
                                   (DWORD)strlen(portName) + 1);
    RegCloseKey(key);
  }
  if (result != NO_ERROR) {
    ComDBReleasePort(database, portNumber);
  } else {
    *claimed = portNumber;
  }
  ComDBClose(database);
  return result;
}

// Gives a number back that this installation step claimed and then could not
// keep.
void GiveBackPort(DWORD portNumber) {
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  if (ComDBOpen(&database) != ERROR_SUCCESS) {
    return;
  }
  ComDBReleasePort(database, portNumber);
  ComDBClose(database);
}

// Gives the device's number back to the port database. Nothing to give back
// (no database, no hardware key, no "PortName", one that is not a COM name of
// ours) is no failure; a database or a value that is there but cannot be read
// or changed is, so that the removal does not go on with the number taken.
DWORD ReleasePortName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData) {
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  LONG status = ComDBOpen(&database);
  if (status != ERROR_SUCCESS) {
    return status == ERROR_FILE_NOT_FOUND ? NO_ERROR : (DWORD)status;
  }

  DWORD result = NO_ERROR;
  HKEY key = SetupDiOpenDevRegKey(deviceInfoSet, deviceInfoData, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                  KEY_READ);
  if (IsValidKey(key)) {
    // The value may fill the 20 bytes it is read into without a terminator of its
    // own (or be shorter than "COM"); the extra zero byte keeps the parse inside
    // the buffer.
    char portName[kPortNameBufferSize + 1] = {};
    DWORD size = kPortNameBufferSize;
    status = RegQueryValueExA(key, kPortNameValue, NULL, NULL, (LPBYTE)portName, &size);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS) {
      int portNumber = ParseSignedDecimal(portName + (sizeof kPortNamePrefix - 1));
      // 0 or a number beyond the database was never one it handed out.
      status = ComDBReleasePort(database, (DWORD)portNumber);
      if (status != ERROR_SUCCESS && status != ERROR_INVALID_PARAMETER) {
        result = (DWORD)status;
      }
    } else if (status != ERROR_FILE_NOT_FOUND && status != ERROR_MORE_DATA) {
      result = (DWORD)status;
    }
  }
  ComDBClose(database);
  return result;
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
    case DIF_INSTALLDEVICE: {
      if (Context->PostProcessing) {
        return SetFriendlyName(DeviceInfoSet, DeviceInfoData);
      }
      DWORD claimed = 0;
      DWORD result = ClaimPortName(DeviceInfoSet, DeviceInfoData, &claimed);
      if (result != NO_ERROR) {
        return result;
      }
      result = SetFriendlyName(DeviceInfoSet, DeviceInfoData);
      if (result != NO_ERROR && claimed != 0) {
        // The installation fails: the number this step took goes back.
        GiveBackPort(claimed);
      }
      return result;
    }
    case DIF_REMOVE:
      return ReleasePortName(DeviceInfoSet, DeviceInfoData);
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
      return SetFriendlyName(DeviceInfoSet, DeviceInfoData);
    default:
      return NO_ERROR;
  }
}
