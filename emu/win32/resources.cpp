// The resource loader: a library's ".rsrc" section read from its ELF file, the
// .res entries in it, the FindResource family over them, and the parsers of
// dialog templates and icon images.
#include "emu/win32/resources.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "emu/win32/ansi_codepage.h"
#include "emu/win32/module.h"

namespace emu::win32 {
namespace {

// Little-endian reads that never run past the data: a read past the end marks
// the reader failed and gives zeros.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, size_t offset = 0) : data_(data), pos_(offset) {
    // Starting exactly at the end is allowed. Past the end the reader must fail at once, since the
    // remaining-size subtraction in Skip and Take would wrap.
    if (offset > data.size()) failed_ = true;
  }
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  // Position 10 with base 0 skips 2 bytes and position 12 skips none. Missing padding at the end
  // of the data fails the reader.
  void AlignTo4(size_t base = 0) {
    size_t rel = pos_ - base;
    Skip((4 - rel % 4) % 4);
  }
  void Skip(size_t n) {
    // Compares with the bytes that remain instead of adding to pos_, so a huge n cannot overflow.
    // While the reader has not failed, pos_ is at most the data size.
    if (failed_ || n > data_.size() - pos_) {
      failed_ = true;
      return;
    }
    pos_ += n;
  }
  // Consumes the terminating zero. Text that runs out before its zero is returned as far as it was
  // read, with the reader failed.
  std::u16string WideString() {
    std::u16string text;
    for (;;) {
      uint16_t c = U16();
      if (failed_ || c == 0) break;
      text += static_cast<char16_t>(c);
    }
    return text;
  }
  // A first word of 0xFFFF announces a number: FFFF 0005 gives ordinal 5. A first word of 0 gives
  // empty text without an ordinal, and any other word is already the first character.
  SzOrOrdinal NameOrOrdinal() {
    SzOrOrdinal value;
    uint16_t first = U16();
    if (first == 0xFFFF) {
      value.ordinal = U16();
    } else if (first != 0) {
      value.text += static_cast<char16_t>(first);
      value.text += WideString();
    }
    return value;
  }
  // The result is a view into the reader's data and lives no longer than it. Since 0 bytes also
  // give an empty span, only Failed tells an error apart.
  std::span<const uint8_t> Bytes(size_t n) {
    size_t start = pos_;
    Skip(n);
    return failed_ ? std::span<const uint8_t>{} : data_.subspan(start, n);
  }
  size_t Position() const { return pos_; }
  bool Failed() const { return failed_; }

 private:
  // All or nothing: a read that does not fit moves nothing and gives 0. Bytes 34 12 read as
  // 0x1234.
  uint64_t Take(size_t n) {
    if (failed_ || n > data_.size() - pos_) {
      failed_ = true;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  // Once set it stays set, so a parser can read a whole record and check for failure once at its
  // end.
  bool failed_ = false;
};

// Changes ASCII letters only. Names from the file and names from callers both pass through here,
// which is what makes lookups ignore the case of those letters.
std::u16string UpperCase(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

ResourceId IdOf(const SzOrOrdinal& name) {
  if (name.ordinal) return ResourceId{*name.ordinal};
  return ResourceId{UpperCase(name.text)};
}

constexpr uint16_t EnglishUnitedStates = 0x0409;

}  // namespace

ResourceId ResourceId::FromWin32(LPCSTR name) {
  // A pointer value that fits in 16 bits is a resource number and must not be read as a string.
  if (IS_INTRESOURCE(name)) return ResourceId{static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name))};
  std::string_view text(name);
  if (text.size() > 1 && text[0] == '#') {
    uint32_t value = 0;
    bool digits = true;
    for (char c : text.substr(1)) {
      // Testing value before the multiplication keeps it from overflowing. "#14" becomes the
      // number 14, while "#70000" and "#12a" stay names.
      if (c < '0' || c > '9' || value > 0xFFFF) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits && value <= 0xFFFF) return ResourceId{static_cast<uint16_t>(value)};
  }
  return ResourceId{UpperCase(Utf16FromAnsi(text))};
}

// ---- the .res format --------------------------------------------------------------

std::optional<ResourceTable> ResourceTable::Parse(std::span<const uint8_t> res) {
  ResourceTable table;
  size_t offset = 0;
  while (offset < res.size()) {
    // Padding after the last entry.
    if (res.size() - offset < 32) {
      // An entry header takes at least 32 bytes, so a shorter rest can only be padding; anything
      // but zeros there makes the whole table invalid.
      if (std::all_of(res.begin() + static_cast<ptrdiff_t>(offset), res.end(),
                      [](uint8_t b) { return b == 0; })) {
        break;
      }
      return std::nullopt;
    }
    Reader r(res, offset);
    uint32_t dataSize = r.U32();
    uint32_t headerSize = r.U32();
    // The header size is checked first, because the last subtraction would wrap if the header were
    // larger than the rest.
    if (headerSize < 32 || headerSize > res.size() - offset ||
        dataSize > res.size() - offset - headerSize) {
      return std::nullopt;
    }
    std::span<const uint8_t> header = res.subspan(offset, headerSize);
    // Starts behind the two size fields and sees the header only, so an unterminated name fails
    // instead of running into the data.
    Reader h(header, 8);
    SzOrOrdinal type = h.NameOrOrdinal();
    SzOrOrdinal name = h.NameOrOrdinal();
    h.AlignTo4();
    h.U32();  // data version
    uint16_t memoryFlags = h.U16();
    uint16_t language = h.U16();
    if (h.Failed()) return std::nullopt;
    // The first entry of a .res file is an empty one that only marks the format.
    bool marker = dataSize == 0 && type.ordinal == 0 && name.ordinal == 0;
    // An entry with no data but a type or name other than 0 is a real, empty resource and is kept.
    if (!marker) {
      ResourceEntry entry{IdOf(type), IdOf(name), language, memoryFlags, {}};
      auto data = res.subspan(offset + headerSize, dataSize);
      // Copied, so the table does not depend on the buffer it was parsed from.
      entry.data.assign(data.begin(), data.end());
      table.entries_.push_back(std::move(entry));
    }
    offset += headerSize + dataSize;
    // Entries start on multiples of 4: one that ends at 37 is followed by one at 40. Without
    // padding after the last entry this may step past the end, which ends the loop.
    offset = (offset + 3) & ~static_cast<size_t>(3);
  }
  return table;
}

// With a language only an exact match counts. Without one the neutral entry wins, then US English,
// then the first in file order: for 0x0407 and 0x0409 the second is chosen. The pointer refers to
// an entry inside the table.
const ResourceEntry* ResourceTable::Find(const ResourceId& type, const ResourceId& name,
                                         std::optional<uint16_t> language) const {
  const ResourceEntry* neutral = nullptr;
  const ResourceEntry* english = nullptr;
  const ResourceEntry* any = nullptr;
  for (const ResourceEntry& e : entries_) {
    if (!(e.type == type) || !(e.name == name)) continue;
    if (language) {
      if (e.language == *language) return &e;
      continue;
    }
    if (e.language == 0 && !neutral) neutral = &e;
    if (e.language == EnglishUnitedStates && !english) english = &e;
    if (!any) any = &e;
  }
  if (language) return nullptr;
  return neutral ? neutral : english ? english : any;
}

// ---- reading the section from the library file ---------------------------------------

std::optional<std::vector<uint8_t>> ReadElfSection(const std::string& hostPath,
                                                   std::string_view sectionName) {
  std::ifstream file(hostPath, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The ELF header's byte 5 is 1 for little-endian data, the only order Reader understands.
  if (image.size() < 64 || std::memcmp(image.data(), "\x7F" "ELF", 4) != 0 || image[5] != 1) {
    return std::nullopt;  // not a little-endian ELF object
  }
  // Byte 4 of the ELF header is the class, where 2 means 64-bit; field widths and offsets below
  // depend on it.
  const bool wide = image[4] == 2;
  Reader r(image, wide ? 0x28 : 0x20);
  uint64_t sectionTable = wide ? r.U64() : r.U32();
  // Both forms skip 10 bytes, to 0x3A or 0x2E, where the section entry size, the count and the
  // index of the name table follow each other.
  r.Skip(wide ? 0x3A - 0x30 : 0x2E - 0x24);
  uint16_t entrySize = r.U16();
  uint16_t count = r.U16();
  uint16_t namesIndex = r.U16();
  // Entries may be larger than the 64 or 40 bytes known here, since the stride is entrySize. A
  // count of 0 fails too, as no index is below it.
  if (r.Failed() || namesIndex >= count || entrySize < (wide ? 64 : 40)) return std::nullopt;

  struct Section {
    uint32_t name, type;
    uint64_t offset, size;
  };
  auto section = [&](uint16_t index) -> std::optional<Section> {
    uint64_t at = sectionTable + uint64_t{index} * entrySize;
    // Checked as a 64-bit number before the cast, which would cut it on 32-bit hosts.
    if (at > image.size()) return std::nullopt;
    Reader s(image, static_cast<size_t>(at));
    Section out{};
    out.name = s.U32();
    out.type = s.U32();
    if (wide) {
      s.U64();  // flags
      s.U64();  // address
      out.offset = s.U64();
      out.size = s.U64();
    } else {
      s.U32();
      s.U32();
      out.offset = s.U32();
      out.size = s.U32();
    }
    // The size is compared with what is left after the offset, so offset plus size cannot wrap.
    if (s.Failed() || out.offset > image.size() || out.size > image.size() - out.offset) {
      return std::nullopt;
    }
    return out;
  };
  auto names = section(namesIndex);
  if (!names) return std::nullopt;
  const uint32_t NoBits = 8;
  for (uint16_t i = 0; i < count; ++i) {
    auto s = section(i);
    // A section that cannot be read is passed over and the search goes on; this also covers one
    // without file contents whose size reaches beyond the file.
    if (!s || s->name >= names->size) continue;
    const char* text = reinterpret_cast<const char*>(image.data() + names->offset + s->name);
    // Limits the name to the rest of the name table, in case its last string has no terminator.
    size_t room = static_cast<size_t>(names->size - s->name);
    if (std::string_view(text, strnlen(text, room)) != sectionName) continue;
    // A section of this type takes no room in the file, so there are no bytes to return.
    if (s->type == NoBits) return std::nullopt;
    return std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(s->offset),
                                image.begin() + static_cast<ptrdiff_t>(s->offset + s->size));
  }
  return std::nullopt;
}

// A missing section and malformed entries both give nullopt; callers cannot tell them apart.
std::optional<ResourceTable> ReadLibraryResources(const std::string& hostPath) {
  auto section = ReadElfSection(hostPath, ".rsrc");
  if (!section) return std::nullopt;
  return ResourceTable::Parse(*section);
}

namespace {
struct ModuleResourceCache {
  std::mutex lock;
  // An HRSRC is the address of an entry in one of these tables, so a table has to stay in place
  // while such handles are in use.
  std::map<HMODULE, std::unique_ptr<ResourceTable>> tables;
};
ModuleResourceCache& Cache() {
  static ModuleResourceCache cache;
  return cache;
}
}  // namespace

const ResourceTable* ModuleResources(HMODULE module) {
  ModuleResourceCache& cache = Cache();
  // Held while the file is read as well, so two threads asking for the same module load it once.
  std::lock_guard guard(cache.lock);
  auto it = cache.tables.find(module);
  if (it != cache.tables.end()) return it->second.get();
  auto hostPath = HostPathOfModule(module);
  // An unknown module is not remembered, so a later call looks it up again.
  if (!hostPath) return nullptr;
  auto table = ReadLibraryResources(*hostPath);
  // A library without resources has an empty table.
  auto& slot = cache.tables[module];
  // A failed read is cached as an empty table too, and the file is not tried again until
  // ForgetModuleResources.
  slot = std::make_unique<ResourceTable>(table ? std::move(*table) : ResourceTable{});
  return slot.get();
}

// Frees the table, and with it whatever HRSRC handles and data pointers were taken from this
// module.
void ForgetModuleResources(HMODULE module) {
  ModuleResourceCache& cache = Cache();
  std::lock_guard guard(cache.lock);
  cache.tables.erase(module);
}

// ---- dialog templates ---------------------------------------------------------------

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const uint8_t> data) {
  constexpr uint32_t SetFont = 0x40;  // DS_SETFONT
  Reader r(data);
  DialogTemplate d;
  uint16_t itemCount = 0;
  Reader probe(data);
  probe.U16();
  // The extended form has 0xFFFF as its second word. A separate reader looks ahead, so r still
  // stands at the start for either form.
  d.extended = probe.U16() == 0xFFFF && !probe.Failed();
  if (d.extended) {
    if (r.U16() != 1) return std::nullopt;  // template version
    r.U16();
    d.helpId = r.U32();
    d.exStyle = r.U32();
    d.style = r.U32();
  } else {
    // The plain form stores style before exStyle; the extended form has them the other way round,
    // after the help id.
    d.style = r.U32();
    d.exStyle = r.U32();
  }
  itemCount = r.U16();
  d.x = r.I16();
  d.y = r.I16();
  d.cx = r.I16();
  d.cy = r.I16();
  d.menu = r.NameOrOrdinal();
  d.windowClass = r.NameOrOrdinal();
  d.title = r.WideString();
  // The font fields exist only with this style bit. Reading them without it would use up the start
  // of the first item.
  if (d.style & SetFont) {
    d.pointSize = r.U16();
    if (d.extended) {
      d.weight = r.U16();
      d.italic = r.U8() != 0;
      d.charset = r.U8();
    }
    d.typeface = r.WideString();
  }
  // Stops at the first failed read, so a large item count over short data does not fill the list.
  // An item read in part is discarded with the whole template below.
  for (uint16_t i = 0; i < itemCount && !r.Failed(); ++i) {
    // Items are aligned relative to the start of the data, so the span has to begin at the
    // template itself.
    r.AlignTo4();
    DialogItemTemplate item;
    if (d.extended) {
      item.helpId = r.U32();
      item.exStyle = r.U32();
      item.style = r.U32();
    } else {
      item.style = r.U32();
      item.exStyle = r.U32();
    }
    item.x = r.I16();
    item.y = r.I16();
    item.cx = r.I16();
    item.cy = r.I16();
    item.id = d.extended ? r.U32() : r.U16();
    item.windowClass = r.NameOrOrdinal();
    item.title = r.NameOrOrdinal();
    uint16_t extra = r.U16();
    auto bytes = r.Bytes(extra);
    item.creationData.assign(bytes.begin(), bytes.end());
    d.items.push_back(std::move(item));
  }
  if (r.Failed()) return std::nullopt;
  return d;
}

// ---- icons --------------------------------------------------------------------------

std::optional<IconImage> DecodeIconImage(std::span<const uint8_t> data) {
  Reader r(data);
  uint32_t headerSize = r.U32();
  int32_t width = static_cast<int32_t>(r.U32());
  int32_t doubledHeight = static_cast<int32_t>(r.U32());
  uint16_t planes = r.U16();
  uint16_t bits = r.U16();
  uint32_t compression = r.U32();
  r.U32();  // image size
  r.U32();
  r.U32();
  uint32_t colorsUsed = r.U32();
  // The height field counts the color rows and the mask rows together: a 32-pixel icon says 64.
  // The limits also keep the size calculations below small.
  if (r.Failed() || headerSize < 40 || planes != 1 || compression != 0 || width <= 0 ||
      width > 256 || doubledHeight <= 0 || doubledHeight > 512 || doubledHeight % 2 != 0) {
    return std::nullopt;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  const int height = doubledHeight / 2;
  // Starts after the header's stated size, so a header longer than 40 bytes is skipped as a whole.
  Reader body(data, headerSize);
  std::vector<uint32_t> palette;
  if (bits <= 8) {
    // A count of 0 stands for the full palette, 16 colors at 4 bits.
    uint32_t colors = colorsUsed != 0 ? colorsUsed : (1u << bits);
    if (colors > 256) return std::nullopt;
    // Palette entries are stored blue, green, red, unused; read as a little-endian number they are
    // already 0x00RRGGBB once the top byte is cleared.
    for (uint32_t i = 0; i < colors; ++i) palette.push_back(body.U32() & 0x00FFFFFF);
  }
  // Rows are padded to 4 bytes. A width of 48 at 4 bits is 192 bits, 24 bytes a row, and its 1-bit
  // mask takes 8.
  const size_t colorStride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
  const size_t maskStride = ((static_cast<size_t>(width) + 31) / 32) * 4;
  auto colorRows = body.Bytes(colorStride * height);
  auto maskRows = body.Bytes(maskStride * height);
  if (body.Failed()) return std::nullopt;

  IconImage image{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height)};
  bool anyAlpha = false;
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom-up.
    const uint8_t* row = colorRows.data() + colorStride * (height - 1 - y);
    const uint8_t* mask = maskRows.data() + maskStride * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      uint32_t rgb = 0;
      uint32_t alpha = 0xFF;
      if (bits == 32) {
        const uint8_t* p = row + 4 * x;
        rgb = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        alpha = p[3];
        anyAlpha = anyAlpha || alpha != 0;
      } else if (bits == 24) {
        const uint8_t* p = row + 3 * x;
        rgb = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
      } else {
        unsigned perByte = 8 / bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 gives shift 0 in byte 1,
        // the low half; at 1 bit, x = 10 gives shift 5 in byte 1.
        unsigned shift = 8 - bits * (1 + x % perByte);
        unsigned index = (row[x / perByte] >> shift) & ((1u << bits) - 1);
        // An index beyond a short palette is drawn black.
        rgb = index < palette.size() ? palette[index] : 0;
      }
      bool transparent = (mask[x / 8] >> (7 - x % 8)) & 1;
      // A set mask bit means transparent. 32-bit images keep their own alpha here, because it is
      // only known after the last pixel whether they have any.
      if (bits != 32 && transparent) alpha = 0;
      image.argb[static_cast<size_t>(y) * width + x] = (alpha << 24) | rgb;
    }
  }
  // A 32-bit image without any alpha takes its transparency from the mask.
  if (bits == 32 && !anyAlpha) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* mask = maskRows.data() + maskStride * (height - 1 - y);
      for (int x = 0; x < width; ++x) {
        bool transparent = (mask[x / 8] >> (7 - x % 8)) & 1;
        uint32_t& px = image.argb[static_cast<size_t>(y) * width + x];
        // Each pixel has alpha 0 at this point and would be invisible: 0x00123456 becomes
        // 0xFF123456 unless its mask bit is set.
        px = (transparent ? 0u : 0xFF000000u) | (px & 0x00FFFFFF);
      }
    }
  }
  return image;
}

std::optional<IconImage> LoadIconFromGroup(const ResourceTable& resources, const ResourceId& group,
                                           int wantedSize) {
  // Type 14 is the group directory (RT_GROUP_ICON), which lists the sizes; the images themselves
  // are resources of type 3 (RT_ICON).
  const ResourceEntry* dir = resources.Find(ResourceId{uint16_t{14}}, group);
  if (dir == nullptr) return std::nullopt;
  Reader r(dir->data);
  r.U16();
  if (r.U16() != 1) return std::nullopt;  // an icon group, not a cursor group
  uint16_t count = r.U16();
  struct Choice {
    int size = 0;
    uint16_t bits = 0;
    uint16_t id = 0;
  };
  std::optional<Choice> best;
  // Prefers the largest size not above wantedSize, else the smallest above it, then the higher
  // color depth; on a full tie the earlier entry stays. Wanting 32 from 16, 48 and 32 takes 16,
  // rejects 48 and ends with 32.
  auto better = [&](const Choice& c) {
    if (!best) return true;
    bool fits = c.size <= wantedSize, bestFits = best->size <= wantedSize;
    if (fits != bestFits) return fits;
    if (c.size != best->size) return fits ? c.size > best->size : c.size < best->size;
    return c.bits > best->bits;
  };
  for (uint16_t i = 0; i < count; ++i) {
    Choice c;
    uint8_t w = r.U8();
    r.U8();
    r.U8();
    r.U8();
    r.U16();
    c.bits = r.U16();
    r.U32();
    c.id = r.U16();
    // The width is a single byte, so 256 is stored as 0.
    c.size = w == 0 ? 256 : w;
    if (r.Failed()) return std::nullopt;
    if (better(c)) best = c;
  }
  if (!best) return std::nullopt;
  // The image in the group's own language comes first; failing that, Find's usual language order
  // decides.
  const ResourceEntry* image = resources.Find(ResourceId{uint16_t{3}}, ResourceId{best->id}, dir->language);
  if (image == nullptr) image = resources.Find(ResourceId{uint16_t{3}}, ResourceId{best->id});
  if (image == nullptr) return std::nullopt;
  return DecodeIconImage(image->data);
}

}  // namespace emu::win32

// ---- the FindResource family ------------------------------------------------------------

namespace {

HRSRC FindIn(HMODULE module, LPCSTR type, LPCSTR name, std::optional<uint16_t> language) {
  const emu::win32::ResourceTable* table = emu::win32::ModuleResources(module);
  if (table == nullptr) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  auto typeId = emu::win32::ResourceId::FromWin32(type);
  auto nameId = emu::win32::ResourceId::FromWin32(name);
  if (const auto* entry = table->Find(typeId, nameId, language)) {
    // The handle is the address of the cached entry, which LoadResource and SizeofResource cast
    // back.
    return reinterpret_cast<HRSRC>(const_cast<emu::win32::ResourceEntry*>(entry));
  }
  bool typeKnown = std::any_of(table->Entries().begin(), table->Entries().end(),
                               [&](const auto& e) { return e.type == typeId; });
  bool nameKnown = std::any_of(table->Entries().begin(), table->Entries().end(),
                               [&](const auto& e) { return e.type == typeId && e.name == nameId; });
  // Reports the first level that did not match. The language error can arise only when a language
  // was asked for, since without one Find accepts any entry of that type and name.
  SetLastError(!typeKnown   ? ERROR_RESOURCE_TYPE_NOT_FOUND
               : !nameKnown ? ERROR_RESOURCE_NAME_NOT_FOUND
                            : 1815L /* ERROR_RESOURCE_LANG_NOT_FOUND */);
  return nullptr;
}

}  // namespace

EXTERN_C HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  // The name comes before the type in this function's parameters but after it in FindIn's, hence
  // the swap.
  return FindIn(hModule, lpType, lpName, std::nullopt);
}

EXTERN_C HRSRC WINAPI FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName,
                                      WORD wLanguage) {
  // Language 0 means no preference and uses Find's fallback order; any other value must match
  // exactly.
  if (wLanguage == 0) return FindIn(hModule, lpType, lpName, std::nullopt);
  return FindIn(hModule, lpType, lpName, wLanguage);
}

EXTERN_C HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
  if (hResInfo == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* entry = reinterpret_cast<emu::win32::ResourceEntry*>(hResInfo);
  // Nothing is allocated: the result points at the entry's own bytes and lasts as long as the
  // module's table. A resource without data gives null.
  return entry->data.empty() ? nullptr : entry->data.data();
}

// LoadResource already returned the address of the bytes, so there is nothing left to lock.
EXTERN_C LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

EXTERN_C DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  if (hResInfo == nullptr) return 0;
  return static_cast<DWORD>(reinterpret_cast<emu::win32::ResourceEntry*>(hResInfo)->data.size());
}
