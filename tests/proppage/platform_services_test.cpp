// The platform services a page library relies on, seen from a library: loading
// and naming modules, dialogs with their messages, texts and slots, the page
// callbacks, and the local heap's checks.
#include <cstring>
#include <string>
#include <vector>

#include "page_fixture.h"

namespace {

using orv_test::PageMachineTest;

// Calls the Windows API functions directly, as a library would, and checks return values,
// last-error codes and side effects. The page library serves as the sample module and as the
// source of dialog template 101. Dialog and page callbacks append to file-level vectors, which a
// test must clear before the step it wants to observe. Each test gives back what it takes, because
// the fixture's teardown counts leftover blocks, pages, windows and modules.
class PlatformServices : public PageMachineTest {};

TEST_F(PlatformServices, LibrariesAreLoadedOnceByNameAndNamedInTheSystemDirectory) {
  SetLastError(NO_ERROR);
  EXPECT_EQ(LoadLibraryA("NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  HMODULE first = LoadLibraryA("orvpropertypage.DLL");  // names ignore case
  ASSERT_NE(first, nullptr);
  // The full path resolves to the module already loaded, so this adds a reference and no second
  // module. Two FreeLibrary calls are needed to balance it.
  HMODULE second = LoadLibraryA("C:\\WINDOWS\\system32\\OrvPropertyPage.dll");
  EXPECT_EQ(second, first);
  EXPECT_EQ(emu::win32::LoadedModuleCount(), 1u);
  EXPECT_EQ(GetModuleHandleA("OrvPropertyPage"), first);

  const std::string name = "C:\\WINDOWS\\system32\\OrvPropertyPage.dll";
  char buffer[300];
  // The filler makes it visible which bytes the call writes, including whether a terminator
  // follows the name.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetModuleFileNameA(first, buffer, sizeof buffer), name.size());
  EXPECT_STREQ(buffer, name.c_str());
  // Too small a buffer: cut to its size and left unterminated.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetModuleFileNameA(first, buffer, 10), 10u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Ten characters hold "C:\WINDOWS". The eleventh byte must still be the filler, which shows that
  // nothing was written past the given size.
  EXPECT_EQ(std::string(buffer, 11), name.substr(0, 10) + "x");

  EXPECT_NE(GetProcAddress(first, "ORVPropPageProvider"), nullptr);
  EXPECT_EQ(GetProcAddress(first, "FillPage"), nullptr) << "internal functions stay hidden";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(emu::win32::LoadedModuleCount(), 1u) << "still loaded once more";
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(emu::win32::LoadedModuleCount(), 0u);
  // The handle became stale when the count reached zero, so a third free has to fail.
  EXPECT_FALSE(FreeLibrary(first));
}

// A dialog procedure that records what it is sent.
struct Recorded {
  UINT message;
  LPARAM lParam;
};
// The dialog procedure gets no pointer to the test, so its messages are collected here. The
// property page test below fills it too, through the same procedure.
std::vector<Recorded> received;
INT_PTR CALLBACK RecordingProc(HWND, UINT message, WPARAM, LPARAM lParam) {
  received.push_back({message, lParam});
  // Nonzero for WM_INITDIALOG accepts the default keyboard focus; zero for other messages leaves
  // them to the default handling.
  return message == WM_INITDIALOG;
}

TEST_F(PlatformServices, DialogFromTheLibraryTemplateGetsItsMessagesTextsAndSlots) {
  HMODULE library = LoadLibraryA("OrvPropertyPage.dll");
  ASSERT_NE(library, nullptr);
  received.clear();
  HWND dialog = CreateDialogParamA(library, MAKEINTRESOURCEA(101), nullptr, RecordingProc, 0x5A5A);
  ASSERT_NE(dialog, nullptr);
  // The template names a font, so WM_SETFONT comes first, and the creation parameter arrives with
  // WM_INITDIALOG. Stopping on a wrong count keeps the indexing below in range.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].message, static_cast<UINT>(WM_SETFONT));
  EXPECT_EQ(received[1].message, static_cast<UINT>(WM_INITDIALOG));
  EXPECT_EQ(received[1].lParam, 0x5A5A);

  char caption[32];
  EXPECT_EQ(GetWindowTextA(dialog, caption, sizeof caption), 9);
  EXPECT_STREQ(caption, "Biometric");
  // Dialog units to pixels with the 8-point dialog font's base units 6 x 13.
  RECT r{24, 166, 24 + 215, 166 + 11};
  // Edges are rounded to the nearest pixel: 166 * 13 / 8 = 269.75 gives 270, and 239 * 6 / 4 =
  // 358.5 gives 359.
  ASSERT_TRUE(MapDialogRect(dialog, &r));
  EXPECT_EQ(r.left, 36);
  EXPECT_EQ(r.top, 270);
  EXPECT_EQ(r.right, 359);
  EXPECT_EQ(r.bottom, 288);

  EXPECT_TRUE(SetDlgItemTextA(dialog, 1002, "Tivane   OrvPropertyPage.dll   V1.2.0.4"));
  char small[7];
  // Seven bytes hold six characters and the terminator. Unlike GetModuleFileNameA above, this call
  // cuts the text but still terminates it.
  EXPECT_EQ(GetDlgItemTextA(dialog, 1002, small, sizeof small), 6u);
  EXPECT_STREQ(small, "Tivane");
  EXPECT_FALSE(SetDlgItemTextA(dialog, 4242, "nowhere"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
  // A null text empties the control and counts as success.
  EXPECT_TRUE(SetDlgItemTextA(dialog, 1001, nullptr));
  EXPECT_EQ(GetDlgItemTextA(dialog, 1001, small, sizeof small), 0u);

  int record = 0;
  // The call returns the slot's previous value, so 0 here shows that a new dialog starts with an
  // empty slot. The third call reads the pointer back while clearing it.
  EXPECT_EQ(SetWindowLongPtrA(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(&record)), 0);
  EXPECT_EQ(GetWindowLongPtrA(dialog, DWLP_USER), reinterpret_cast<LONG_PTR>(&record));
  EXPECT_EQ(SetWindowLongPtrA(dialog, DWLP_USER, 0), reinterpret_cast<LONG_PTR>(&record));

  // Dropping the earlier messages makes front() the first one that destruction sends.
  received.clear();
  EXPECT_TRUE(DestroyWindow(dialog));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().message, static_cast<UINT>(WM_DESTROY));
  EXPECT_FALSE(IsWindow(dialog));
  FreeLibrary(library);
}

std::vector<UINT> notifications;
// The lParam check runs on every notification, so any page made with this callback must carry 77.
// A nonzero result for PSPCB_CREATE allows the page's dialog to be created.
UINT CALLBACK RecordingCallback(HWND, UINT message, LPPROPSHEETPAGEA page) {
  notifications.push_back(message);
  EXPECT_EQ(page->lParam, 77);
  return 1;
}

TEST_F(PlatformServices, PageCallbackHearsAddRefCreateAndReleaseAndASecondDestroyIsReported) {
  HMODULE library = LoadLibraryA("OrvPropertyPage.dll");
  ASSERT_NE(library, nullptr);
  PROPSHEETPAGEA description{};
  description.dwSize = sizeof(description);
  description.dwFlags = PSP_USECALLBACK;
  description.hInstance = library;
  description.pszTemplate = MAKEINTRESOURCEA(101);
  description.pfnDlgProc = RecordingProc;
  description.lParam = 77;
  description.pfnCallback = RecordingCallback;

  PROPSHEETPAGEA tooSmall = description;
  // One byte below the smallest accepted structure size, the description must be refused.
  tooSmall.dwSize = PROPSHEETPAGEA_V1_SIZE - 1;
  EXPECT_EQ(CreatePropertySheetPageA(&tooSmall), nullptr);

  notifications.clear();
  {
    // The sheet takes over the added page. Leaving this scope destroys the sheet and with it the
    // page, which is why PSPCB_RELEASE is expected right after the block.
    emu::win32::PropertySheet sheet("Sensor Properties");
    HPROPSHEETPAGE page = CreatePropertySheetPageA(&description);
    ASSERT_NE(page, nullptr);
    description.lParam = 0;  // the page keeps its own copy
    ASSERT_TRUE(emu::win32::PropertySheet::AddPage(page, sheet.AddPageParameter()));
    sheet.Show();
    EXPECT_NE(sheet.PageDialog(0), nullptr);
    EXPECT_EQ(sheet.PageTitle(0), "Biometric");
  }
  EXPECT_EQ(notifications, (std::vector<UINT>{PSPCB_ADDREF, PSPCB_CREATE, PSPCB_RELEASE}));

  // The value was zeroed above, and the callback would report it when the second page is created
  // from this description.
  description.lParam = 77;
  HPROPSHEETPAGE page = CreatePropertySheetPageA(&description);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(DestroyPropertySheetPage(page));
  // The handle is used here after its page is gone. The call must return failure and also leave a
  // verifier report, which the next line expects.
  EXPECT_FALSE(DestroyPropertySheetPage(page));
  ExpectVerifierReport("property-page-invalid");
  FreeLibrary(library);
}

TEST_F(PlatformServices, LocalHeapZeroFillsAndReportsAForeignOrSecondFree) {
  // LPTR asks for fixed, zero-filled memory, so the result can be used directly as a pointer.
  auto* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(LocalSize(block), 64u);
  EXPECT_EQ(LocalAlloc(0x0002 /* moveable */, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // LocalFree returns null on success and the given handle on failure, so the second call gets the
  // block's address back. The address is only compared, not read through.
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(LocalFree(block), block);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ExpectVerifierReport("local-free-invalid");
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

}  // namespace
