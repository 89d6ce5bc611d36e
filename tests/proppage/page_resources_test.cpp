// What the built page library carries: the page's dialog exactly as designed,
// the sensor icon in both sizes, its version information, and no exports but its
// two entry points.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "emu/win32/ansi_codepage.h"
#include "emu/win32/resources.h"
#include "page_fixture.h"

namespace {

using emu::win32::ResourceId;
using orv_test::PageMachineTest;

// Reads the built page library as a file and compares its resources and dynamic symbols with
// literal expectations. Resources() turns the library into a table, which the dialog and icon
// tests query by resource id before parsing what they find. The export test goes round that table
// and walks the ELF symbol sections itself through DefinedExports(). Since expectations are
// literals, a change to the page's design has to be made in the library and here together.
class PageLibraryResources : public PageMachineTest {
 protected:
  emu::win32::ResourceTable Resources() {
    // The helper returns a value, so it cannot use ASSERT. A missing table is recorded as a
    // failure and replaced by an empty one, and the caller's own ASSERT then ends the test.
    auto table = emu::win32::ReadLibraryResources(LibraryHostPath("OrvPropertyPage.dll"));
    EXPECT_TRUE(table.has_value());
    return table.value_or(emu::win32::ResourceTable{});
  }
};

std::string Text(const emu::win32::SzOrOrdinal& s) { return emu::win32::AnsiFromUtf16(s.text); }

TEST_F(PageLibraryResources, DialogHasTheDesignedFrameFontAndControls) {
  auto resources = Resources();
  const auto* entry = resources.Find(ResourceId{uint16_t{5}}, ResourceId{uint16_t{101}}, 0x0409);
  ASSERT_NE(entry, nullptr) << "dialog 101, English (United States)";
  auto dialog = emu::win32::ParseDialogTemplate(entry->data);
  ASSERT_TRUE(dialog.has_value());

  // A plain template, not the extended form, is expected. Its size is in dialog units, so it does
  // not depend on the font's pixel size.
  EXPECT_FALSE(dialog->extended);
  EXPECT_EQ(dialog->cx, 257);
  EXPECT_EQ(dialog->cy, 215);
  EXPECT_EQ(emu::win32::AnsiFromUtf16(dialog->title), "Biometric");
  EXPECT_EQ(emu::win32::AnsiFromUtf16(dialog->typeface), "MS Shell Dlg");
  EXPECT_EQ(dialog->pointSize, 8);
  EXPECT_EQ(dialog->style, static_cast<uint32_t>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                                 DS_MODALFRAME | DS_3DLOOK | DS_SETFONT));

  // An id of 0xFFFF is the 16-bit form of -1, the usual id for controls that are never looked up.
  // It therefore does not identify a single control, and four rows share it.
  struct Control {
    uint32_t id;
    uint16_t classOrdinal;
    uint32_t kind;  // SS_ or BS_ type bits
    int16_t x, y, cx, cy;
    const char* text;  // nullptr: the icon resource by ordinal
  };
  // Rows stand in template order, because the loop pairs them with the parsed items by index.
  // Reordering controls in the template fails here even if nothing moves on screen.
  const Control expected[] = {
      {1004, ORD_STATIC_CLASS, SS_ICON, 7, 7, 20, 20, nullptr},
      {1000, ORD_STATIC_CLASS, SS_LEFT, 37, 9, 174, 16, "Static"},
      {0xFFFF, ORD_BUTTON_CLASS, BS_GROUPBOX, 7, 42, 243, 108, "Device properties"},
      {0xFFFF, ORD_STATIC_CLASS, SS_RIGHT, 24, 56, 49, 9, "Serial Number :"},
      {1001, ORD_STATIC_CLASS, SS_LEFT, 77, 56, 156, 9, ""},
      {0xFFFF, ORD_BUTTON_CLASS, BS_GROUPBOX, 7, 154, 243, 35, "Dll Properties"},
      {1002, ORD_STATIC_CLASS, SS_LEFT, 24, 166, 215, 11, "Static"},
      {1003, ORD_STATIC_CLASS, SS_LEFT, 7, 197, 215, 11, "Static"},
  };
  // This has to stop the test on a mismatch, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(dialog->items.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("control " + std::to_string(i));
    const auto& item = dialog->items[i];
    const Control& want = expected[i];
    EXPECT_EQ(item.id, want.id);
    ASSERT_TRUE(item.windowClass.ordinal.has_value());
    EXPECT_EQ(*item.windowClass.ordinal, want.classOrdinal);
    // The low style bits mean different things for each window class, so the mask must follow the
    // class before the kind is compared.
    uint32_t typeMask = want.classOrdinal == ORD_BUTTON_CLASS ? BS_TYPEMASK : SS_TYPEMASK;
    EXPECT_EQ(item.style & typeMask, want.kind);
    EXPECT_EQ(item.style & (WS_CHILD | WS_VISIBLE), static_cast<uint32_t>(WS_CHILD | WS_VISIBLE));
    EXPECT_EQ(item.x, want.x);
    EXPECT_EQ(item.y, want.y);
    EXPECT_EQ(item.cx, want.cx);
    EXPECT_EQ(item.cy, want.cy);
    // A title is either an ordinal or a text. The row with a null text is the icon, whose title
    // must be the number of the icon resource.
    if (want.text == nullptr) {
      ASSERT_TRUE(item.title.ordinal.has_value());
      EXPECT_EQ(*item.title.ordinal, 1007);
    } else {
      EXPECT_FALSE(item.title.ordinal.has_value());
      EXPECT_EQ(Text(item.title), want.text);
    }
  }
}

TEST_F(PageLibraryResources, SensorIconHasLargeAndSmallImagesWithTransparency) {
  auto resources = Resources();
  for (int size : {32, 16}) {
    SCOPED_TRACE(size);
    auto icon = emu::win32::LoadIconFromGroup(resources, ResourceId{uint16_t{1007}}, size);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    // Pixels are stored row by row with alpha in the top byte. At size 32 the centre (16, 16) is
    // element 16 * 32 + 16 = 528.
    auto alpha = [&](int x, int y) { return icon->argb[static_cast<size_t>(y) * size + x] >> 24; };
    EXPECT_EQ(alpha(0, 0), 0u) << "the corners are transparent";
    EXPECT_EQ(alpha(size / 2, size / 2), 0xFFu) << "the tile is opaque";
    std::set<uint32_t> colours(icon->argb.begin(), icon->argb.end());
    EXPECT_GT(colours.size(), 4u) << "a drawing, not a flat block";
  }
}

// The dynamic symbols a shared object defines and makes visible to others.
std::set<std::string> DefinedExports(const std::string& path) {
  auto symbols = emu::win32::ReadElfSection(path, ".dynsym");
  auto names = emu::win32::ReadElfSection(path, ".dynstr");
  std::set<std::string> exports;
  // A library without either section yields an empty set, which fails the caller's comparison with
  // the two expected names.
  if (!symbols || !names) return exports;
  const size_t entrySize = 24;  // 64-bit symbol entries
  // The bound leaves out a partial entry at the end. Within an entry the name offset is at byte 0,
  // the info byte at 4 and the section index at 6.
  for (size_t at = 0; at + entrySize <= symbols->size(); at += entrySize) {
    uint32_t name;
    // Copying the field out avoids reading a wider integer through a byte pointer that may not be
    // aligned for it.
    std::memcpy(&name, symbols->data() + at, 4);
    uint8_t info = (*symbols)[at + 4];
    uint16_t section;
    std::memcpy(&section, symbols->data() + at + 6, 2);
    uint8_t binding = info >> 4;
    // Section 0 marks symbols the library imports, and also the empty first entry. Bindings 1 and
    // 2 are global and weak; local symbols are skipped, as is a name offset beyond the string
    // table.
    if (section == 0 || (binding != 1 && binding != 2) || name >= names->size()) continue;
    exports.insert(reinterpret_cast<const char*>(names->data() + name));
  }
  return exports;
}

TEST_F(PageLibraryResources, LibraryExportsOnlyTheProviderAndItsEntryPoint) {
  static_assert(sizeof(void*) == 8, "the symbol table walk reads 64-bit entries");
  EXPECT_EQ(DefinedExports(LibraryHostPath("OrvPropertyPage.dll")),
            (std::set<std::string>{"ORVPropPageProvider", "DllMain"}));
}

}  // namespace
