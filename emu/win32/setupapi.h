// The setup API subset, ANSI forms: device information sets and elements for the
// devices of this machine, their registry keys and properties, and the
// co-installer interface. Failures return FALSE (or an invalid handle) and leave
// the reason in GetLastError, as on the platform.
#pragma once
#include "emu/win32/win32_base.h"

// Declares how a caller names devices of the machine, reaches their registry data and deals with
// co-installers. A device information set is created or obtained first, an SP_DEVINFO_DATA is then
// filled for one of its elements by index or instance ID, and set and element travel together
// through the ID, key and property calls until the set is destroyed. A co-installer is handed the
// same pair with a function code and a context. The codes, flags and layouts are those of the
// platform, so they must not be renumbered or reordered.
typedef PVOID HDEVINFO;
typedef PVOID HINF;
typedef UINT DI_FUNCTION;

// The caller sets cbSize before passing the structure, even to calls that fill it. A filled
// element has meaning only together with the set it came from.
typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;  // sizeof(SP_DEVINFO_DATA), checked by every call
  GUID ClassGuid;
  DWORD DevInst;
  // Pointer-sized, so the total follows the target: the fields before it take 4 + 16 + 4 = 24
  // bytes, giving 28 with 4-byte pointers and 32 with 8-byte ones.
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// One context serves both passes of a co-installer. On the platform the second pass comes only if
// the first returned ERROR_DI_POSTPROCESSING_REQUESTED.
typedef struct _COINSTALLER_CONTEXT_DATA {
  BOOL PostProcessing;  // FALSE before the default handling, TRUE after it
  DWORD InstallResult;  // the result so far, for post-processing
  // Only the pointer is carried across, so what it points to must outlive the first call; a local
  // variable of that call will not do.
  PVOID PrivateData;    // handed back from pre- to post-processing
} COINSTALLER_CONTEXT_DATA, *PCOINSTALLER_CONTEXT_DATA;

// Laid out as on the target: 28 and 12 bytes on 32-bit Windows.
static_assert(sizeof(void*) != 4 || sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA layout");
// With 8-byte pointers the first operand is already true and the size goes unchecked; with 4-byte
// pointers the three fields must give 3 * 4 = 12.
static_assert(sizeof(void*) != 4 || sizeof(COINSTALLER_CONTEXT_DATA) == 12,
              "COINSTALLER_CONTEXT_DATA layout");

// The form of a device co-installer's entry point.
typedef DWORD(CALLBACK* COINSTALLER_PROC)(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData,
                                          PCOINSTALLER_CONTEXT_DATA Context);

// ---- install function codes ---------------------------------------------------
#define DIF_SELECTDEVICE 0x00000001
#define DIF_INSTALLDEVICE 0x00000002
// The codes are plain numbers, not bits, and are compared whole: 3 is this request, not a mix of
// codes 1 and 2.
#define DIF_ASSIGNRESOURCES 0x00000003
#define DIF_PROPERTIES 0x00000004
#define DIF_REMOVE 0x00000005
#define DIF_FIRSTTIMESETUP 0x00000006
#define DIF_FOUNDDEVICE 0x00000007
#define DIF_SELECTCLASSDRIVERS 0x00000008
#define DIF_VALIDATECLASSDRIVERS 0x00000009
#define DIF_INSTALLCLASSDRIVERS 0x0000000A
#define DIF_CALCDISKSPACE 0x0000000B
#define DIF_DESTROYPRIVATEDATA 0x0000000C
#define DIF_VALIDATEDRIVER 0x0000000D
// The numbering skips 0x0E here, and 0x1F and 0x25 further down, so a table indexed by code needs
// entries for the gaps.
#define DIF_DETECT 0x0000000F
#define DIF_INSTALLWIZARD 0x00000010
#define DIF_DESTROYWIZARDDATA 0x00000011
#define DIF_PROPERTYCHANGE 0x00000012
#define DIF_ENABLECLASS 0x00000013
#define DIF_DETECTVERIFY 0x00000014
#define DIF_INSTALLDEVICEFILES 0x00000015
#define DIF_UNREMOVE 0x00000016
#define DIF_SELECTBESTCOMPATDRV 0x00000017
#define DIF_ALLOW_INSTALL 0x00000018
#define DIF_REGISTERDEVICE 0x00000019
#define DIF_NEWDEVICEWIZARD_PRESELECT 0x0000001A
#define DIF_NEWDEVICEWIZARD_SELECT 0x0000001B
#define DIF_NEWDEVICEWIZARD_PREANALYZE 0x0000001C
#define DIF_NEWDEVICEWIZARD_POSTANALYZE 0x0000001D
#define DIF_NEWDEVICEWIZARD_FINISHINSTALL 0x0000001E
#define DIF_INSTALLINTERFACES 0x00000020
#define DIF_DETECTCANCEL 0x00000021
#define DIF_REGISTER_COINSTALLERS 0x00000022
#define DIF_ADDPROPERTYPAGE_ADVANCED 0x00000023
#define DIF_ADDPROPERTYPAGE_BASIC 0x00000024
#define DIF_TROUBLESHOOTER 0x00000026
#define DIF_POWERMESSAGEWAKE 0x00000027

// ---- flags ----------------------------------------------------------------------
#define DIGCF_DEFAULT 0x00000001
// These are bits and combine: DIGCF_PRESENT | DIGCF_ALLCLASSES is 0x6.
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
// On the platform this changes how ClassGuid is read: as a device interface class instead of a
// setup class.
#define DIGCF_DEVICEINTERFACE 0x00000010

#define DICS_FLAG_GLOBAL 0x00000001
// The scope for which the HwProfile argument of the key calls matters; on the platform profile 0
// then means the current one.
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DICS_FLAG_CONFIGGENERAL 0x00000004

#define DIREG_DEV 0x00000001  // the hardware key (Enum\<instance ID>\Device Parameters)
#define DIREG_DRV 0x00000002  // the software key (Control\Class\{class GUID}\NNNN)
// A bit of its own, not DIREG_DEV | DIREG_DRV, which would be 3; testing for either of those bits
// does not match it.
#define DIREG_BOTH 0x00000004

// The DIOD values are for the OpenFlags argument of SetupDiOpenDeviceInfoA.
#define DIOD_INHERIT_CLASSDRVS 0x00000002
#define DIOD_CANCEL_REMOVE 0x00000004

// ---- device registry properties ---------------------------------------------------
#define SPDRP_DEVICEDESC 0x00000000
// A REG_MULTI_SZ on the platform, as are the compatible IDs: several strings, each with its zero,
// then one more zero to end the list.
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
// Holds the {class GUID}\NNNN part of the path that DIREG_DRV describes, and so links a device to
// its software key.
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define SPDRP_ENUMERATOR_NAME 0x00000016
// An exclusive bound for range checks: property codes lie below it, though some numbers below it,
// such as 0x03, have no name here.
#define SPDRP_MAXIMUM_PROPERTY 0x00000025

// ---- setup error codes ------------------------------------------------------------
#define APPLICATION_ERROR_MASK 0x20000000
#define ERROR_SEVERITY_ERROR 0xC0000000
// Sets the two severity bits and the application bit above the code, so SETUP_ERROR(0x20B) is
// 0xE000020B. The cast keeps the value a DWORD, the type GetLastError returns.
#define SETUP_ERROR(n) ((DWORD)(APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | (n)))
#define ERROR_NO_ASSOCIATED_CLASS SETUP_ERROR(0x200)
#define ERROR_CLASS_MISMATCH SETUP_ERROR(0x201)
#define ERROR_DUPLICATE_FOUND SETUP_ERROR(0x202)
#define ERROR_KEY_DOES_NOT_EXIST SETUP_ERROR(0x204)
#define ERROR_INVALID_DEVINST_NAME SETUP_ERROR(0x205)
#define ERROR_INVALID_CLASS SETUP_ERROR(0x206)
#define ERROR_DEVINST_ALREADY_EXISTS SETUP_ERROR(0x207)
#define ERROR_INVALID_REG_PROPERTY SETUP_ERROR(0x209)
#define ERROR_NO_SUCH_DEVINST SETUP_ERROR(0x20B)
// Not a real failure: on the platform a class installer returns it to ask for the default handling
// of the request.
#define ERROR_DI_DO_DEFAULT SETUP_ERROR(0x20E)
#define ERROR_INVALID_HWPROFILE SETUP_ERROR(0x210)
#define ERROR_NO_DEVICE_SELECTED SETUP_ERROR(0x211)
#define ERROR_DI_POSTPROCESSING_REQUESTED SETUP_ERROR(0x226)
#define ERROR_INVALID_COINSTALLER SETUP_ERROR(0x227)
#define ERROR_NO_COMPAT_DRIVERS SETUP_ERROR(0x228)
#define ERROR_CANT_REMOVE_DEVINST SETUP_ERROR(0x232)

// ---- device setup classes ---------------------------------------------------------
// {36FC9E60-C465-11CF-8056-444553540000}
#define GUID_DEVCLASS_USB_INIT {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}}
// {4D36E978-E325-11CE-BFC1-08002BE10318}
#define GUID_DEVCLASS_PORTS_INIT {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}}
// Being inline, the constant is one object however many sources include this header, so there are
// no duplicate definitions at link time.
inline constexpr GUID GUID_DEVCLASS_USB = GUID_DEVCLASS_USB_INIT;
inline constexpr GUID GUID_DEVCLASS_PORTS = GUID_DEVCLASS_PORTS_INIT;

// ---- device information sets ------------------------------------------------------
WIN32_EXTERN_C HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
// Failure gives INVALID_HANDLE_VALUE on the platform, not null, so a null test would miss it. A
// set obtained here is released with SetupDiDestroyDeviceInfoList.
WIN32_EXTERN_C HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator,
                                                    HWND hwndParent, DWORD Flags);
WIN32_EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// Callers count MemberIndex up from 0 until the call returns FALSE; on the platform
// ERROR_NO_MORE_ITEMS then marks the normal end of the set.
WIN32_EXTERN_C BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
// Adds the device with that instance ID to the set (or finds it there).
WIN32_EXTERN_C BOOL WINAPI SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, LPCSTR DeviceInstanceId,
                                                  HWND hwndParent, DWORD OpenFlags,
                                                  PSP_DEVINFO_DATA DeviceInfoData);
WIN32_EXTERN_C BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet,
                                                       PSP_DEVINFO_DATA DeviceInfoData,
                                                       LPSTR DeviceInstanceId,
                                                       DWORD DeviceInstanceIdSize,
                                                       LPDWORD RequiredSize);

// ---- device registry keys and properties ------------------------------------------
WIN32_EXTERN_C HKEY WINAPI SetupDiCreateDevRegKeyA(HDEVINFO DeviceInfoSet,
                                                   PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                                   DWORD HwProfile, DWORD KeyType,
                                                   HINF InfHandle, LPCSTR InfSectionName);
// As on the platform, failure is INVALID_HANDLE_VALUE, and an opened key is the caller's to close.
WIN32_EXTERN_C HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet,
                                                PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                                DWORD HwProfile, DWORD KeyType,
                                                REGSAM samDesired);
WIN32_EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
    PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
    PDWORD RequiredSize);
// No data type is passed, because the property code implies it. The size is in bytes and for
// strings includes the terminators.
WIN32_EXTERN_C BOOL WINAPI SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                                             PSP_DEVINFO_DATA DeviceInfoData,
                                                             DWORD Property,
                                                             const BYTE* PropertyBuffer,
                                                             DWORD PropertyBufferSize);
