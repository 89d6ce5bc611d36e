// Pictures of a dialog (a property page) for people to look at: as text for a
// terminal, the template's layout on a grid of one character cell per 4 x 8
// dialog units, and as a PNG image at the dialog's pixel layout, drawn with cairo
// in the dialog font's stand-in (a metric-compatible sans-serif face) with its
// icons.
#pragma once
#include <string>

#include "emu/win32/dialogs.h"

namespace emu::win32 {

std::string RenderDialogText(const DialogView& dialog);
// Empty when the window is no dialog.
std::string RenderPageText(HWND dialog);

// False, with the reason in *error when given, when the image cannot be written.
bool RenderDialogToPng(const DialogView& dialog, const std::string& path, std::string* error = nullptr);
bool RenderPageToPng(HWND dialog, const std::string& path, std::string* error = nullptr);

}  // namespace emu::win32
