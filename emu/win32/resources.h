// Resources of loaded libraries. A library carries its compiled resources, in the
// binary .res format the resource compiler writes, in its ".rsrc" section; the
// loader reads that section from the library's file and indexes the entries by
// type, name and language. Also here: the FindResource family, and parsers for
// dialog templates and icons.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emu/win32/win32_base.h"

#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define RT_CURSOR MAKEINTRESOURCEA(1)
#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_ICON MAKEINTRESOURCEA(3)
#define RT_MENU MAKEINTRESOURCEA(4)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_GROUP_CURSOR MAKEINTRESOURCEA(12)
#define RT_GROUP_ICON MAKEINTRESOURCEA(14)
#define RT_VERSION MAKEINTRESOURCEA(16)

#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define LANG_FRENCH 0x0C
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01

// Names are ordinals (MAKEINTRESOURCEA) or strings ("#123" means ordinal 123).
// Without a language, FindResourceA takes the neutral one, then English (United
// States), the machine's language, then any.
WIN32_EXTERN_C HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
WIN32_EXTERN_C HRSRC WINAPI FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName,
                                            WORD wLanguage);
WIN32_EXTERN_C HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
WIN32_EXTERN_C LPVOID WINAPI LockResource(HGLOBAL hResData);
WIN32_EXTERN_C DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);

namespace emu::win32 {

// An ordinal or an upper-case string, as the resource format names types and
// entries.
struct ResourceId {
  std::variant<uint16_t, std::u16string> value;
  static ResourceId FromWin32(LPCSTR name);  // MAKEINTRESOURCEA, "#n" or a string
  bool operator==(const ResourceId&) const = default;
};

struct ResourceEntry {
  ResourceId type;
  ResourceId name;
  uint16_t language = 0;
  uint16_t memoryFlags = 0;
  std::vector<uint8_t> data;
};

class ResourceTable {
 public:
  // Parses .res data; none when it is malformed.
  static std::optional<ResourceTable> Parse(std::span<const uint8_t> res);
  // With a language: that one only; without: neutral, English (United States), any.
  const ResourceEntry* Find(const ResourceId& type, const ResourceId& name,
                            std::optional<uint16_t> language = std::nullopt) const;
  const std::vector<ResourceEntry>& Entries() const { return entries_; }

 private:
  std::vector<ResourceEntry> entries_;
};

// The bytes of a named section of a shared object file; none when the file is not
// an ELF object or has no such section.
std::optional<std::vector<uint8_t>> ReadElfSection(const std::string& hostPath,
                                                   std::string_view sectionName);
// The resources of a library file: its ".rsrc" section parsed.
std::optional<ResourceTable> ReadLibraryResources(const std::string& hostPath);
// The resources of a loaded module, read once and kept while it is loaded.
const ResourceTable* ModuleResources(HMODULE module);
void ForgetModuleResources(HMODULE module);

// ---- dialog templates ----------------------------------------------------------
// A name or class in a template: an ordinal (0xFFFF form) or a string.
struct SzOrOrdinal {
  std::optional<uint16_t> ordinal;
  std::u16string text;
  bool empty() const { return !ordinal && text.empty(); }
};

struct DialogItemTemplate {
  uint32_t style = 0;
  uint32_t exStyle = 0;
  uint32_t helpId = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint32_t id = 0;  // 0xFFFF for "no identifier" in the classic form
  SzOrOrdinal windowClass;
  SzOrOrdinal title;
  std::vector<uint8_t> creationData;
};

struct DialogTemplate {
  bool extended = false;  // DLGTEMPLATEEX
  uint32_t style = 0;
  uint32_t exStyle = 0;
  uint32_t helpId = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  SzOrOrdinal menu;
  SzOrOrdinal windowClass;
  std::u16string title;
  // With DS_SETFONT only.
  uint16_t pointSize = 0;
  uint16_t weight = 0;
  bool italic = false;
  uint8_t charset = 0;
  std::u16string typeface;
  std::vector<DialogItemTemplate> items;
};

// Parses a DLGTEMPLATE or DLGTEMPLATEEX; none when it runs past the data.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const uint8_t> data);

// ---- icons -------------------------------------------------------------------
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;  // top-down rows, straight (not premultiplied) alpha
};

// Decodes one RT_ICON image (a bitmap of 1, 4, 8, 24 or 32 bits per pixel with
// its AND mask).
std::optional<IconImage> DecodeIconImage(std::span<const uint8_t> data);
// The image of an icon group closest to the wanted size (the largest not above
// it, else the smallest), decoded.
std::optional<IconImage> LoadIconFromGroup(const ResourceTable& resources, const ResourceId& group,
                                           int wantedSize);

}  // namespace emu::win32
