// Windows and dialogs: a small window manager. A dialog is created from a dialog
// template (DLGTEMPLATE) with its controls as child windows, gets WM_SETFONT and
// WM_INITDIALOG, and keeps its texts, its DWLP_ slots and its icon images; the
// calls here are those of the platform, run on the calling thread (messages are
// sent straight to the dialog procedure). Sizes in dialog units become pixels as
// the platform converts them for the template's font.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "emu/win32/resources.h"
#include "emu/win32/win32_base.h"

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE;

typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#pragma pack(push, 2)
typedef struct {
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;
  short x;
  short y;
  short cx;
  short cy;
} DLGTEMPLATE;
typedef struct {
  DWORD style;
  DWORD dwExtendedStyle;
  short x;
  short y;
  short cx;
  short cy;
  WORD id;
} DLGITEMTEMPLATE;
#pragma pack(pop)
static_assert(sizeof(DLGTEMPLATE) == 18 && sizeof(DLGITEMTEMPLATE) == 18, "templates are packed to 2 bytes");
typedef const DLGTEMPLATE* LPCDLGTEMPLATEA;

// ---- messages ------------------------------------------------------------------
#define WM_DESTROY 0x0002
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_NOTIFY 0x004E
#define WM_NCDESTROY 0x0082
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111

// ---- window and dialog styles ------------------------------------------------------
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L

#define DS_3DLOOK 0x0004L
#define DS_FIXEDSYS 0x0008L
#define DS_SETFONT 0x0040L
#define DS_MODALFRAME 0x0080L
#define DS_CONTROL 0x0400L

#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_TYPEMASK 0x0000001FL
#define SS_NOPREFIX 0x00000080L

#define BS_GROUPBOX 0x00000007L
#define BS_TYPEMASK 0x0000000FL

// Ordinals of the predefined control classes in a template.
#define ORD_BUTTON_CLASS 0x0080
#define ORD_EDIT_CLASS 0x0081
#define ORD_STATIC_CLASS 0x0082

// ---- dialog window slots (SetWindowLongPtrA / GetWindowLongPtrA) --------------------
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC (DWLP_MSGRESULT + sizeof(LRESULT))
#define DWLP_USER (DWLP_DLGPROC + sizeof(DLGPROC))
#define DLGWINDOWEXTRA 30
#if __SIZEOF_POINTER__ == 4
// The 32-bit names of the same slots.
#define DWL_MSGRESULT 0
#define DWL_DLGPROC 4
#define DWL_USER 8
#endif
#define GWLP_USERDATA (-21)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)

#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif

// ---- cursors --------------------------------------------------------------------
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_IBEAM MAKEINTRESOURCEA(32513)
#define IDC_WAIT MAKEINTRESOURCEA(32514)
#define IDC_APPSTARTING MAKEINTRESOURCEA(32650)

#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif
#ifndef ERROR_RESOURCE_LANG_NOT_FOUND
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#endif

WIN32_EXTERN_C HWND WINAPI CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName,
                                              HWND hWndParent, DLGPROC lpDialogFunc,
                                              LPARAM dwInitParam);
WIN32_EXTERN_C BOOL WINAPI DestroyWindow(HWND hWnd);
WIN32_EXTERN_C BOOL WINAPI IsWindow(HWND hWnd);
WIN32_EXTERN_C HWND WINAPI GetParent(HWND hWnd);
WIN32_EXTERN_C LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WIN32_EXTERN_C HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
WIN32_EXTERN_C int WINAPI GetDlgCtrlID(HWND hWnd);
WIN32_EXTERN_C BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
WIN32_EXTERN_C UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax);
WIN32_EXTERN_C BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
WIN32_EXTERN_C int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
WIN32_EXTERN_C int WINAPI GetWindowTextLengthA(HWND hWnd);
WIN32_EXTERN_C LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
WIN32_EXTERN_C LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);
WIN32_EXTERN_C LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
WIN32_EXTERN_C LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
WIN32_EXTERN_C BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect);
WIN32_EXTERN_C HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);
WIN32_EXTERN_C HCURSOR WINAPI SetCursor(HCURSOR hCursor);
WIN32_EXTERN_C HCURSOR WINAPI GetCursor(void);
WIN32_EXTERN_C HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);

namespace emu::win32 {

// Dialog base units (average character width and height in pixels) of a dialog
// font at 96 dots per inch.
struct DialogBaseUnits {
  int cx = 0;
  int cy = 0;
};
DialogBaseUnits BaseUnitsForFont(const std::string& typeface, int pointSize);

// Creates a dialog from a parsed template (what CreateDialogParamA does after
// finding the resource); NULL when a control cannot be made.
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& dialog, HWND parent,
                              DLGPROC proc, LPARAM initParam);

// What a window shows, for inspection and rendering.
struct WindowView {
  HWND hwnd = nullptr;
  int id = 0;                // control identifier (0xFFFF: none)
  std::string className;     // "#32770" for dialogs, "Static", "Button", ...
  DWORD style = 0;
  RECT dialogUnits{};        // the template's rectangle (relative to the dialog)
  RECT pixels{};             // the same in pixels
  std::string text;          // ANSI
  std::optional<IconImage> icon;  // a static icon control's image
};
struct DialogView {
  WindowView window;         // the dialog itself (its text is the caption)
  std::string typeface;
  int pointSize = 0;
  DialogBaseUnits baseUnits;
  std::vector<WindowView> controls;  // in template order
};
std::optional<DialogView> InspectDialog(HWND dialog);

// A top-level window without template or procedure (a property sheet's frame).
HWND CreateFrameWindow(const std::string& caption);

// Icons loaded from a module stop being found through it once it is unloaded.
void ForgetModuleIcons(HINSTANCE module);

size_t LiveWindowCount();
// The cursors SetCursor was given since the last reset, in order.
std::vector<HCURSOR> CursorHistory();
// Destroys every window and forgets the cursor state.
void ResetWindowManager();

}  // namespace emu::win32
