// Text and PNG pictures of a dialog.
#include "emu/win32/page_render.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <cmath>
#include <memory>
#include <vector>

#include "emu/win32/ansi_codepage.h"

namespace emu::win32 {
namespace {

// ---- shared ---------------------------------------------------------------------

enum class Kind { Text, GroupBox, Icon, Other };

// Decides how both renderers treat a control. Class names are compared exactly, and the style is
// masked first because the type shares the style word with other flags. Static types not listed
// here end up as Other, which neither renderer draws.
Kind KindOf(const WindowView& control) {
  if (control.className == "Static") {
    DWORD type = control.style & SS_TYPEMASK;
    if (type == SS_ICON) return Kind::Icon;
    if (type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT) return Kind::Text;
  }
  if (control.className == "Button" && (control.style & BS_TYPEMASK) == BS_GROUPBOX) return Kind::GroupBox;
  return Kind::Other;
}

// What a static control shows of its text: '&' marks the next character as the
// mnemonic and "&&" stands for '&', unless SS_NOPREFIX.
std::string ShownText(const WindowView& control) {
  if (control.style & SS_NOPREFIX) return control.text;
  std::string out;
  for (size_t i = 0; i < control.text.size(); ++i) {
    // Steps over the '&' and lets the next character through whatever it is: "&Port" gives "Port"
    // and "A&&B" gives "A&B". A lone '&' at the end is dropped by the branch below.
    if (control.text[i] == '&' && i + 1 < control.text.size()) ++i;
    else if (control.text[i] == '&') continue;
    out += control.text[i];
  }
  return out;
}

// Splits text into lines no wider than `fits` allows, breaking between words
// (a word too long for a line is cut), as static text controls wrap.
template <typename Fits>
std::vector<std::string> WrapWords(const std::string& text, Fits fits) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    // A line break ends the current line even when that line is empty, so blank lines in the text
    // survive.
    if (text[i] == '\n') {
      lines.push_back(line);
      line.clear();
      ++i;
      continue;
    }
    // When i already stands on a space the word is empty; the candidate then gains just a space,
    // which keeps double spaces inside a line.
    size_t end = text.find_first_of(" \n", i);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(i, end - i);
    std::string candidate = line.empty() ? word : line + " " + word;
    if (fits(candidate) || line.empty()) {
      line = candidate;
      // Each pass takes off at least one byte, so the loop ends even if nothing fits. On an empty
      // line with room for four characters, "ABCDEFGHIJ" becomes "ABCD", "EFGH" and "IJ".
      while (!fits(line) && line.size() > 1) {
        // A single word wider than the line: cut it.
        size_t keep = line.size() - 1;
        while (keep > 1 && !fits(line.substr(0, keep))) --keep;
        lines.push_back(line.substr(0, keep));
        line = line.substr(keep);
      }
    } else {
      lines.push_back(line);
      line = word;
    }
    i = end;
    // Skips one space only; a line break is left for the test at the top of the loop.
    if (i < text.size() && text[i] == ' ') ++i;
  }
  // Empty text still gives one empty line, so callers always get at least one. Text that ends in a
  // line break gets no extra empty line after it.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// ---- text ------------------------------------------------------------------------

constexpr int CellWidth = 4;   // dialog units per character column
constexpr int CellHeight = 8;  // dialog units per line

// A character canvas for the text picture. Put drops whatever falls outside, so the drawing
// functions need not clip, and a later character replaces an earlier one in the same cell.
class Grid {
 public:
  Grid(int columns, int rows) : columns_(columns), rows_(rows), cells_(rows, std::string(columns, ' ')) {}
  void Put(int column, int row, char c) {
    if (column >= 0 && column < columns_ && row >= 0 && row < rows_) cells_[row][column] = c;
  }
  void Write(int column, int row, const std::string& text, int width) {
    for (int i = 0; i < static_cast<int>(text.size()) && i < width; ++i) Put(column + i, row, text[i]);
  }
  std::string Row(int row) const {
    std::string line = cells_[row];
    // For a blank row the search returns npos, and npos + 1 wraps to 0, so the whole row is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }
  int Rows() const { return rows_; }

 private:
  int columns_, rows_;
  std::vector<std::string> cells_;
};

// The right and bottom edges of a RECT lie just outside it, hence the - 1: a box from 4 to 200
// units covers columns 1 to 49. The corners are drawn after the sides so that '+' replaces '-' and
// '|'.
void DrawGroupBoxText(Grid& grid, const RECT& r, const std::string& caption) {
  int left = r.left / CellWidth, right = (r.right - 1) / CellWidth;
  int top = r.top / CellHeight, bottom = (r.bottom - 1) / CellHeight;
  for (int c = left; c <= right; ++c) {
    grid.Put(c, top, '-');
    grid.Put(c, bottom, '-');
  }
  for (int row = top; row <= bottom; ++row) {
    grid.Put(left, row, '|');
    grid.Put(right, row, '|');
  }
  for (int row : {top, bottom}) {
    grid.Put(left, row, '+');
    grid.Put(right, row, '+');
  }
  // The width limit ends the caption at column right - 2, so a long one leaves the last dash and
  // the corner in place.
  if (!caption.empty()) grid.Write(left + 2, top, " " + caption + " ", right - left - 3);
}

// Places a static control's text by its alignment. The height is rounded to the nearest line, at
// least one: 11 units give (11 + 4) / 8 = 1 row and 12 give 2.
void DrawStaticText(Grid& grid, const WindowView& control) {
  const RECT& r = control.dialogUnits;
  int left = r.left / CellWidth, top = r.top / CellHeight;
  int width = std::max<int>(1, (r.right - r.left) / CellWidth);
  int rows = std::max<int>(1, ((r.bottom - r.top) + CellHeight / 2) / CellHeight);
  // Characters of the grid are as wide as the font's average, wider than most
  // letters: a line runs on past the control rather than wrap onto a line the
  // control does not have.
  std::vector<std::string> lines{ShownText(control)};
  if (rows > 1) {
    lines = WrapWords(lines[0], [&](const std::string& s) { return static_cast<int>(s.size()) <= width; });
    // Lines beyond the control's height are joined onto the last one it has room for, so no words
    // are lost here. Since rows is at least 2, there is a line before the last to join to.
    while (static_cast<int>(lines.size()) > rows) {
      lines[lines.size() - 2] += " " + lines.back();
      lines.pop_back();
    }
  }
  DWORD align = control.style & SS_TYPEMASK;
  for (size_t i = 0; i < lines.size(); ++i) {
    int length = static_cast<int>(lines[i].size());
    // A line longer than the control makes the offset negative for right and centred text, and the
    // max below keeps its start on the grid. Centring 7 characters in 20 columns gives an offset
    // of 6.
    int offset = align == SS_RIGHT ? width - length : align == SS_CENTER ? (width - length) / 2 : 0;
    grid.Write(std::max(0, left + offset), top + static_cast<int>(i), lines[i], length);
  }
}

// Fills the icon's cells with marks, or with '#' throughout when there is no image to sample.
void DrawIconText(Grid& grid, const WindowView& control) {
  const RECT& r = control.dialogUnits;
  int columns = std::max<int>(1, (r.right - r.left) / CellWidth);
  int rows = std::max<int>(1, (r.bottom - r.top) / CellHeight);
  for (int row = 0; row < rows; ++row) {
    for (int c = 0; c < columns; ++c) {
      char mark = '#';
      if (control.icon && control.icon->width > 0) {
        // Sample the image under the cell: transparent parts stay blank, light
        // parts of the drawing show lighter.
        int x = (c * 2 + 1) * control.icon->width / (columns * 2);
        // The doubled terms pick the middle of each cell: for an image 32 pixels wide in 5
        // columns, column 0 reads pixel 32 / 10 = 3 and column 4 reads 288 / 10 = 28.
        int y = (row * 2 + 1) * control.icon->height / (rows * 2);
        uint32_t px = control.icon->argb[static_cast<size_t>(y) * control.icon->width + x];
        int luminance = (((px >> 16) & 0xFF) * 3 + ((px >> 8) & 0xFF) * 6 + (px & 0xFF)) / 10;
        // Alpha below half counts as transparent. Pure yellow has luminance (765 + 1530) / 10 =
        // 229 and shows '+'; pure red has 76 and shows '#'.
        mark = (px >> 24) < 0x80 ? ' ' : luminance > 0xA0 ? '+' : '#';
      }
      grid.Put(r.left / CellWidth + c, r.top / CellHeight + row, mark);
    }
  }
}

// ---- image ------------------------------------------------------------------------

const char* const FontFace = "Liberation Sans";

struct Colour {
  double r, g, b;
};
constexpr Colour Face{0xEC / 255.0, 0xE9 / 255.0, 0xD8 / 255.0};
constexpr Colour Shadow{0xAC / 255.0, 0xA8 / 255.0, 0x99 / 255.0};
constexpr Colour Highlight{1.0, 1.0, 1.0};
constexpr Colour Ink{0.0, 0.0, 0.0};

void SetColour(cairo_t* cr, const Colour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Measures the advance, not the inked area, so spaces count towards the width. The result depends
// on the font size set on the context at that moment.
double TextWidth(cairo_t* cr, const std::string& utf8) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, utf8.c_str(), &extents);
  return extents.x_advance;
}

// Sizes the stand-in face so that its letters average the dialog's base unit
// width (the platform measures the base units over the 52 letters) within the
// line height: texts then take about the room they take there.
void SelectDialogFont(cairo_t* cr, const DialogBaseUnits& units) {
  cairo_select_font_face(cr, FontFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  double best = 6.0, bestMiss = 1e9;
  for (double size = 6.0; size <= 48.0; size += 0.25) {
    cairo_set_font_size(cr, size);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    // Larger sizes would be too tall as well, so the search stops here. If even the first size is
    // too tall, best stays at 6.0.
    if (font.height > units.cy) break;
    // The target is the width of all 52 letters together: a base unit width of 6 asks for 312
    // pixels.
    double miss = std::abs(TextWidth(cr, letters) - 52.0 * units.cx);
    if (miss < bestMiss) {
      best = size;
      bestMiss = miss;
    }
  }
  // The loop leaves the last size it tried on the context, possibly one that is too tall, so the
  // best one has to be set again.
  cairo_set_font_size(cr, best);
}

// Wraps and draws a static control's text in the font SelectDialogFont left on the context. The
// text is converted to UTF-8 before measuring because cairo reads its strings as UTF-8.
void DrawTextImage(cairo_t* cr, const WindowView& control, const DialogBaseUnits& units) {
  const RECT& r = control.pixels;
  double width = r.right - r.left;
  std::string utf8 = Utf8FromAnsi(ShownText(control));
  auto lines = WrapWords(utf8, [&](const std::string& s) { return TextWidth(cr, s) <= width; });
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, width, r.bottom - r.top);
  // Text that runs past the control is cut at its edge. The save and restore around this keep the
  // clip from applying to the controls drawn later.
  cairo_clip(cr);
  SetColour(cr, Ink);
  DWORD align = control.style & SS_TYPEMASK;
  for (size_t i = 0; i < lines.size(); ++i) {
    double w = TextWidth(cr, lines[i]);
    double x = align == SS_RIGHT ? r.right - w : align == SS_CENTER ? r.left + (width - w) / 2 : r.left;
    // cairo places text by its baseline, so the ascent is added to the top. Lines are spaced by
    // the dialog's line height, not by the height of the font.
    cairo_move_to(cr, x, r.top + font.ascent + static_cast<double>(i) * units.cy);
    cairo_show_text(cr, lines[i].c_str());
  }
  cairo_restore(cr);
}

void DrawGroupBoxImage(cairo_t* cr, const WindowView& control, const DialogBaseUnits& units) {
  const RECT& r = control.pixels;
  // The frame runs through the middle of the caption's line.
  double top = r.top + units.cy / 2;
  cairo_set_line_width(cr, 1.0);
  SetColour(cr, Shadow);
  // The half-pixel offset centres the one-pixel line on a pixel row or column, which keeps it
  // sharp. The highlight is the same rectangle one pixel to the right and down; for a box from 0
  // to 100 the vertical lines lie at 0.5 and 98.5, then 1.5 and 99.5, still inside the control.
  cairo_rectangle(cr, r.left + 0.5, top + 0.5, r.right - r.left - 2, r.bottom - top - 2);
  cairo_stroke(cr);
  SetColour(cr, Highlight);
  cairo_rectangle(cr, r.left + 1.5, top + 1.5, r.right - r.left - 2, r.bottom - top - 2);
  cairo_stroke(cr);
  std::string caption = Utf8FromAnsi(ShownText(control));
  if (caption.empty()) return;
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  double x = r.left + units.cx + 2;
  SetColour(cr, Face);
  // Paints over the frame behind the caption, two pixels wider on each side, so this has to come
  // after the strokes and before the text.
  cairo_rectangle(cr, x - 2, r.top, TextWidth(cr, caption) + 4, units.cy);
  cairo_fill(cr);
  SetColour(cr, Ink);
  cairo_move_to(cr, x, r.top + font.ascent);
  cairo_show_text(cr, caption.c_str());
}

void DrawIconImage(cairo_t* cr, const WindowView& control) {
  if (!control.icon || control.icon->width <= 0) return;
  const IconImage& icon = *control.icon;
  // Copies the icon into a cairo surface of its own size. ARGB32 stores colours already multiplied
  // by alpha, while the icon's pixels are converted from plain values here.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon.width, icon.height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < icon.height; ++y) {
    // Rows are found through the stride, since cairo may make a row longer than its pixels need.
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < icon.width; ++x) {
      uint32_t px = icon.argb[static_cast<size_t>(y) * icon.width + x];
      uint32_t a = px >> 24;
      // Adding 127 rounds to the nearest value: a colour of 200 at alpha 128 gives (25600 + 127) /
      // 255 = 100.
      auto premultiply = [&](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (premultiply((px >> 16) & 0xFF) << 16) | (premultiply((px >> 8) & 0xFF) << 8) |
               premultiply(px & 0xFF);
    }
  }
  // Tells cairo that the pixels were changed directly, so that it does not use anything it cached
  // from before.
  cairo_surface_mark_dirty(image);
  // An icon control shows its image at the image's own size from its corner.
  cairo_set_source_surface(cr, image, control.pixels.left, control.pixels.top);
  cairo_paint(cr);
  // Gives up only this function's reference; the context holds its own for as long as the image is
  // its source.
  cairo_surface_destroy(image);
}

}  // namespace

// Draws the controls in list order, so later ones overwrite earlier ones, and then puts the tab
// and frame around the grid. Sizes are rounded up so that a partly covered cell still counts: 227
// units give 57 columns.
std::string RenderDialogText(const DialogView& dialog) {
  const RECT& frame = dialog.window.dialogUnits;
  int columns = (frame.right - frame.left + CellWidth - 1) / CellWidth;
  int rows = (frame.bottom - frame.top + CellHeight - 1) / CellHeight;
  Grid grid(columns, rows);
  for (const WindowView& control : dialog.controls) {
    switch (KindOf(control)) {
      case Kind::GroupBox:
        DrawGroupBoxText(grid, control.dialogUnits, ShownText(control));
        break;
      case Kind::Text:
        DrawStaticText(grid, control);
        break;
      case Kind::Icon:
        DrawIconText(grid, control);
        break;
      case Kind::Other:
        break;
    }
  }
  // The page's tab, then the page in a frame.
  std::string tab = dialog.window.text;
  std::string out;
  std::string tabEdge = "+" + std::string(tab.size() + 2, '-') + "+";
  out += tabEdge + "\n| " + tab + " |\n";
  // Extends the tab's lower edge to the width of the frame. For the tab "Port" and 57 columns, 8
  // characters plus 50 dashes plus '+' make 59, the columns and both borders. A tab wider than the
  // page adds no dashes.
  std::string edge = tabEdge + std::string(std::max<int>(0, columns + 2 - static_cast<int>(tabEdge.size()) - 1), '-') + "+";
  out += edge + "\n";
  for (int row = 0; row < grid.Rows(); ++row) {
    std::string line = grid.Row(row);
    // Row strips trailing blanks, so the line is padded again to keep the right border straight.
    line.resize(columns, ' ');
    out += "|" + line + "|\n";
  }
  out += "+" + std::string(columns, '-') + "+\n";
  return out;
}

// Gives an empty string when InspectDialog finds no dialog.
std::string RenderPageText(HWND dialog) {
  auto view = InspectDialog(dialog);
  return view ? RenderDialogText(*view) : std::string{};
}

bool RenderDialogToPng(const DialogView& dialog, const std::string& path, std::string* error) {
  // The font caches live until the process ends; they are given back then so
  // that a leak check at exit sees only real leaks.
  static std::once_flag releaseAtExit;
  // Registers the exit handler once, however many pictures are made. cairo is reset before
  // fontconfig because its font cache holds fontconfig objects.
  std::call_once(releaseAtExit, [] {
    std::atexit([] {
      cairo_debug_reset_static_data();
      FcFini();
    });
  });
  const RECT& frame = dialog.window.pixels;
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // The message is written only when the caller passed an error pointer, here and at the other
  // failures.
  if (width <= 0 || height <= 0) {
    if (error) *error = "the dialog has no area";
    return false;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  SetColour(cr, Face);
  cairo_paint(cr);
  // Has to come before the controls, since their drawing measures and shows text with the font set
  // on the context.
  SelectDialogFont(cr, dialog.baseUnits);
  for (const WindowView& control : dialog.controls) {
    switch (KindOf(control)) {
      case Kind::GroupBox:
        DrawGroupBoxImage(cr, control, dialog.baseUnits);
        break;
      case Kind::Text:
        DrawTextImage(cr, control, dialog.baseUnits);
        break;
      case Kind::Icon:
        DrawIconImage(cr, control);
        break;
      case Kind::Other:
        break;
    }
  }
  cairo_destroy(cr);
  // A surface that could not be created carries its error along through the drawing calls, and the
  // write returns it, so this one check covers that case too.
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error) *error = cairo_status_to_string(status);
    return false;
  }
  return true;
}

// Takes a snapshot of the live dialog and draws from that; a handle without a dialog fails before
// any file is written.
bool RenderPageToPng(HWND dialog, const std::string& path, std::string* error) {
  auto view = InspectDialog(dialog);
  if (!view) {
    if (error) *error = "no such dialog";
    return false;
  }
  return RenderDialogToPng(*view, path, error);
}

}  // namespace emu::win32
