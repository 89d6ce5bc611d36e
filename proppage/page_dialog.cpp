// The page's dialog: filling its controls from the record and from this
// library's own version resource.
#include <cstring>

#include "proppage/page_resources.h"
#include "proppage/property_page.h"

namespace {

// The version texts are read from the French string block (Unicode code page)
// and nowhere else.
const char VersionStringPath[] = "\\StringFileInfo\\040C04B0\\%s";
const char NoModuleName[] = "I/O Configuration";

// Copies at most Capacity - 1 characters and always terminates.
void CopyBounded(LPSTR Output, size_t Capacity, LPCSTR Text, size_t Length) {
  size_t n = 0;
  while (n < Length && n + 1 < Capacity && Text[n] != '\0') {
    Output[n] = Text[n];
    ++n;
  }
  Output[n] = '\0';
}

// This library's full file name; GetModuleFileNameA leaves a name that fills the
// buffer unterminated, so the terminator is put here.
void GetLibraryFileName(LPSTR Output) {
  DWORD length = GetModuleFileNameA(PageModule(), Output, PAGE_TEXT_CHARS);
  if (length >= PAGE_TEXT_CHARS) length = PAGE_TEXT_CHARS - 1;
  Output[length] = '\0';
}

}  // namespace

void ReadVersionString(LPCSTR Name, LPSTR Output) {
  Output[0] = '\0';
  char fileName[PAGE_TEXT_CHARS];
  GetLibraryFileName(fileName);

  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(fileName, &handle);
  if (size == 0) return;
  LPVOID block = LocalAlloc(LPTR, size);
  if (block == nullptr) return;
  if (GetFileVersionInfoA(fileName, handle, size, block)) {
    char subBlock[PAGE_TEXT_CHARS + sizeof(VersionStringPath)];
    wsprintfA(subBlock, VersionStringPath, Name);
    LPVOID value = nullptr;
    UINT valueLength = 0;
    if (VerQueryValueA(block, subBlock, &value, &valueLength) && valueLength != 0) {
      CopyBounded(Output, PAGE_TEXT_CHARS, static_cast<LPCSTR>(value), valueLength);
    }
  }
  LocalFree(block);
}

void GetModuleBaseName(LPSTR Output) {
  char fileName[PAGE_TEXT_CHARS];
  GetLibraryFileName(fileName);
  LPSTR extension = std::strstr(fileName, ".exe");
  if (extension != nullptr) *extension = '\0';
  LPCSTR slash = std::strrchr(fileName, '\\');
  if (slash == nullptr) {
    CopyBounded(Output, PAGE_TEXT_CHARS, NoModuleName, sizeof(NoModuleName));
  } else {
    CopyBounded(Output, PAGE_TEXT_CHARS, slash + 1, PAGE_TEXT_CHARS);
  }
}

void FillPage(HWND Dialog, PPAGE_INFO Info) {
  SetDlgItemTextA(Dialog, IDC_DEVICE_DESCRIPTION, Info->Description);
  SetDlgItemTextA(Dialog, IDC_SERIAL_NUMBER, Info->SerialNumber);

  char company[PAGE_TEXT_CHARS];
  char baseName[PAGE_TEXT_CHARS];
  char fileVersion[PAGE_TEXT_CHARS];
  ReadVersionString("CompanyName", company);
  GetModuleBaseName(baseName);
  ReadVersionString("FileVersion", fileVersion);
  // Room for the formatter's largest output (1024 characters and terminator).
  char versionLine[1025];
  wsprintfA(versionLine, "%s   %s   V%s", company, baseName, fileVersion);
  SetDlgItemTextA(Dialog, IDC_VERSION_LINE, versionLine);

  char legalNotice[PAGE_TEXT_CHARS];
  ReadVersionString("LegalCopyright", legalNotice);
  SetDlgItemTextA(Dialog, IDC_LEGAL_NOTICE, legalNotice);
}

INT_PTR CALLBACK PageDialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam) {
  if (Message != WM_INITDIALOG) return FALSE;
  HCURSOR previous = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  PPAGE_INFO info = reinterpret_cast<PPAGE_INFO>(reinterpret_cast<LPPROPSHEETPAGEA>(LParam)->lParam);
  FillPage(Dialog, info);
  SetWindowLongPtrA(Dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(info));
  SetCursor(previous);
  return TRUE;
}
