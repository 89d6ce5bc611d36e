// The window manager: windows by handle, dialogs built from templates, the
// predefined control classes' text handling, the dialog slots, cursors and icons.
// Messages are sent straight to the dialog procedure on the calling thread; no
// lock is held while a procedure runs, so it may call back in.
#include "emu/win32/dialogs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>

#include "emu/win32/ansi_codepage.h"
#include "emu/win32/resources.h"

namespace {

using emu::win32::DialogBaseUnits;
using emu::win32::IconImage;

// Emulates the window manager behind the dialog calls: one mutex-guarded table maps handles to
// window records, and the platform functions look up, read or change those records. A dialog
// begins in CreateDialogParamA, which parses the resource, and CreateDialogFromTemplate, which
// registers the dialog, then its controls, and then calls the procedure. SendMessageA asks a
// dialog's procedure first and falls back to the stored text; DestroyTree takes windows out again.
// The mutex is not recursive, so functions copy what they need and release it before calling
// procedures or other functions that lock.
struct Window {
  HWND handle = nullptr;
  HWND parent = nullptr;
  std::vector<HWND> children;
  bool dialog = false;
  std::string className;
  std::string text;
  DWORD style = 0;
  DWORD exStyle = 0;
  int id = 0;
  RECT dialogUnits{};
  RECT pixels{};
  HINSTANCE instance = nullptr;
  std::vector<uint8_t> extra;  // the dialog slots
  LONG_PTR userData = 0;
  HICON icon = nullptr;
  std::string typeface;
  int pointSize = 0;
  DialogBaseUnits units;
};

struct WindowManager {
  std::mutex lock;
  std::map<HWND, Window> windows;
  // ResetWindowManager leaves this counter alone, so a handle kept from before a reset does not
  // match a later window.
  uintptr_t nextHandle = 0x00010010;
  HCURSOR cursor = nullptr;
  // Tells a cursor that was never set from one set to NULL; GetCursor reports the arrow only in
  // the first case.
  bool cursorSet = false;
  std::vector<HCURSOR> cursorHistory;
  // Owns the images by handle. The map below only finds a handle again by module and ordinal, so
  // dropping an entry there leaves the image readable.
  std::map<HICON, IconImage> icons;
  std::map<std::pair<HINSTANCE, uint16_t>, HICON> loadedIcons;
  uintptr_t nextIcon = 0x00020010;
};

WindowManager& Manager() {
  static WindowManager manager;
  return manager;
}

// Room for the message result, the procedure and the user value. With 8-byte pointers that is 24
// bytes, at offsets 0, 8 and 16.
constexpr size_t DialogSlotBytes = 3 * sizeof(LONG_PTR);
const char DialogClass[] = "#32770";

HCURSOR PredefinedCursor(uintptr_t id) { return reinterpret_cast<HCURSOR>(0x00030000 + id); }

// Rounds half away from zero, as the platform's MulDiv does.
LONG MulDiv(LONG number, LONG numerator, LONG denominator) {
  // Negative values are rounded by magnitude: 7 * 6 / 4 = 10.5 gives 11, and -7 gives -11.
  double exact = static_cast<double>(number) * numerator / denominator;
  return static_cast<LONG>(exact < 0 ? -std::floor(-exact + 0.5) : std::floor(exact + 0.5));
}

RECT ToPixels(const RECT& units, const DialogBaseUnits& base) {
  // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
  // height. With base units 6 by 13, x = 7 becomes 11 and y = 14 becomes 23 (22.75 rounded). Each
  // edge is rounded by itself, so a pixel width may differ by one from the converted unit width.
  return RECT{MulDiv(units.left, base.cx, 4), MulDiv(units.top, base.cy, 8),
              MulDiv(units.right, base.cx, 4), MulDiv(units.bottom, base.cy, 8)};
}

// Accepts a class by ordinal or by name in any letter case and returns the table's spelling, so
// "STATIC" comes back as "Static" and callers can compare with ==. An unknown class gives nullopt,
// which makes dialog creation fail.
std::optional<std::string> ClassName(const emu::win32::SzOrOrdinal& cls) {
  static const std::pair<uint16_t, const char*> predefined[] = {
      {0x0080, "Button"}, {0x0081, "Edit"},      {0x0082, "Static"},
      {0x0083, "ListBox"}, {0x0084, "ScrollBar"}, {0x0085, "ComboBox"}};
  if (cls.ordinal) {
    for (auto& [ordinal, name] : predefined) {
      if (ordinal == *cls.ordinal) return std::string(name);
    }
    return std::nullopt;
  }
  std::string name = emu::win32::AnsiFromUtf16(cls.text);
  for (auto& [ordinal, known] : predefined) {
    if (strcasecmp(name.c_str(), known) == 0) return std::string(known);
  }
  return std::nullopt;  // no other window class is registered on this machine
}

// The caller must hold the lock, and the pointer is good only while it is held: another thread
// could erase the window afterwards. Adding windows does not move existing map entries.
Window* Find(WindowManager& m, HWND hwnd) {
  auto it = m.windows.find(hwnd);
  return it == m.windows.end() ? nullptr : &it->second;
}

HWND NewHandle(WindowManager& m) {
  HWND h = reinterpret_cast<HWND>(m.nextHandle);
  m.nextHandle += 2;
  return h;
}

// Reads the procedure from the slot each time, so a new value written to DWLP_DLGPROC takes effect
// with the next message. Controls and frames yield null. The copy by memcpy avoids assuming that
// the byte vector is aligned for a pointer.
DLGPROC DialogProcOf(const Window& w) {
  if (!w.dialog || w.extra.size() < DWLP_DLGPROC + sizeof(DLGPROC)) return nullptr;
  DLGPROC proc = nullptr;
  std::memcpy(&proc, w.extra.data() + DWLP_DLGPROC, sizeof(proc));
  return proc;
}

// What every window class does with its text.
LRESULT DefaultTextHandling(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window* w = Find(m, hwnd);
  if (w == nullptr) return 0;
  switch (msg) {
    case WM_SETTEXT:
      // A null pointer clears the text.
      w->text = lParam != 0 ? reinterpret_cast<LPCSTR>(lParam) : "";
      return TRUE;
    case WM_GETTEXT: {
      if (wParam == 0 || lParam == 0) return 0;
      // The capacity in wParam includes the terminator: with 5, "Sensor" is copied as "Sens" plus
      // NUL and 4 is returned. A capacity of zero was turned away above, as the subtraction would
      // wrap around.
      size_t n = std::min(w->text.size(), static_cast<size_t>(wParam) - 1);
      std::memcpy(reinterpret_cast<LPSTR>(lParam), w->text.data(), n);
      reinterpret_cast<LPSTR>(lParam)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w->text.size());
    default:
      return 0;
  }
}

// Returns the same handle for repeated loads of one module and ordinal. The lock is released while
// the resource is found and decoded, and a failure is not remembered, so the next call tries
// again.
HICON LoadModuleIcon(HINSTANCE instance, uint16_t ordinal) {
  WindowManager& m = Manager();
  {
    std::lock_guard guard(m.lock);
    auto it = m.loadedIcons.find({instance, ordinal});
    if (it != m.loadedIcons.end()) return it->second;
  }
  const emu::win32::ResourceTable* table = emu::win32::ModuleResources(instance);
  if (table == nullptr) return nullptr;
  // SM_CXICON: the large icon size of a 96-dpi screen.
  auto image = emu::win32::LoadIconFromGroup(*table, emu::win32::ResourceId{ordinal}, 32);
  if (!image) return nullptr;
  std::lock_guard guard(m.lock);
  HICON icon = reinterpret_cast<HICON>(m.nextIcon);
  m.nextIcon += 2;
  m.icons.emplace(icon, std::move(*image));
  m.loadedIcons[{instance, ordinal}] = icon;
  return icon;
}

// Removes a window and everything below it. The procedure gets WM_DESTROY while the children still
// exist and WM_NCDESTROY once they are gone; the window's own record stays until after both, so
// the procedure can still read its slots.
void DestroyTree(HWND hwnd) {
  std::vector<HWND> children;
  DLGPROC proc = nullptr;
  {
    WindowManager& m = Manager();
    std::lock_guard guard(m.lock);
    Window* w = Find(m, hwnd);
    if (w == nullptr) return;
    // A copy is needed because each child removes itself from this window's list as it is
    // destroyed, which would upset a loop over the list itself.
    children = w->children;
    proc = DialogProcOf(*w);
  }
  if (proc != nullptr) proc(hwnd, WM_DESTROY, 0, 0);
  for (HWND child : children) DestroyTree(child);
  if (proc != nullptr) proc(hwnd, WM_NCDESTROY, 0, 0);
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  // Looked up again because the procedure ran without the lock and may have changed the table. The
  // earlier pointer must not be reused.
  if (Window* w = Find(m, hwnd)) {
    if (Window* parent = Find(m, w->parent)) std::erase(parent->children, hwnd);
    m.windows.erase(hwnd);
  }
}

}  // namespace

namespace emu::win32 {

DialogBaseUnits BaseUnitsForFont(const std::string& typeface, int pointSize) {
  // The dialog font of these systems at 96 dpi: "MS Shell Dlg" maps to a sans
  // serif face whose 8-point size averages 6 pixels a character over 13 pixels
  // of height.
  static const char* const shellFaces[] = {"MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif",
                                           "Microsoft Sans Serif", "Tahoma"};
  bool shellFace = std::any_of(std::begin(shellFaces), std::end(shellFaces),
                               [&](const char* f) { return strcasecmp(f, typeface.c_str()) == 0; });
  if (shellFace && pointSize == 8) return {6, 13};
  // Also the path for templates without DS_SETFONT, whose size is passed as 0.
  if (pointSize <= 0) return {8, 16};  // the system font
  // Other sizes scale the same face's proportions.
  int cy = static_cast<int>(std::lround(pointSize * 96.0 / 72.0 * 1.22));
  return {static_cast<int>(std::lround(cy * 6.0 / 13.0)), cy};
}

// Registers the dialog first, so that controls can name it as parent, and calls the procedure only
// after all controls exist, so WM_INITDIALOG can reach each of them with GetDlgItem. The result is
// null when a control's class is unknown or when the procedure destroyed the dialog during
// start-up.
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& dialog, HWND parent,
                              DLGPROC proc, LPARAM initParam) {
  WindowManager& m = Manager();
  HWND hwnd = nullptr;
  HWND firstTabStop = nullptr;
  {
    std::lock_guard guard(m.lock);
    Window w;
    w.handle = hwnd = NewHandle(m);
    w.parent = parent;
    w.dialog = true;
    w.className = dialog.windowClass.empty() ? DialogClass : AnsiFromUtf16(dialog.windowClass.text);
    w.text = AnsiFromUtf16(dialog.title);
    w.style = dialog.style;
    w.exStyle = dialog.exStyle;
    w.instance = instance;
    w.typeface = AnsiFromUtf16(dialog.typeface);
    w.pointSize = (dialog.style & DS_SETFONT) ? dialog.pointSize : 0;
    w.units = BaseUnitsForFont(w.typeface, w.pointSize);
    w.dialogUnits = RECT{dialog.x, dialog.y, dialog.x + dialog.cx, dialog.y + dialog.cy};
    w.pixels = ToPixels(w.dialogUnits, w.units);
    w.extra.assign(DialogSlotBytes, 0);
    // The procedure must be in its slot before any message is sent, as SendMessageA and
    // DestroyTree find it there.
    std::memcpy(w.extra.data() + DWLP_DLGPROC, &proc, sizeof(proc));
    // The link makes the dialog go when its parent is destroyed. An unknown or null parent leaves
    // it unlinked.
    if (Window* p = Find(m, parent)) p->children.push_back(hwnd);
    m.windows.emplace(hwnd, std::move(w));
  }

  for (const DialogItemTemplate& item : dialog.items) {
    auto className = ClassName(item.windowClass);
    if (!className) {
      // The controls made so far go too. The procedure sees WM_DESTROY and WM_NCDESTROY here
      // without having had WM_INITDIALOG, so it must cope with state it never set up.
      DestroyTree(hwnd);
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    HICON icon = nullptr;
    bool iconControl = *className == "Static" && (item.style & SS_TYPEMASK) == SS_ICON;
    // Done before the lock is taken below, since LoadModuleIcon locks the same mutex. A failed
    // load leaves the icon null and the control is still created.
    if (iconControl && item.title.ordinal) icon = LoadModuleIcon(instance, *item.title.ordinal);

    std::lock_guard guard(m.lock);
    Window c;
    c.handle = NewHandle(m);
    c.parent = hwnd;
    c.className = *className;
    // A title given as an ordinal names a resource, so the text stays empty.
    if (!item.title.ordinal) c.text = AnsiFromUtf16(item.title.text);
    c.style = item.style;
    c.exStyle = item.exStyle;
    c.id = static_cast<int>(item.id);
    c.instance = instance;
    c.icon = icon;
    Window* d = Find(m, hwnd);
    // Controls are measured in the dialog's font, so they share its units.
    c.units = d->units;
    c.dialogUnits = RECT{item.x, item.y, item.x + item.cx, item.y + item.cy};
    c.pixels = ToPixels(c.dialogUnits, c.units);
    d->children.push_back(c.handle);
    // Template order decides: the first item with WS_TABSTOP is handed to WM_INITDIALOG as the
    // control to receive the focus, or null if there is none.
    if (!firstTabStop && (item.style & WS_TABSTOP)) firstTabStop = c.handle;
    m.windows.emplace(c.handle, std::move(c));
  }

  if (proc != nullptr) {
    // The font message comes before WM_INITDIALOG, and only for templates that name a font. Its
    // font handle is 0, as no font object exists here.
    if (dialog.style & DS_SETFONT) proc(hwnd, WM_SETFONT, 0, FALSE);
    proc(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), initParam);
  }
  // The procedure may have destroyed its dialog while starting.
  return IsWindow(hwnd) ? hwnd : nullptr;
}

// The slots are zeroed, so the frame has no procedure and its messages go straight to the default
// text handling. It still counts as a dialog, which lets InspectDialog accept it.
HWND CreateFrameWindow(const std::string& caption) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window w;
  w.handle = NewHandle(m);
  w.className = DialogClass;
  w.text = caption;
  w.style = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
  w.dialog = true;
  w.extra.assign(DialogSlotBytes, 0);
  HWND hwnd = w.handle;
  m.windows.emplace(hwnd, std::move(w));
  return hwnd;
}

// Copies everything under one lock, so the result is a consistent snapshot that outlives the
// windows. Only direct children are listed, and a control or unknown handle gives nullopt.
std::optional<DialogView> InspectDialog(HWND dialog) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window* d = Find(m, dialog);
  if (d == nullptr || !d->dialog) return std::nullopt;
  auto view = [&](const Window& w) {
    WindowView v;
    v.hwnd = w.handle;
    v.id = w.id;
    v.className = w.className;
    v.style = w.style;
    v.dialogUnits = w.dialogUnits;
    v.pixels = w.pixels;
    v.text = w.text;
    if (w.icon) {
      auto it = m.icons.find(w.icon);
      // Copies the image itself, so the view does not depend on the icon table.
      if (it != m.icons.end()) v.icon = it->second;
    }
    return v;
  };
  DialogView out;
  out.window = view(*d);
  out.typeface = d->typeface;
  out.pointSize = d->pointSize;
  out.baseUnits = d->units;
  for (HWND child : d->children) {
    if (Window* c = Find(m, child)) out.controls.push_back(view(*c));
  }
  return out;
}

void ForgetModuleIcons(HINSTANCE module) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  // A later library may be loaded at the same address, and its ordinals must not find the old
  // icons. The images stay, so windows already holding such a handle still show them.
  std::erase_if(m.loadedIcons, [&](const auto& entry) { return entry.first.first == module; });
}

size_t LiveWindowCount() {
  std::lock_guard guard(Manager().lock);
  return Manager().windows.size();
}

std::vector<HCURSOR> CursorHistory() {
  std::lock_guard guard(Manager().lock);
  return Manager().cursorHistory;
}

// Drops the records without sending WM_DESTROY or WM_NCDESTROY, so procedures get no chance to
// clean up. Code that depends on those messages must destroy its windows first.
void ResetWindowManager() {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  m.windows.clear();
  m.cursorSet = false;
  m.cursor = nullptr;
  m.cursorHistory.clear();
  m.icons.clear();
  m.loadedIcons.clear();
}

}  // namespace emu::win32

// ---- the platform's window functions ----------------------------------------------

EXTERN_C HWND WINAPI CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName,
                                        HWND hWndParent, DLGPROC lpDialogFunc,
                                        LPARAM dwInitParam) {
  HRSRC found = FindResourceA(hInstance, lpTemplateName, RT_DIALOG);
  if (found == nullptr) return nullptr;
  auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(hInstance, found)));
  DWORD size = SizeofResource(hInstance, found);
  auto parsed = emu::win32::ParseDialogTemplate(std::span<const uint8_t>(bytes, size));
  if (!parsed) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return emu::win32::CreateDialogFromTemplate(hInstance, *parsed, hWndParent, lpDialogFunc,
                                              dwInitParam);
}

// The check comes first because DestroyTree ignores an unknown handle silently, while callers here
// expect FALSE and an error code.
EXTERN_C BOOL WINAPI DestroyWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  DestroyTree(hWnd);
  return TRUE;
}

EXTERN_C BOOL WINAPI IsWindow(HWND hWnd) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  return Find(m, hWnd) != nullptr;
}

EXTERN_C HWND WINAPI GetParent(HWND hWnd) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window* w = Find(m, hWnd);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Null for a top-level window as well; only an unknown handle sets the last error.
  return w->parent;
}

// The procedure is copied out under the lock and called after its release, so it may send messages
// or destroy windows itself. A dialog procedure that returns 0 passes the message on to the
// default text handling; controls go there directly.
EXTERN_C LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  DLGPROC proc = nullptr;
  {
    WindowManager& m = Manager();
    std::lock_guard guard(m.lock);
    Window* w = Find(m, hWnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    proc = DialogProcOf(*w);
  }
  if (proc != nullptr) {
    INT_PTR handled = proc(hWnd, Msg, wParam, lParam);
    // For this message the return value is itself the answer, so the result slot is not consulted.
    if (Msg == WM_INITDIALOG) return handled;
    // A dialog procedure that handled a message leaves its result in the
    // DWLP_MSGRESULT slot.
    if (handled) return GetWindowLongPtrA(hWnd, DWLP_MSGRESULT);
  }
  return DefaultTextHandling(hWnd, Msg, wParam, lParam);
}

// Searches direct children only, in creation order, so the first of several controls with the same
// identifier is returned. An unknown dialog and a missing control set different error codes.
EXTERN_C HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window* d = Find(m, hDlg);
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  for (HWND child : d->children) {
    if (Window* c = Find(m, child); c != nullptr && c->id == nIDDlgItem) return child;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

EXTERN_C int WINAPI GetDlgCtrlID(HWND hWnd) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window* w = Find(m, hWnd);
  // An unknown window gives 0 without setting an error, the same value as a window whose
  // identifier is 0.
  return w != nullptr ? w->id : 0;
}

EXTERN_C BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
  HWND control = GetDlgItem(hDlg, nIDDlgItem);
  if (control == nullptr) return FALSE;
  return static_cast<BOOL>(SendMessageA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)));
}

EXTERN_C UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
  HWND control = GetDlgItem(hDlg, nIDDlgItem);
  if (control == nullptr) {
    // Leaves the caller an empty string rather than stale text when the control is missing.
    if (lpString != nullptr && cchMax > 0) lpString[0] = '\0';
    return 0;
  }
  // A negative count is raised to 0 first; converted directly to the unsigned WPARAM it would
  // become a huge capacity.
  return static_cast<UINT>(SendMessageA(control, WM_GETTEXT, static_cast<WPARAM>(std::max(cchMax, 0)),
                                        reinterpret_cast<LPARAM>(lpString)));
}

EXTERN_C BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Sent as a message rather than written to the record, so a dialog's procedure can intercept the
  // change. The same holds for reading the text and its length.
  return static_cast<BOOL>(SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)));
}

EXTERN_C int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    if (lpString != nullptr && nMaxCount > 0) lpString[0] = '\0';
    return 0;
  }
  return static_cast<int>(SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(std::max(nMaxCount, 0)),
                                       reinterpret_cast<LPARAM>(lpString)));
}

EXTERN_C int WINAPI GetWindowTextLengthA(HWND hWnd) {
  return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

namespace {

// Reads or replaces a window value of `width` bytes; the old value is returned.
bool AccessWindowValue(HWND hWnd, int index, size_t width, const LONG_PTR* newValue,
                       LONG_PTR* oldValue) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window* w = Find(m, hWnd);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Serves the named fields, each converted to and from its own type, so `width` plays no part for
  // them. The old value is taken before the new one is written.
  auto swap = [&](auto& field) {
    *oldValue = static_cast<LONG_PTR>(field);
    if (newValue != nullptr) field = static_cast<std::remove_reference_t<decltype(field)>>(*newValue);
    return true;
  };
  switch (index) {
    case GWLP_USERDATA:
      return swap(w->userData);
    case GWLP_ID:
      return swap(w->id);
    case GWL_STYLE:
      return swap(w->style);
    case GWL_EXSTYLE:
      return swap(w->exStyle);
    default:
      break;
  }
  // Other indexes are byte offsets into the slots, and the whole value must fit. With 24 bytes, an
  // 8-byte access at 16 is the last that passes; 17 is refused. Controls have no slots, so each
  // such offset fails for them. The negative test must come first, before the cast to an unsigned
  // size.
  if (index < 0 || static_cast<size_t>(index) + width > w->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return false;
  }
  uint8_t* slot = w->extra.data() + index;
  if (width == sizeof(LONG)) {
    LONG value = 0;
    // An offset may be any byte position, so values are copied bytewise instead of through a cast
    // pointer.
    std::memcpy(&value, slot, sizeof(value));
    *oldValue = value;
    if (newValue != nullptr) {
      value = static_cast<LONG>(*newValue);
      std::memcpy(slot, &value, sizeof(value));
    }
  } else {
    std::memcpy(oldValue, slot, sizeof(LONG_PTR));
    if (newValue != nullptr) std::memcpy(slot, newValue, sizeof(LONG_PTR));
  }
  return true;
}

}  // namespace

EXTERN_C LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
  LONG_PTR value = dwNewLong, old = 0;
  // An old value of 0 is legitimate and looks like failure. Clearing the last error first lets the
  // caller tell them apart: it stays NO_ERROR on success. The three functions below do the same.
  SetLastError(NO_ERROR);
  return AccessWindowValue(hWnd, nIndex, sizeof(LONG), &value, &old) ? static_cast<LONG>(old) : 0;
}

EXTERN_C LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) {
  LONG_PTR old = 0;
  SetLastError(NO_ERROR);
  return AccessWindowValue(hWnd, nIndex, sizeof(LONG), nullptr, &old) ? static_cast<LONG>(old) : 0;
}

EXTERN_C LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  LONG_PTR old = 0;
  SetLastError(NO_ERROR);
  return AccessWindowValue(hWnd, nIndex, sizeof(LONG_PTR), &dwNewLong, &old) ? old : 0;
}

EXTERN_C LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
  LONG_PTR old = 0;
  SetLastError(NO_ERROR);
  return AccessWindowValue(hWnd, nIndex, sizeof(LONG_PTR), nullptr, &old) ? old : 0;
}

// Converts in place with the units of the dialog's own font, the same conversion its controls went
// through, so the results line up with them.
EXTERN_C BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  Window* d = Find(m, hDlg);
  if (d == nullptr || !d->dialog || lpRect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = ToPixels(*lpRect, d->units);
  return TRUE;
}

EXTERN_C HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
  // Only system cursors, asked for by number without a module, can succeed. The handle is computed
  // from the number, so loading one twice gives equal handles and nothing has to be stored or
  // freed.
  if (hInstance == nullptr && IS_INTRESOURCE(lpCursorName)) {
    uintptr_t id = reinterpret_cast<uintptr_t>(lpCursorName);
    static const uintptr_t predefined[] = {32512, 32513, 32514, 32515, 32516, 32640, 32641,
                                           32642, 32643, 32644, 32645, 32646, 32648, 32649, 32650, 32651};
    if (std::find(std::begin(predefined), std::end(predefined), id) != std::end(predefined)) {
      return PredefinedCursor(id);
    }
  }
  // Libraries here carry no cursor resources.
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

EXTERN_C HCURSOR WINAPI SetCursor(HCURSOR hCursor) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  // Before the first call the arrow counts as the current cursor, so code that saves and restores
  // the previous cursor gets a usable handle.
  HCURSOR previous = m.cursorSet ? m.cursor : PredefinedCursor(32512);
  m.cursor = hCursor;
  m.cursorSet = true;
  // NULL and repeated cursors are recorded too, so the history shows each call.
  m.cursorHistory.push_back(hCursor);
  return previous;
}

EXTERN_C HCURSOR WINAPI GetCursor(void) {
  WindowManager& m = Manager();
  std::lock_guard guard(m.lock);
  return m.cursorSet ? m.cursor : PredefinedCursor(32512);
}

EXTERN_C HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
  // Icons are found only by ordinal in a loaded module: names and the system's own icons, which
  // have no module, are refused.
  if (hInstance == nullptr || !IS_INTRESOURCE(lpIconName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  HICON icon = LoadModuleIcon(hInstance, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(lpIconName)));
  if (icon == nullptr) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return icon;
}
