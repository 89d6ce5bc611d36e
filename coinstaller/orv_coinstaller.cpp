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

// What the device's "PortName" was before this installation step wrote its
// own, so that a step that fails can put it back.
struct EarlierPortName {
  bool present;
  bool known;  // false: there was one, but it could not be read
  DWORD type;
  DWORD size;
  char text[kPortNameBufferSize];
};

void ReadEarlierPortName(HKEY key, EarlierPortName* earlier) {
  earlier->size = sizeof earlier->text;
  earlier->type = REG_NONE;
  LONG status = RegQueryValueExA(key, kPortNameValue, NULL, &earlier->type, (LPBYTE)earlier->text,
                                 &earlier->size);
  earlier->present = status != ERROR_FILE_NOT_FOUND;
  earlier->known = status == ERROR_SUCCESS;
}

// Takes the next free number from the port database and writes it into the
// device's hardware key. Without a database or a free number the device goes
// on without one (the driver then claims one from its own copy of the
// database). A number that cannot be stored as "PortName" goes back to the
// database and fails the step: a number must never be taken for a device
// that will not carry it. *Claimed is the number the device now holds, 0 for
// none; *Earlier what its "PortName" was before.
DWORD ClaimPortName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, DWORD* claimed,
                    EarlierPortName* earlier) {
  *claimed = 0;
  earlier->present = false;
  earlier->known = false;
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
    ReadEarlierPortName(key, earlier);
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

// Gives a number back to the port database once nothing names it any more;
// a database that cannot be opened keeps it taken, which collides with nothing.
void GiveBackNumber(DWORD portNumber) {
  HCOMDB database = HCOMDB_INVALID_HANDLE_VALUE;
  if (ComDBOpen(&database) != ERROR_SUCCESS) {
    return;
  }
  ComDBReleasePort(database, portNumber);
  ComDBClose(database);
}

// Undoes a claim whose installation step failed afterwards: the device gets
// back the "PortName" it had (a number of its own that the database still
// holds), or none, and only then does the claimed number go back. A name that
// cannot be taken back keeps its number taken: a "PortName" naming a number
// the database holds free would be handed to the next device too.
void WithdrawPortName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, DWORD portNumber,
                      const EarlierPortName* earlier) {
  HKEY key = SetupDiOpenDevRegKey(deviceInfoSet, deviceInfoData, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                  KEY_SET_VALUE);
  if (!IsValidKey(key)) {
    return;
  }
  LONG status;
  if (earlier->known) {
    status = RegSetValueExA(key, kPortNameValue, 0, earlier->type, (const BYTE*)earlier->text,
                            earlier->size);
  } else {
    // An earlier name that could not be read is not put back; the number it
    // named stays taken in the database, so it collides with nothing.
    status = RegDeleteValueA(key, kPortNameValue);
    if (status == ERROR_FILE_NOT_FOUND && !earlier->present) {
      status = ERROR_SUCCESS;
    }
  }
  RegCloseKey(key);
  if (status == ERROR_SUCCESS) {
    GiveBackNumber(portNumber);
  }
}

// Undoes the claim of an installation that fails at a later step, when what
// the device was named before is no longer known: the device's "PortName" is
// removed and only then is its number given back. (An earlier number that
// claim overwrote stays taken, as after every installation.)
void AbandonPortName(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData) {
  HKEY key = SetupDiOpenDevRegKey(deviceInfoSet, deviceInfoData, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!IsValidKey(key)) {
    return;
  }
  char portName[kPortNameBufferSize + 1] = {};
  DWORD size = kPortNameBufferSize;
  LONG status = RegQueryValueExA(key, kPortNameValue, NULL, NULL, (LPBYTE)portName, &size);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueA(key, kPortNameValue);
  }
  RegCloseKey(key);
  if (status == ERROR_SUCCESS) {
    GiveBackNumber((DWORD)ParseSignedDecimal(portName + (sizeof kPortNamePrefix - 1)));
  }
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
  if (!IsValidKey(key)) {
    // A device that is gone, or has no hardware key, has no "PortName"; a key
    // that is there but cannot be opened may hold one, and going on would
    // lose its number.
    DWORD error = GetLastError();
    if (error != ERROR_KEY_DOES_NOT_EXIST && error != ERROR_FILE_NOT_FOUND &&
        error != ERROR_NO_SUCH_DEVINST) {
      result = error == NO_ERROR ? (DWORD)ERROR_INVALID_HANDLE : error;
    }
  } else {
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
// calls it after the installation anyway, it sets the friendly name again. An
// installation step that fails leaves the device without the number it took.
EXTERN_C ORV_COINSTALLER_EXPORT DWORD CALLBACK OrvCoInstaller(DI_FUNCTION InstallFunction,
                                                              HDEVINFO DeviceInfoSet,
                                                              PSP_DEVINFO_DATA DeviceInfoData,
                                                              PCOINSTALLER_CONTEXT_DATA Context) {
  switch (InstallFunction) {
    case DIF_INSTALLDEVICE: {
      if (Context->PostProcessing) {
        // Setup's own installation failing fails the step, whatever the
        // friendly name does; either way the device does not keep a number.
        DWORD result = Context->InstallResult;
        if (result == NO_ERROR) {
          result = SetFriendlyName(DeviceInfoSet, DeviceInfoData);
        }
        if (result != NO_ERROR) {
          AbandonPortName(DeviceInfoSet, DeviceInfoData);
        }
        return result;
      }
      DWORD claimed = 0;
      EarlierPortName earlier;
      DWORD result = ClaimPortName(DeviceInfoSet, DeviceInfoData, &claimed, &earlier);
      if (result != NO_ERROR) {
        return result;
      }
      result = SetFriendlyName(DeviceInfoSet, DeviceInfoData);
      if (result != NO_ERROR && claimed != 0) {
        // The installation fails: the name and the number this step took go back.
        WithdrawPortName(DeviceInfoSet, DeviceInfoData, claimed, &earlier);
      }
      return result;
    }
    case DIF_REMOVE:
      return ReleasePortName(DeviceInfoSet, DeviceInfoData);
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL: {
      DWORD result = SetFriendlyName(DeviceInfoSet, DeviceInfoData);
      if (result != NO_ERROR) {
        AbandonPortName(DeviceInfoSet, DeviceInfoData);
      }
      return result;
    }
    default:
      return NO_ERROR;
  }
}
