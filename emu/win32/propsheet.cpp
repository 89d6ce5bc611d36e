// Property sheet pages and the sheet Device Manager shows them in. A page keeps
// its own copy of the description it was created from; that copy is what the
// page's callback and dialog procedure are handed.
#include "emu/win32/propsheet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <memory>

#include "emu/kernel/verifier.h"
#include "emu/win32/ansi_codepage.h"

// Keeps the live property pages in one table and carries them through the life of a sheet.
// CreatePropertySheetPageA checks the caller's description, copies it into a _PSP and enters that
// in the PageBook; the handle is the address of the _PSP. A sheet takes pages in through AddPage,
// makes their dialogs in Show and gives the pages up in Close by way of DestroyPropertySheetPage.
// Book().lock guards the table and the failure flag, and page callbacks run outside it, so a
// callback can itself create or destroy pages.
struct _PSP {
  std::vector<uint8_t> description;  // at least sizeof(PROPSHEETPAGEA), zero-filled beyond dwSize
  PROPSHEETPAGEA* Description() { return reinterpret_cast<PROPSHEETPAGEA*>(description.data()); }
};

namespace {

struct PageBook {
  std::mutex lock;
  std::map<HPROPSHEETPAGE, std::unique_ptr<_PSP>> live;
  bool failCreation = false;
};

PageBook& Book() {
  static PageBook book;
  return book;
}

// Looks the handle up by its address without reading through it, so the handle of a destroyed page
// simply gives false.
bool IsLive(HPROPSHEETPAGE page) {
  std::lock_guard guard(Book().lock);
  return Book().live.count(page) != 0;
}

std::string HandleText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Without a callback the answer is 1, which Show takes as consent to make the dialog. A callback
// may change the description, and Show reads the template and procedure only after PSPCB_CREATE
// has returned.
UINT Notify(PROPSHEETPAGEA* description, UINT message) {
  if ((description->dwFlags & PSP_USECALLBACK) == 0 || description->pfnCallback == nullptr) return 1;
  return description->pfnCallback(nullptr, message, description);
}

}  // namespace

EXTERN_C HPROPSHEETPAGE WINAPI CreatePropertySheetPageA(LPCPROPSHEETPAGEA constPropSheetPagePointer) {
  const PROPSHEETPAGEA* in = constPropSheetPagePointer;
  if (in == nullptr || in->dwSize < PROPSHEETPAGEA_V1_SIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (in->dwFlags & PSP_DLGINDIRECT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (in->pszTemplate == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    std::lock_guard guard(Book().lock);
    if (Book().failCreation) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  // Callers may append their own data behind the description; it is copied too.
  auto owned = std::make_unique<_PSP>();
  HPROPSHEETPAGE page = owned.get();
  // On a 32-bit target a first-form description has 40 bytes, so the buffer gets 48 and the last 8
  // stay zero. A larger dwSize keeps its full length.
  page->description.assign(std::max<size_t>(in->dwSize, sizeof(PROPSHEETPAGEA)), 0);
  std::memcpy(page->description.data(), in, in->dwSize);
  PROPSHEETPAGEA* copy = page->Description();
  // A size between the two forms may have copied only part of the header titles, so both are
  // cleared.
  if (in->dwSize < sizeof(PROPSHEETPAGEA)) {
    copy->pszHeaderTitle = nullptr;
    copy->pszHeaderSubTitle = nullptr;
  }
  {
    std::lock_guard guard(Book().lock);
    Book().live.emplace(page, std::move(owned));
  }
  // The counter belongs to the caller and must outlive the page, because DestroyPropertySheetPage
  // counts it down again.
  if ((copy->dwFlags & PSP_USEREFPARENT) && copy->pcRefParent != nullptr) ++*copy->pcRefParent;
  Notify(copy, PSPCB_ADDREF);
  return page;
}

EXTERN_C BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage) {
  // Takes the page out of the table under the lock but keeps it alive here, so the description is
  // still valid during the release callback.
  std::unique_ptr<_PSP> page;
  {
    std::lock_guard guard(Book().lock);
    auto it = Book().live.find(hPSPage);
    if (it != Book().live.end()) {
      page = std::move(it->second);
      Book().live.erase(it);
    }
    if (!page) {
      SetLastError(ERROR_INVALID_HANDLE);
      emu::VerifierViolation("property-page-invalid",
                             "DestroyPropertySheetPage of " + HandleText(hPSPage) +
                                 ", which is no live page (destroyed twice?)");
      return FALSE;
    }
  }
  PROPSHEETPAGEA* copy = page->Description();
  // Reverse order of creation: the callback still sees the parent's count with this page in it.
  Notify(copy, PSPCB_RELEASE);
  if ((copy->dwFlags & PSP_USEREFPARENT) && copy->pcRefParent != nullptr) --*copy->pcRefParent;
  return TRUE;
}

namespace emu::win32 {

size_t LivePropertySheetPages() {
  std::lock_guard guard(Book().lock);
  return Book().live.size();
}

void FailPropertySheetPageCreation(bool fail) {
  std::lock_guard guard(Book().lock);
  Book().failCreation = fail;
}

void ResetPropertySheets() {
  std::lock_guard guard(Book().lock);
  Book().live.clear();
  Book().failCreation = false;
}

// window_ is made from caption_, so caption_ has to stay declared before window_ in the class.
PropertySheet::PropertySheet(std::string caption)
    : caption_(std::move(caption)), window_(CreateFrameWindow(caption_)) {}

PropertySheet::~PropertySheet() { Close(); }

// TRUE hands the page to the sheet, whose Close destroys it; after FALSE it is still the caller's.
// With 100 pages held, the next one is refused.
BOOL CALLBACK PropertySheet::AddPage(HPROPSHEETPAGE page, LPARAM sheet) {
  auto* self = reinterpret_cast<PropertySheet*>(sheet);
  if (self == nullptr || self->refusePages_ || self->pages_.size() >= MAXPROPPAGES || !IsLive(page)) {
    return FALSE;
  }
  self->pages_.push_back(Page{page, nullptr});
  return TRUE;
}

void PropertySheet::Show() {
  for (Page& page : pages_) {
    // Show may be called again: pages with a dialog are passed over, and pages left out before are
    // asked again.
    if (page.dialog != nullptr) continue;
    PROPSHEETPAGEA* description = page.handle->Description();
    if (Notify(description, PSPCB_CREATE) == 0) continue;
    page.dialog = CreateDialogParamA(description->hInstance, description->pszTemplate, window_,
                                     description->pfnDlgProc, reinterpret_cast<LPARAM>(description));
  }
}

void PropertySheet::Close() {
  for (Page& page : pages_) {
    // Dialogs go first because their procedures were given a pointer into the page's description,
    // which dies with the page.
    if (page.dialog != nullptr) DestroyWindow(page.dialog);
    page.dialog = nullptr;
  }
  for (Page& page : pages_) DestroyPropertySheetPage(page.handle);
  pages_.clear();
  if (window_ != nullptr) DestroyWindow(window_);
  window_ = nullptr;
}

std::string PropertySheet::PageTitle(size_t index) const {
  if (index >= pages_.size()) return {};
  const PROPSHEETPAGEA* description = pages_[index].handle->Description();
  // A title given as a resource number has no text to read here, so it falls through to the
  // template's caption.
  if ((description->dwFlags & PSP_USETITLE) && description->pszTitle != nullptr &&
      !IS_INTRESOURCE(description->pszTitle)) {
    return description->pszTitle;
  }
  HRSRC found = FindResourceA(description->hInstance, description->pszTemplate, RT_DIALOG);
  if (found == nullptr) return {};
  auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(description->hInstance, found)));
  auto parsed = ParseDialogTemplate(
      std::span<const uint8_t>(bytes, SizeofResource(description->hInstance, found)));
  return parsed ? AnsiFromUtf16(parsed->title) : std::string{};
}

HWND PropertySheet::PageDialog(size_t index) const {
  return index < pages_.size() ? pages_[index].dialog : nullptr;
}

}  // namespace emu::win32
