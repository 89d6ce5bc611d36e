// Version information: the VS_VERSIONINFO resource of a library file, handed out
// as its UTF-16 block followed by an equal-sized area for ANSI copies of the
// strings VerQueryValueA is asked for.
#include "emu/win32/version_info.h"

#include <cstring>
#include <string>
#include <vector>

#include "emu/win32/ansi_codepage.h"
#include "emu/win32/module.h"
#include "emu/win32/resources.h"

namespace {

// Copies a library's version resource into a caller's buffer and answers path queries against that
// copy. The size call and the copy call both go through ReadVersionBlock, so they judge a file and
// compute its size alike. VerQueryValueA never returns to the file: it walks the tree of nodes in
// the buffer with ReadNode and KeyMatches. It writes converted strings into the buffer's second
// half, so the buffer must be writable, must have been filled by GetFileVersionInfoA and must
// outlive the pointers handed out.
constexpr uint16_t VersionType = 16;  // RT_VERSION
constexpr uint16_t VersionName = 1;   // VS_VERSION_INFO

// Reads a little-endian word byte by byte, so neither alignment nor host byte order matters. The
// caller makes sure that offset + 1 is in range.
uint16_t Word(const uint8_t* block, size_t offset) {
  return static_cast<uint16_t>(block[offset] | (block[offset + 1] << 8));
}

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// The file's version block, or the error GetFileVersionInfoSizeA gives.
struct VersionBlock {
  std::vector<uint8_t> bytes;  // the block, wLength bytes
  DWORD error = NO_ERROR;
};

VersionBlock ReadVersionBlock(LPCSTR fileName) {
  if (fileName == nullptr) return {{}, ERROR_INVALID_PARAMETER};
  auto hostPath = emu::win32::HostPathForFile(fileName);
  if (!hostPath) return {{}, ERROR_FILE_NOT_FOUND};
  auto table = emu::win32::ReadLibraryResources(*hostPath);
  if (!table) return {{}, ERROR_RESOURCE_DATA_NOT_FOUND};
  const auto* entry = table->Find(emu::win32::ResourceId{VersionType},
                                  emu::win32::ResourceId{VersionName});
  if (entry == nullptr) return {{}, ERROR_RESOURCE_TYPE_NOT_FOUND};
  if (entry->data.size() < 6) return {{}, ERROR_INVALID_DATA};
  size_t length = Word(entry->data.data(), 0);
  // The block's own length word decides what is kept, so bytes after it in the resource are
  // dropped: 818 in an 820-byte entry yields 818 bytes.
  if (length < 6 || length > entry->data.size()) return {{}, ERROR_INVALID_DATA};
  return {std::vector<uint8_t>(entry->data.begin(), entry->data.begin() + length), NO_ERROR};
}

// One node of the block: its key, its value and where its children lie.
struct Node {
  size_t start = 0, end = 0;
  uint16_t valueLength = 0;  // characters for text values, bytes otherwise
  bool text = false;
  std::u16string key;
  size_t valueOffset = 0, valueBytes = 0;
  size_t childrenOffset = 0;
};

// Parses the node at start, which must end by limit; all offsets are counted from the block's
// beginning. A bad length or an unterminated key gives nullopt.
std::optional<Node> ReadNode(const uint8_t* block, size_t start, size_t limit) {
  if (start + 6 > limit) return std::nullopt;
  Node n;
  n.start = start;
  size_t length = Word(block, start);
  // The minimum of 6 also guarantees that a walk over siblings moves forward with every node.
  if (length < 6 || length > limit - start) return std::nullopt;
  n.end = start + length;
  n.valueLength = Word(block, start + 2);
  n.text = Word(block, start + 4) == 1;
  size_t at = start + 6;
  for (;;) {
    if (at + 2 > n.end) return std::nullopt;
    uint16_t c = Word(block, at);
    at += 2;
    if (c == 0) break;
    n.key += static_cast<char16_t>(c);
  }
  // Values start on a 4-byte boundary: the 15 characters of VS_VERSION_INFO and their zero end at
  // 6 + 32 = 38, so the value is at 40.
  n.valueOffset = Align4(at);
  n.valueBytes = n.text ? size_t{n.valueLength} * 2 : n.valueLength;
  // A value length too large for the node is cut to what remains: 15 characters (30 bytes) at
  // offset 40 in a node ending at 60 become 20 bytes.
  if (n.valueOffset > n.end || n.valueBytes > n.end - n.valueOffset) {
    n.valueBytes = n.valueOffset > n.end ? 0 : n.end - n.valueOffset;
  }
  n.childrenOffset = std::min(Align4(n.valueOffset + n.valueBytes), n.end);
  return n;
}

// Compares in ANSI form and folds only A to Z, so other letters must match exactly.
bool KeyMatches(const std::u16string& key, std::string_view wanted) {
  std::string ansi = emu::win32::AnsiFromUtf16(key);
  if (ansi.size() != wanted.size()) return false;
  for (size_t i = 0; i < ansi.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(ansi[i]) != lower(wanted[i])) return false;
  }
  return true;
}

}  // namespace

EXTERN_C DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle != nullptr) *lpdwHandle = 0;
  VersionBlock block = ReadVersionBlock(lptstrFilename);
  if (block.error != NO_ERROR) {
    SetLastError(block.error);
    return 0;
  }
  SetLastError(NO_ERROR);
  // Room for the block and the ANSI area, each rounded up: 818 bytes give 2 * 820 = 1640.
  return static_cast<DWORD>(2 * Align4(block.bytes.size()));
}

EXTERN_C BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                         LPVOID lpData) {
  VersionBlock block = ReadVersionBlock(lptstrFilename);
  if (block.error != NO_ERROR) {
    SetLastError(block.error);
    return FALSE;
  }
  size_t needed = 2 * Align4(block.bytes.size());
  if (lpData == nullptr || dwLen < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Clears the padding after the block and the whole ANSI area, which the copy below does not
  // reach.
  std::memset(lpData, 0, needed);
  std::memcpy(lpData, block.bytes.data(), block.bytes.size());
  SetLastError(NO_ERROR);
  return TRUE;
}

EXTERN_C BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer,
                                    PUINT puLen) {
  if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* block = static_cast<uint8_t*>(const_cast<void*>(pBlock));
  size_t rootLength = Word(block, 0);
  auto node = ReadNode(block, 0, rootLength);
  if (!node) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::string_view path(lpSubBlock);
  while (!path.empty()) {
    size_t slash = path.find('\\');
    std::string_view part = path.substr(0, slash);
    path = slash == path.npos ? std::string_view{} : path.substr(slash + 1);
    // Skips the empty piece before a leading backslash; a path of just "\" therefore stays at the
    // root node.
    if (part.empty()) continue;
    std::optional<Node> found;
    for (size_t at = node->childrenOffset; at < node->end;) {
      auto child = ReadNode(block, at, node->end);
      // An unreadable child ends the search, since its length cannot lead to the next sibling; the
      // key then counts as not found.
      if (!child) break;
      if (KeyMatches(child->key, part)) {
        found = child;
        break;
      }
      at = Align4(child->end);
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
    node = found;
  }

  if (node->text) {
    // The ANSI copy goes to the same offset in the area after the block.
    size_t characters = node->valueBytes / 2;
    std::u16string wide;
    for (size_t i = 0; i < characters; ++i) {
      char16_t c = static_cast<char16_t>(Word(block, node->valueOffset + 2 * i));
      if (c == 0) break;
      wide += c;
    }
    std::string ansi = emu::win32::AnsiFromUtf16(wide);
    if (characters == 0) {
      // An empty value may sit at the block's very end, with no room behind it.
      static char empty[1] = {0};
      *lplpBuffer = empty;
      if (puLen != nullptr) *puLen = 0;
      return TRUE;
    }
    // Reusing the value's offset needs no bookkeeping: with an 818-byte block, a value at 200 is
    // copied to 820 + 200 = 1020, and asking again rewrites the same place.
    auto* copy = reinterpret_cast<char*>(block + Align4(rootLength) + node->valueOffset);
    std::memcpy(copy, ansi.c_str(), ansi.size() + 1);
    *lplpBuffer = copy;
    // Counts the characters the resource stores, not the converted length: "1.0" stored with its
    // zero reports 4.
    if (puLen != nullptr) *puLen = static_cast<UINT>(std::min<size_t>(node->valueLength, characters));
  } else {
    *lplpBuffer = block + node->valueOffset;
    // Binary values are returned in place with their size in bytes, 52 for a VS_FIXEDFILEINFO of
    // 13 DWORDs.
    if (puLen != nullptr) *puLen = static_cast<UINT>(node->valueBytes);
  }
  return TRUE;
}
