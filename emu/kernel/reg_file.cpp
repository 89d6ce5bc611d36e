// Registry editor (.reg) text: writing the machine's registry out, reading it back.
#include "emu/kernel/reg_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace emu {
namespace {

using registry::Utf16;
using registry::Utf8;

// The saver writes this as the first line and the parser compares the first non-blank line with it
// exactly, case included, so changing it here changes both what is written and what is accepted.
constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
// Counts the characters before the continuation backslash: two blanks and 25 pieces of three
// characters ("3f,") make exactly 77. A last byte is never moved to a new line, so such a line can
// reach 79.
constexpr size_t kHexLineWidth = 77;  // the editor keeps hex lines within 80 columns

// ---- writing ------------------------------------------------------------------------

std::optional<std::u16string> SectionName(std::u16string_view kernelPath) {
  static constexpr struct {
    std::u16string_view kernel, user;
  } kRoots[] = {{u"\\Registry\\Machine", u"HKEY_LOCAL_MACHINE"}, {u"\\Registry\\User", u"HKEY_USERS"}};
  for (const auto& root : kRoots) {
    // The character after the root must be a backslash or the end, so \Registry\Machine\System
    // becomes HKEY_LOCAL_MACHINE\System but \Registry\Machine2 does not match. The case of the
    // root is ignored; the rest of the path is copied as it stands.
    if (kernelPath.size() >= root.kernel.size() &&
        EqualNamesIgnoringCase(kernelPath.substr(0, root.kernel.size()), root.kernel) &&
        (kernelPath.size() == root.kernel.size() || kernelPath[root.kernel.size()] == u'\\')) {
      return std::u16string(root.user) + std::u16string(kernelPath.substr(root.kernel.size()));
    }
  }
  // A path below neither root has no .reg name; FormatRegistryText leaves such a key out with its
  // values.
  return std::nullopt;
}

// Escapes exactly the two characters that QuotedString unescapes: C:\a is written as "C:\\a". A
// new escape has to be added on both sides.
std::u16string Quoted(std::u16string_view text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  out += u'"';
  return out;
}

// Text data that the quoted form can carry exactly: one terminator at the end,
// none inside, no line breaks.
bool PlainText(const RegValue& value) {
  const auto& d = value.data;
  // Empty data, an odd byte count or a missing final UTF-16 zero all fail here. AppendValue then
  // writes the value as hex(...), which keeps the bytes as they are.
  if (d.size() < 2 || d.size() % 2 || d[d.size() - 1] || d[d.size() - 2]) return false;
  // The bound leaves out the terminator checked above: for the six bytes 41 00 42 00 00 00 only
  // offsets 0 and 2 are looked at.
  for (size_t i = 0; i + 2 < d.size(); i += 2) {
    char16_t c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
    if (c == 0 || c == u'\r' || c == u'\n') return false;
  }
  return true;
}

// Empty data gives just the prefix and a line end, which HexBytes reads back as no data.
void AppendHex(std::u16string* out, std::u16string prefix, const std::vector<uint8_t>& data) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string line = std::move(prefix);
  for (size_t i = 0; i < data.size(); ++i) {
    std::u16string piece{kDigits[data[i] >> 4], kDigits[data[i] & 15]};
    bool last = i + 1 == data.size();
    if (!last) piece += u',';
    // The comma stays in front of the backslash, so LogicalLines can join the pieces without
    // adding a separator. A prefix that is already too wide, from a long value name, is followed
    // by a break before its first byte.
    if (line.size() + piece.size() > kHexLineWidth && !last) {
      *out += line + u"\\\r\n";
      line = u"  ";
    }
    line += piece;
  }
  *out += line + u"\r\n";
}

// Picks the most readable form that still holds the exact bytes and falls through to hex(type) for
// the rest. Text that PlainText refuses and a dword whose data is not four bytes long both end up
// there, with their type number kept.
void AppendValue(std::u16string* out, const RegValue& value) {
  std::u16string head = (value.name.empty() ? std::u16string(u"@") : Quoted(value.name)) + u"=";
  if (value.type == reg_type::kSz && PlainText(value)) {
    *out += head + Quoted(registry::TextOf(value.data)) + u"\r\n";
    return;
  }
  if (value.type == reg_type::kDword && value.data.size() == 4) {
    // "dword:" with eight digits and the terminator needs 15 characters.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "dword:%08x", *registry::DwordOf(value.data));
    *out += head + Utf16(buffer) + u"\r\n";
    return;
  }
  if (value.type == reg_type::kBinary) {
    AppendHex(out, head + u"hex:", value.data);
    return;
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
  AppendHex(out, head + Utf16(buffer), value.data);
}

// ---- reading --------------------------------------------------------------------------

struct Line {
  size_t number;
  std::u16string text;
};

std::optional<std::u16string> Decode(std::span<const uint8_t> bytes, RegFileError* error) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (bytes.size() % 2) {
      *error = {0, "UTF-16 text with an odd number of bytes"};
      return std::nullopt;
    }
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return text;
  }
  size_t start = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
  return Utf16(std::string_view(reinterpret_cast<const char*>(bytes.data()) + start,
                                bytes.size() - start));
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// True when the text ends inside a quoted string (so a final backslash is part
// of it, not a continuation).
bool EndsInsideQuotes(std::u16string_view s) {
  bool inside = false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Inside quotes a backslash takes the next character with it, so the \" in "a\"b" does not
    // close the string. Outside quotes a backslash has no such effect.
    if (inside && s[i] == u'\\') {
      ++i;
    } else if (s[i] == u'"') {
      inside = !inside;
    }
  }
  return inside;
}

// Physical lines joined where one ends in a continuation backslash; each logical
// line keeps the number of its first physical line.
std::vector<Line> LogicalLines(std::u16string_view text) {
  std::vector<Line> physical;
  size_t number = 1, start = 0;
  // The loop runs one step past the text so that a last line without a line end is stored too.
  // Empty text therefore still gives one empty line.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u'\n' || text[i] == u'\r') {
      physical.push_back({number++, std::u16string(text.substr(start, i - start))});
      // CR LF counts as one break; a lone CR or LF also ends a line. Without this step each CR LF
      // would add an empty line and the reported line numbers would be wrong.
      if (i < text.size() && text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      start = i + 1;
    }
  }
  std::vector<Line> logical;
  for (size_t i = 0; i < physical.size(); ++i) {
    Line line{physical[i].number, std::u16string(Trim(physical[i].text))};
    // Repeats as long as the joined text again ends in a continuation, so a hex value may span
    // many lines. On the last physical line there is nothing to join and the backslash stays.
    // Trimming comes first, so blanks after the backslash do no harm.
    while (!line.text.empty() && line.text.back() == u'\\' && !EndsInsideQuotes(line.text) &&
           i + 1 < physical.size()) {
      line.text.pop_back();
      line.text += Trim(physical[++i].text);
    }
    logical.push_back(std::move(line));
  }
  return logical;
}

enum class OpKind { CreateKey, DeleteKey, SetValue, DeleteValue };

// One parsed change, kept until the whole file has been read. Key operations leave the value
// empty, DeleteValue uses only its name, and the line is kept so that Apply can report where a
// failure came from.
struct Op {
  OpKind kind;
  size_t line;
  std::u16string path;
  RegValue value;
};

// Turns logical lines into a list of operations without touching the registry. The current section
// carries over from line to line and Parse does not reset it, so use a new Parser for each text.
// The helpers return an error message, or nothing on success.
class Parser {
 public:
  std::optional<RegFileError> Parse(std::u16string_view text, std::vector<Op>* ops) {
    auto lines = LogicalLines(text);
    size_t first = 0;
    while (first < lines.size() && lines[first].text.empty()) ++first;
    if (first == lines.size() || lines[first].text != kHeader) {
      return RegFileError{first < lines.size() ? lines[first].number : 1,
                          "the file does not start with \"Windows Registry Editor Version 5.00\""};
    }
    for (size_t i = first + 1; i < lines.size(); ++i) {
      const Line& line = lines[i];
      // The empty test must come first, since front() needs a character. Section and ValueLine
      // rely on it as well.
      if (line.text.empty() || line.text.front() == u';') continue;
      std::optional<std::string> problem =
          line.text.front() == u'[' ? Section(line, ops) : ValueLine(line, ops);
      if (problem) return RegFileError{line.number, *problem};
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> Section(const Line& line, std::vector<Op>* ops) {
    std::u16string_view s = line.text;
    // A lone "[" fails here too, so the text has at least two characters when the brackets are cut
    // off below.
    if (s.back() != u']') return "a key section must end with ']'";
    s = s.substr(1, s.size() - 2);
    bool remove = !s.empty() && s.front() == u'-';
    if (remove) s.remove_prefix(1);
    if (s.empty()) return "a key section names no key";
    if (s.back() == u'\\' || s.find(u"\\\\") != std::u16string_view::npos) {
      return "a key name has an empty component";
    }
    auto path = registry::KernelPathFromUserPath(s);
    if (!path) return "unknown root key in \"" + Utf8(s) + "\"";
    // After a deleted key there is no current section, so a value line below [-key] is refused
    // until the next key section.
    section_ = remove ? std::nullopt : std::optional<std::u16string>(*path);
    // A section is an operation of its own, so a key without values is still created, and the key
    // exists before its values are applied.
    ops->push_back({remove ? OpKind::DeleteKey : OpKind::CreateKey, line.number, *path, {}});
    return std::nullopt;
  }

  // A quoted string starting at s[*pos] (the opening quote); *pos ends past the
  // closing quote.
  static std::optional<std::string> QuotedString(std::u16string_view s, size_t* pos,
                                                 std::u16string* out) {
    // The caller has already checked that an opening quote stands here. Characters are appended to
    // the output, which must start out empty.
    ++*pos;
    while (*pos < s.size()) {
      char16_t c = s[(*pos)++];
      if (c == u'"') return std::nullopt;
      if (c == u'\\') {
        // A backslash as the last character leaves the loop and is reported as an unclosed string.
        if (*pos >= s.size()) break;
        char16_t next = s[(*pos)++];
        if (next != u'\\' && next != u'"') return "unknown escape '\\" + Utf8(std::u16string(1, next)) + "'";
        c = next;
      }
      *out += c;
    }
    return "a quoted string is not closed";
  }

  static int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  // Reads bytes of one or two digits, separated by commas with optional blanks: "3f, 0" gives 3F
  // 00. "3f,,00" fails because no digit follows the first comma.
  static std::optional<std::string> HexBytes(std::u16string_view s, std::vector<uint8_t>* out) {
    size_t i = 0;
    auto skipBlanks = [&] {
      while (i < s.size() && IsBlank(s[i])) ++i;
    };
    skipBlanks();
    if (i == s.size()) return std::nullopt;  // no data
    for (;;) {
      skipBlanks();
      int value = 0, digits = 0;
      while (i < s.size() && HexDigit(s[i]) >= 0) {
        value = value * 16 + HexDigit(s[i++]);
        if (++digits > 2) return "a byte has more than two hex digits";
      }
      if (digits == 0) {
        if (i == s.size() && !out->empty()) return std::nullopt;  // a trailing comma
        return "expected a hex byte";
      }
      out->push_back(static_cast<uint8_t>(value));
      skipBlanks();
      if (i == s.size()) return std::nullopt;
      if (s[i] != u',') return "expected ',' between hex bytes";
      ++i;
    }
  }

  std::optional<std::string> ValueLine(const Line& line, std::vector<Op>* ops) {
    std::u16string_view s = line.text;
    // Nothing is set before the first key section or after a deleted one; past this check the
    // section can be used freely.
    if (!section_) return "a value outside a key section";
    RegValue value;
    size_t pos = 0;
    // '@' leaves the name empty, which stands for the key's default value and which AppendValue
    // writes as '@' again.
    if (s.front() == u'@') {
      pos = 1;
    } else if (s.front() == u'"') {
      if (auto problem = QuotedString(s, &pos, &value.name)) return problem;
    } else {
      return "expected a key section, a quoted value name or '@'";
    }
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    if (pos == s.size() || s[pos] != u'=') return "expected '=' after the value name";
    std::u16string_view data = Trim(s.substr(pos + 1));

    // Only a bare dash deletes; "-" in quotes is ordinary text and goes to the next branch.
    if (data == u"-") {
      ops->push_back({OpKind::DeleteValue, line.number, *section_, std::move(value)});
      return std::nullopt;
    }
    if (!data.empty() && data.front() == u'"') {
      size_t p = 0;
      std::u16string text;
      if (auto problem = QuotedString(data, &p, &text)) return problem;
      if (!Trim(data.substr(p)).empty()) return "unexpected text after the closing quote";
      value.type = reg_type::kSz;
      value.data = registry::SzData(text);
    } else if (data.starts_with(u"dword:")) {
      std::u16string_view digits = data.substr(6);
      // Eight hex digits fill 32 bits exactly, so the limit keeps the sum below from overflowing.
      // Fewer are fine: dword:8 is 8.
      if (digits.empty() || digits.size() > 8) return "a dword needs one to eight hex digits";
      uint32_t number = 0;
      for (char16_t c : digits) {
        int d = HexDigit(c);
        if (d < 0) return "a dword needs one to eight hex digits";
        number = number * 16 + static_cast<uint32_t>(d);
      }
      value.type = reg_type::kDword;
      value.data = registry::DwordData(number);
    } else if (data.starts_with(u"hex:")) {
      value.type = reg_type::kBinary;
      if (auto problem = HexBytes(data.substr(4), &value.data)) return problem;
    } else if (data.starts_with(u"hex(")) {
      // In hex(2):25,00 the bracket closes at index 5, so the type is the one character from index
      // 4 and the data starts at index 7. The type and bytes are stored as given, without checking
      // that the length suits the type.
      size_t close = data.find(u')');
      if (close == std::u16string_view::npos || close + 1 >= data.size() || data[close + 1] != u':') {
        return "expected hex(<type>): before the data";
      }
      std::u16string_view digits = data.substr(4, close - 4);
      if (digits.empty() || digits.size() > 8) return "a value type needs one to eight hex digits";
      uint32_t type = 0;
      for (char16_t c : digits) {
        int d = HexDigit(c);
        if (d < 0) return "a value type needs one to eight hex digits";
        type = type * 16 + static_cast<uint32_t>(d);
      }
      value.type = type;
      if (auto problem = HexBytes(data.substr(close + 2), &value.data)) return problem;
    } else {
      // Quotes at most 40 characters of the data to keep the message short.
      return "unrecognised value data \"" + Utf8(data.substr(0, 40)) + "\"";
    }
    ops->push_back({OpKind::SetValue, line.number, *section_, std::move(value)});
    return std::nullopt;
  }

  std::optional<std::u16string> section_;  // the key values go to; none after [-key]
};

// Runs the operations in file order, which matters: [-key] followed by [key] leaves a fresh key.
// What was applied before a failure stays applied.
std::optional<RegFileError> Apply(const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    RegStatus status = RegStatus::Ok;
    switch (op.kind) {
      case OpKind::CreateKey: {
        RegCreateOptions options;
        // Lets a section name a deep key whose parents do not exist yet.
        options.createIntermediate = true;
        RegKey key;
        status = registry::CreateKey(RegKey{}, op.path, options, &key);
        break;
      }
      case OpKind::DeleteKey:
        status = registry::DeleteTree(op.path);
        if (status == RegStatus::NotFound) status = RegStatus::Ok;  // already gone
        break;
      case OpKind::SetValue:
        // The key is expected to exist: the parser emits a CreateKey for the section ahead of each
        // of its values.
        status = registry::WriteValue(op.path, op.value.name, op.value.type, op.value.data);
        break;
      case OpKind::DeleteValue:
        status = registry::RemoveValue(op.path, op.value.name);
        // A value that is not there counts as deleted, so the same file can be loaded twice.
        if (status == RegStatus::NotFound) status = RegStatus::Ok;
        break;
    }
    if (status != RegStatus::Ok) {
      return RegFileError{op.line, "cannot apply to \"" + Utf8(op.path) + "\": " +
                                       std::string(RegStatusName(status))};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string RegFileError::ToString() const {
  return line ? "line " + std::to_string(line) + ": " + message : message;
}

std::u16string FormatRegistryText(std::span<const RegKeySnapshot> keys) {
  std::u16string out(kHeader);
  out += u"\r\n\r\n";
  for (const auto& key : keys) {
    auto section = SectionName(key.path);
    if (!section) continue;
    out += u"[" + *section + u"]\r\n";
    for (const auto& value : key.values) AppendValue(&out, value);
    out += u"\r\n";
  }
  return out;
}

std::u16string FormatRegistryText() {
  auto keys = registry::Snapshot(u"\\Registry\\Machine", false);
  auto users = registry::Snapshot(u"\\Registry\\User", false);
  // The user keys follow the machine keys; their contents are moved, so users must not be read
  // after this.
  keys.insert(keys.end(), std::make_move_iterator(users.begin()), std::make_move_iterator(users.end()));
  return FormatRegistryText(keys);
}

std::vector<uint8_t> EncodeRegFile(std::u16string_view text) {
  std::vector<uint8_t> out{0xFF, 0xFE};
  out.reserve(2 + text.size() * 2);
  for (char16_t c : text) {
    // Low byte first, matching the mark above and the way Decode puts the units together: 'A'
    // becomes 41 00.
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

std::optional<RegFileError> LoadRegistryText(std::span<const uint8_t> bytes) {
  RegFileError error;
  auto text = Decode(bytes, &error);
  if (!text) return error;
  std::vector<Op> ops;
  // Returning here, before Apply, is what keeps a malformed file from changing the registry; the
  // operations gathered so far are dropped.
  if (auto problem = Parser().Parse(*text, &ops)) return problem;
  return Apply(ops);
}

std::optional<RegFileError> SaveRegistryFile(const std::string& path) {
  auto bytes = EncodeRegFile(FormatRegistryText());
  // Binary mode is required: newline translation would insert bytes into the UTF-16 data. The text
  // is built beforehand, so an existing file is emptied only once its new content is ready.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return RegFileError{0, "cannot create " + path};
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing pushes buffered data out while an error can still be returned; a failure of the write
  // above shows up here as well.
  if (!file.flush()) return RegFileError{0, "cannot write " + path};
  return std::nullopt;
}

std::optional<RegFileError> LoadRegistryFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return RegFileError{0, "cannot open " + path};
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return RegFileError{0, "cannot read " + path};
  return LoadRegistryText(bytes);
}

}  // namespace emu
