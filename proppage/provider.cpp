// The provider entry point, the page's life (creation, release) and the
// library's entry point.
#include <cstring>

#include "proppage/page_resources.h"
#include "proppage/property_page.h"

namespace {
HINSTANCE ModuleHandle = nullptr;
}

HINSTANCE PageModule() { return ModuleHandle; }

ORV_EXPORT BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved) {
  ModuleHandle = Instance;
  return TRUE;
}

void FreePageInfo(PPAGE_INFO Info) {
  if (Info == nullptr) return;
  LocalFree(Info->Description);
  LocalFree(Info->SerialNumber);
  LocalFree(Info->InstanceId);
  Info->Description = Info->SerialNumber = Info->InstanceId = nullptr;
  Info->DescriptionSize = Info->SerialNumberSize = Info->InstanceIdSize = 0;
  LocalFree(Info);
}

// The record goes with the page: it is freed when the page is released, whether
// the sheet showed the page or refused it.
UINT CALLBACK PageCallback(HWND Window, UINT Message, LPPROPSHEETPAGEA Page) {
  if (Message == PSPCB_RELEASE) {
    FreePageInfo(reinterpret_cast<PPAGE_INFO>(Page->lParam));
    return 0;
  }
  return 1;
}

ORV_EXPORT BOOL WINAPI ORVPropPageProvider(PSP_PROPSHEETPAGE_REQUEST PropPageRequest,
                                           LPFNADDPROPSHEETPAGE AddPage, LPARAM AddPageParameter) {
  if (PropPageRequest == nullptr ||
      PropPageRequest->PageRequested != SPPSR_ENUM_ADV_DEVICE_PROPERTIES ||
      PropPageRequest->DeviceInfoSet == nullptr || PropPageRequest->DeviceInfoData == nullptr) {
    return FALSE;
  }

  PPAGE_INFO info = static_cast<PPAGE_INFO>(LocalAlloc(LPTR, sizeof(PAGE_INFO)));
  if (info == nullptr) return FALSE;
  if (!CollectDeviceInfo(PropPageRequest->DeviceInfoSet, PropPageRequest->DeviceInfoData, info)) {
    FreePageInfo(info);
    return FALSE;
  }

  PROPSHEETPAGEA page;
  std::memset(&page, 0, sizeof(page));
  // The page description of the common controls of Windows 2000 (48 bytes on
  // 32-bit): newer headers add fields that older common controls refuse.
  page.dwSize = PROPSHEETPAGEA_V2_SIZE;
  page.dwFlags = PSP_USECALLBACK;
  page.hInstance = ModuleHandle;
  page.pszTemplate = MAKEINTRESOURCEA(IDD_BIOMETRIC_PAGE);
  page.pfnDlgProc = PageDialogProc;
  page.lParam = reinterpret_cast<LPARAM>(info);
  page.pfnCallback = PageCallback;

  HPROPSHEETPAGE handle = CreatePropertySheetPageA(&page);
  if (handle == nullptr) {
    FreePageInfo(info);
    return FALSE;
  }
  if (!AddPage(handle, AddPageParameter)) {
    // Destroying the page sends its release notification, which frees the record.
    DestroyPropertySheetPage(handle);
    return FALSE;
  }
  return TRUE;
}
