// OrvPropertyPage: the "Biometric" device property page for Tivane Orv sensors.
// Device Manager calls ORVPropPageProvider for the sensor's device; the page shows
// the device description, the sensor's serial number (from the USB instance ID),
// a version line and the legal notice of this library.
#pragma once
#include "proppage/proppage_platform.h"

#define ORV_EXPORT extern "C" __attribute__((visibility("default")))

// One per page request, zero-filled from the local heap; owns its texts (each a
// separate local-heap block) and lives until the page's release notification.
typedef struct _PAGE_INFO {
  LPSTR Description;
  DWORD DescriptionSize;
  LPSTR SerialNumber;
  DWORD SerialNumberSize;  // always 0
  LPSTR InstanceId;
  DWORD InstanceIdSize;
} PAGE_INFO, *PPAGE_INFO;
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(PAGE_INFO) == 24, "six 32-bit fields on 32-bit targets");
#endif

// Texts read from the version resource and the module name fit in this many
// characters, terminator included.
#define PAGE_TEXT_CHARS 256

ORV_EXPORT BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved);
ORV_EXPORT BOOL WINAPI ORVPropPageProvider(PSP_PROPSHEETPAGE_REQUEST PropPageRequest,
                                           LPFNADDPROPSHEETPAGE AddPage, LPARAM AddPageParameter);

// The module handle DllMain recorded.
HINSTANCE PageModule();

BOOL CollectDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PPAGE_INFO Info);
BOOL GetRegistryPropertyText(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                             DWORD Property, LPSTR* Buffer, PDWORD BufferSize);
BOOL GetInstanceIdText(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPSTR* Buffer,
                       PDWORD BufferSize);
LPSTR DeriveSerialNumber(PSP_DEVINFO_DATA DeviceInfoData, LPCSTR InstanceId);
BOOL GetParentInstanceId(PSP_DEVINFO_DATA DeviceInfoData, LPCSTR Enumerator, LPSTR* ParentId,
                         PDWORD ParentIdSize);
BOOL FindInstanceIdByDevInst(HDEVINFO DeviceInfoSet, DEVINST DevInst, LPSTR* InstanceId,
                             PDWORD InstanceIdSize);
LPSTR LastPathComponent(LPCSTR Text);

void ReadVersionString(LPCSTR Name, LPSTR Output);
void GetModuleBaseName(LPSTR Output);
void FillPage(HWND Dialog, PPAGE_INFO Info);
INT_PTR CALLBACK PageDialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam);
UINT CALLBACK PageCallback(HWND Window, UINT Message, LPPROPSHEETPAGEA Page);
void FreePageInfo(PPAGE_INFO Info);
