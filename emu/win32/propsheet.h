// Property sheet pages: CreatePropertySheetPageA and DestroyPropertySheetPage with
// their page callbacks, the add-page function form, and the property sheet that
// Device Manager shows the pages in. Also the property page provider request of
// the setup API.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "emu/win32/dialogs.h"
#include "emu/win32/setupapi.h"
#include "emu/win32/win32_base.h"

struct _PSP;
typedef struct _PSP* HPROPSHEETPAGE;

struct _PROPSHEETPAGEA;
typedef UINT(CALLBACK* LPFNPSPCALLBACKA)(HWND hwnd, UINT uMsg, struct _PROPSHEETPAGEA* ppsp);
typedef BOOL(CALLBACK* LPFNADDPROPSHEETPAGE)(HPROPSHEETPAGE, LPARAM);

// The page description up to the header title fields (the form of comctl32
// version 5.80): 48 bytes on 32-bit targets.
typedef struct _PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  union {
    LPCSTR pszTemplate;
    LPCDLGTEMPLATEA pResource;
  };
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszTitle;
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKA pfnCallback;
  UINT* pcRefParent;
  LPCSTR pszHeaderTitle;
  LPCSTR pszHeaderSubTitle;
} PROPSHEETPAGEA, *LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA* LPCPROPSHEETPAGEA;

#define PROPSHEETPAGEA_V1_SIZE (offsetof(PROPSHEETPAGEA, pcRefParent) + sizeof(UINT*))
#define PROPSHEETPAGEA_V2_SIZE sizeof(PROPSHEETPAGEA)
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(PROPSHEETPAGEA) == 48, "the page description is 48 bytes on 32-bit targets");
#endif

#define PSP_DEFAULT 0x00000000
#define PSP_DLGINDIRECT 0x00000001
#define PSP_USEHICON 0x00000002
#define PSP_USEICONID 0x00000004
#define PSP_USETITLE 0x00000008
#define PSP_RTLREADING 0x00000010
#define PSP_HASHELP 0x00000020
#define PSP_USEREFPARENT 0x00000040
#define PSP_USECALLBACK 0x00000080
#define PSP_PREMATURE 0x00000400
#define PSP_HIDEHEADER 0x00000800
#define PSP_USEHEADERTITLE 0x00001000
#define PSP_USEHEADERSUBTITLE 0x00002000

#define PSPCB_ADDREF 0
#define PSPCB_RELEASE 1
#define PSPCB_CREATE 2

#define MAXPROPPAGES 100

// NULL (ERROR_INVALID_PARAMETER) for a description smaller than the first form's
// or without template; PSP_DLGINDIRECT is not supported (ERROR_NOT_SUPPORTED).
// With PSP_USECALLBACK the callback gets PSPCB_ADDREF here, PSPCB_CREATE before
// the page's dialog is made and PSPCB_RELEASE when the page is destroyed.
WIN32_EXTERN_C HPROPSHEETPAGE WINAPI CreatePropertySheetPageA(LPCPROPSHEETPAGEA constPropSheetPagePointer);
WIN32_EXTERN_C BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage);

// ---- property page provider requests (setup API) -----------------------------------
#ifndef SPPSR_ENUM_ADV_DEVICE_PROPERTIES
#define SPPSR_SELECT_DEVICE_RESOURCES 1
#define SPPSR_ENUM_BASIC_DEVICE_PROPERTIES 2
#define SPPSR_ENUM_ADV_DEVICE_PROPERTIES 3
typedef struct _SP_PROPSHEETPAGE_REQUEST {
  DWORD cbSize;
  DWORD PageRequested;
  HDEVINFO DeviceInfoSet;
  PSP_DEVINFO_DATA DeviceInfoData;
} SP_PROPSHEETPAGE_REQUEST, *PSP_PROPSHEETPAGE_REQUEST;
#endif
typedef BOOL(WINAPI* LPFNPROPPAGEPROVIDER)(PSP_PROPSHEETPAGE_REQUEST PropPageRequest,
                                          LPFNADDPROPSHEETPAGE fAddFunc, LPARAM lParam);

namespace emu::win32 {

// Live page handles (created, not yet destroyed).
size_t LivePropertySheetPages();
// Makes the next CreatePropertySheetPageA calls fail as when memory is short.
void FailPropertySheetPageCreation(bool fail);
// Destroys every live page (without callbacks) and clears the failure rule.
void ResetPropertySheets();

// A property sheet window as Device Manager shows it. Pages come in through the
// add-page function AddPage (its parameter is the sheet); Show makes each page's
// dialog (after PSPCB_CREATE); closing the sheet destroys the dialogs, then the
// pages, which sends PSPCB_RELEASE.
class PropertySheet {
 public:
  explicit PropertySheet(std::string caption);
  ~PropertySheet();
  PropertySheet(const PropertySheet&) = delete;
  PropertySheet& operator=(const PropertySheet&) = delete;

  static BOOL CALLBACK AddPage(HPROPSHEETPAGE page, LPARAM sheet);
  LPARAM AddPageParameter() { return reinterpret_cast<LPARAM>(this); }
  // While set, the add-page function refuses every page (as a full sheet does).
  void RefusePages(bool refuse) { refusePages_ = refuse; }

  // Creates the pages' dialogs; a page whose callback answers 0 to PSPCB_CREATE
  // is left out.
  void Show();
  void Close();

  HWND Window() const { return window_; }
  size_t PageCount() const { return pages_.size(); }
  // The tab title: the description's title with PSP_USETITLE, else the
  // template's caption.
  std::string PageTitle(size_t index) const;
  // NULL until shown, or when the page was left out.
  HWND PageDialog(size_t index) const;

 private:
  struct Page {
    HPROPSHEETPAGE handle = nullptr;
    HWND dialog = nullptr;
  };
  std::string caption_;
  HWND window_ = nullptr;
  std::vector<Page> pages_;
  bool refusePages_ = false;
};

}  // namespace emu::win32
