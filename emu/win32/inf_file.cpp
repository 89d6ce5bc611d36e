// Reading setup information files, resolving a device's installation from one,
// and the package consistency checks.
#include "emu/win32/inf_file.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace emu::inf {
namespace {

// Folds names for comparison and for map keys. The cast to unsigned char matters because toupper
// is undefined for negative values, which bytes above 127 can be.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// Shrinks a half-open range from both ends; text that is all blanks gives an empty string.
std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// One logical line split at the '=' of its key and at its commas, outside
// quotes; comments removed. Quotes stay in the parts (removed after expansion).
struct RawLine {
  // The first physical line of the logical line, counted from 1. Parse stores -1 here for a
  // section header.
  int number = 0;
  // Kept apart from key because a line may have an '=' with nothing before it.
  bool hasKey = false;
  std::string key;
  std::vector<std::string> fields;
};

// Removes the quotes of a field ("" inside quotes is one quote).
std::string Unquote(std::string_view field) {
  // Example: "a ""b"" c" with its outer quotes becomes a "b" c, while a bare pair of quotes
  // becomes the empty string.
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '"') {
      // The pair counts as one quote only while inside quotes; outside, the first of the two opens
      // a quoted stretch.
      if (quoted && i + 1 < field.size() && field[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
      continue;
    }
    out += c;
  }
  return out;
}

// Splits the text of one logical line (comment already cut) into key and fields.
RawLine Split(std::string_view text, int number) {
  // Example: HKR,,"a,b",1 gives four fields: HKR, an empty one, "a,b" still quoted, and 1.
  RawLine line;
  line.number = number;
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  bool sawKey = false;
  for (char c : text) {
    // A doubled quote flips the state twice and so leaves it unchanged, which is why it needs no
    // case of its own here.
    if (c == '"') quoted = !quoted;
    // Only the first '=' outside quotes ends the key; in a = b=c the key is a and the field is
    // b=c.
    if (!quoted && c == '=' && !sawKey) {
      sawKey = true;
      line.hasKey = true;
      line.key = Trim(current);
      current.clear();
      continue;
    }
    if (!quoted && c == ',') {
      parts.push_back(Trim(current));
      current.clear();
      continue;
    }
    current += c;
  }
  // The last field has no comma after it, so it is added here. A trailing comma therefore yields
  // an empty last field.
  parts.push_back(Trim(current));
  // Blank text has no fields at all, but "Key =" keeps one empty field, so Values can tell it from
  // a missing key.
  if (parts.size() == 1 && parts[0].empty() && !line.hasKey) parts.clear();
  line.fields = std::move(parts);
  return line;
}

// Empty text is not a number, so it answers false.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

File File::Parse(std::string_view text) {
  // With a byte order mark left in place, a header on the first line would not begin with '[' and
  // would not be recognised.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Physical lines to logical ones: a comment ends the line; a backslash as the
  // last character outside quotes continues it on the next.
  struct Pending {
    std::string section;  // upper-cased
    RawLine line;
  };
  // Lines are collected first and expanded afterwards, because [Strings] may stand below the
  // sections that use it.
  std::vector<Pending> pending;
  std::string section;
  std::string logical;
  int logicalStart = 0;
  int number = 0;
  size_t at = 0;
  // The bound is inclusive so that empty text, or the empty piece after a final newline, still
  // makes one pass; the tests of end against text.size() leave the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view physical = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    std::string cut;
    // Quote state starts afresh on each physical line, so an unclosed quote cannot hide the
    // comments on the lines below.
    bool quoted = false;
    for (char c : physical) {
      if (c == '"') quoted = !quoted;
      if (c == ';' && !quoted) break;
      cut += c;
    }
    std::string trimmed = Trim(cut);
    if (logical.empty()) logicalStart = number;
    // Example: "CopyFiles = a, \" followed by "b" is joined to "CopyFiles = a, b" and carries the
    // number of the first of the two lines.
    if (!trimmed.empty() && trimmed.back() == '\\' && !quoted) {
      logical += trimmed.substr(0, trimmed.size() - 1);
      if (end == text.size()) break;
      continue;
    }
    logical += trimmed;
    std::string whole = Trim(logical);
    logical.clear();
    if (whole.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (whole.front() == '[') {
      size_t close = whole.find(']');
      // For [Version] the bracket is at 8 and the length is 7, giving Version. Without a closing
      // bracket the rest of the line is the name.
      section = Trim(whole.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // The header gets an entry of its own so that a section without lines still exists for
      // HasSection.
      pending.push_back({section, RawLine{}});
      pending.back().line.number = -1;  // marks a section header
    } else if (!section.empty()) {
      // Lines above the first header belong to no section and are dropped by the test before this.
      pending.push_back({section, Split(whole, logicalStart)});
    }
    if (end == text.size()) break;
  }

  File file;
  std::map<std::string, std::string> strings;
  for (const Pending& item : pending) {
    if (item.line.number < 0 || !SameName(item.section, "Strings") || !item.line.hasKey) continue;
    // Only the first field counts, and a key defined twice keeps its last value.
    strings[Upper(item.line.key)] = item.line.fields.empty() ? "" : Unquote(item.line.fields[0]);
  }
  // Replaces %name% in one already split part, so a comma inside a string's value does not create
  // another field. With Dev defined as Serial, "%Dev% Port" becomes Serial Port.
  auto expand = [&](const std::string& raw, int line) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        out += raw[i];
        continue;
      }
      size_t close = raw.find('%', i + 1);
      // A percent sign without a partner is ordinary text, copied with all that follows it.
      if (close == std::string::npos) {
        out += raw.substr(i);
        break;
      }
      std::string key = raw.substr(i + 1, close - i - 1);
      // Two percent signs in a row stand for one.
      if (key.empty()) {
        out += '%';
      } else if (auto it = strings.find(Upper(key)); it != strings.end()) {
        // The value goes in as it is; percent signs inside it are not expanded again.
        out += it->second;
      } else if (AllDigits(key)) {
        out += "%" + key + "%";  // a directory id, resolved at copy time
      } else {
        // The reference stays in the text and is recorded with its line, which lets Check report
        // it while parsing goes on.
        file.undefined_.push_back({line, key});
        out += "%" + key + "%";
      }
      i = close;
    }
    return Unquote(out);
  };
  for (const Pending& item : pending) {
    // Sections whose names differ only in case, or that appear more than once, merge here, with
    // their lines in file order.
    SectionData& data = file.sections_[Upper(item.section)];
    // The first spelling met is the one SectionNames returns.
    if (data.name.empty()) data.name = item.section;
    if (item.line.number < 0) continue;
    Line line;
    line.number = item.line.number;
    line.hasKey = item.line.hasKey;
    // [Strings] is the source of the expansion and is not expanded itself, so percent signs in it
    // are not reported as undefined.
    line.key = SameName(item.section, "Strings") ? item.line.key : expand(item.line.key, line.number);
    for (const std::string& field : item.line.fields) {
      // Kept beside the expanded field at the same index, with quotes and %name% references
      // intact.
      line.rawFields.push_back(field);
      line.fields.push_back(SameName(item.section, "Strings") ? Unquote(field) : expand(field, line.number));
    }
    data.lines.push_back(std::move(line));
  }
  return file;
}

std::optional<File> File::Load(const std::string& path, std::string* error) {
  // Binary mode leaves line ends alone; Parse removes the carriage returns itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

bool File::HasSection(std::string_view name) const { return sections_.count(Upper(name)) != 0; }

// Null means the section is missing, while an empty vector means it has a header but no lines. The
// pointer refers into this File and must not outlive it.
const std::vector<Line>* File::Section(std::string_view name) const {
  auto it = sections_.find(Upper(name));
  return it == sections_.end() ? nullptr : &it->second.lines;
}

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& [key, data] : sections_) names.push_back(data.name);
  return names;
}

// The first line with the key wins; AllValues is the one that gathers repeated keys. A missing
// section and a missing key both give an empty result.
std::vector<std::string> File::Values(std::string_view section, std::string_view key) const {
  if (const std::vector<Line>* lines = Section(section)) {
    for (const Line& line : *lines) {
      if (line.hasKey && SameName(line.key, key)) return line.fields;
    }
  }
  return {};
}

// Ordered from most to least specific, since Decorated takes the first that exists: NTx86 gives
// NTx86, NT and the empty string, which stands for the undecorated name.
std::vector<std::string> Decorations(std::string_view platform) {
  std::vector<std::string> out;
  if (!platform.empty()) out.emplace_back(platform);
  out.emplace_back("NT");
  out.emplace_back("");
  return out;
}

// Cuts at the first comma, so any later comma stays in the entry. Without a comma the outputs are
// untouched; with one they are written even when a blank half makes the result false.
bool SplitProvider(std::string_view text, std::string* library, std::string* entry) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  *library = Trim(text.substr(0, comma));
  *entry = Trim(text.substr(comma + 1));
  return !library->empty() && !entry->empty();
}

namespace {

// The decorated section setup uses for `base` on the platform: the first of
// base.<decoration> that exists.
std::optional<std::string> Decorated(const File& file, const std::string& base, std::string_view platform) {
  // For base Inst and platform NTx86 this tries Inst.NTx86, then Inst.NT, then Inst.
  for (const std::string& decoration : Decorations(platform)) {
    std::string name = decoration.empty() ? base : base + "." + decoration;
    if (file.HasSection(name)) return name;
  }
  return std::nullopt;
}

// The models section of a [Manufacturer] line for the platform.
std::string ModelsSection(const Line& line, std::string_view platform) {
  if (line.fields.empty()) return "";
  // Field 0 is the base name and the rest are decorations. For platform NTx86, the fields Models
  // and NTx86.5.1 give Models.NTx86.5.1. The name is not checked to exist; the caller skips one
  // that does not.
  for (size_t i = 1; i < line.fields.size(); ++i) {
    const std::string& target = line.fields[i];
    // A decoration may carry a version after the platform (NTx86.5.1).
    if (!platform.empty() && Upper(target).rfind(Upper(platform), 0) == 0) {
      return line.fields[0] + "." + target;
    }
  }
  return line.fields[0];
}

// Base 0 reads a 0x prefix as hexadecimal and a leading 0 as octal. Text that is no number gives
// 0.
unsigned long Number(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

std::vector<RegEntry> RegEntries(const File& file, const std::vector<std::string>& sections) {
  std::vector<RegEntry> entries;
  for (const std::string& name : sections) {
    const std::vector<Line>* lines = file.Section(name);
    // A missing section is passed over here; Check is what reports it.
    if (lines == nullptr) continue;
    for (const Line& line : *lines) {
      // Registry lines are positional: root, subkey, value name, flags, then data. Without the
      // first three there is no entry; missing flags count as 0.
      if (line.hasKey || line.fields.size() < 3) continue;
      RegEntry entry;
      entry.root = line.fields[0];
      entry.subkey = line.fields[1];
      entry.name = line.fields[2];
      entry.flags = line.fields.size() > 3 ? Number(line.fields[3]) : 0;
      for (size_t i = 4; i < line.fields.size(); ++i) entry.data.push_back(line.fields[i]);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// The files of CopyFiles fields: a section of file lines, or @file.
void CollectFiles(const File& file, const std::vector<std::string>& fields, std::vector<std::string>* files) {
  // An @ field names one file directly; any other field names a section with a file on each line.
  // Names are appended in order and duplicates are kept.
  for (const std::string& field : fields) {
    if (field.empty()) continue;
    if (field[0] == '@') {
      files->push_back(field.substr(1));
      continue;
    }
    if (const std::vector<Line>* lines = file.Section(field)) {
      for (const Line& line : *lines) {
        // Only the first field of a file line is used.
        if (!line.hasKey && !line.fields.empty() && !line.fields[0].empty()) files->push_back(line.fields[0]);
      }
    }
  }
}

// Unlike Values, this joins the fields of every line with the key, because an install section may
// repeat CopyFiles or AddReg.
std::vector<std::string> AllValues(const File& file, const std::string& section, std::string_view key) {
  std::vector<std::string> out;
  if (const std::vector<Line>* lines = file.Section(section)) {
    for (const Line& line : *lines) {
      if (line.hasKey && SameName(line.key, key)) out.insert(out.end(), line.fields.begin(), line.fields.end());
    }
  }
  return out;
}

}  // namespace

std::optional<DeviceInstall> FindDeviceInstall(const File& file, const std::vector<std::string>& hardwareIds,
                                               std::string_view platform, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<DeviceInstall> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  const std::vector<Line>* makers = file.Section("Manufacturer");
  if (makers == nullptr) return fail("no [Manufacturer] section");
  // IDs are the outer loop, so an earlier ID wins over a later one wherever in the file their
  // models lines stand. Callers should pass the best match first.
  for (const std::string& id : hardwareIds) {
    for (const Line& maker : *makers) {
      std::string modelsName = ModelsSection(maker, platform);
      const std::vector<Line>* models = file.Section(modelsName);
      if (models == nullptr) continue;
      for (const Line& model : *models) {
        bool matches = false;
        // Field 0 is the install section; the IDs start at 1.
        for (size_t i = 1; i < model.fields.size(); ++i) matches = matches || SameName(model.fields[i], id);
        if (!matches || model.fields.empty()) continue;
        DeviceInstall install;
        install.description = model.key;
        std::optional<std::string> section = Decorated(file, model.fields[0], platform);
        // A matching model without a usable install section ends the search with an error; later
        // models and IDs are not tried.
        if (!section) return fail("no install section " + model.fields[0] + " for " + std::string(platform));
        install.installSection = *section;
        CollectFiles(file, AllValues(file, *section, "CopyFiles"), &install.files);
        install.driverKeyValues.clear();
        for (RegEntry& entry : RegEntries(file, AllValues(file, *section, "AddReg"))) {
          // Only HKR entries without a subkey land directly in the driver key; the others are left
          // out of the result.
          if (SameName(entry.root, "HKR") && entry.subkey.empty()) install.driverKeyValues.push_back(entry);
        }
        // The suffix goes on the decorated name that was chosen, as in Inst.NTx86.Services, not on
        // the base name.
        if (const std::vector<Line>* services = file.Section(*section + ".Services")) {
          for (const Line& line : *services) {
            // An AddService line counts only if its flags have bit 0x2: 0x2 and 0x3 pass, 0 does
            // not. If several pass, the last one stays.
            if (line.hasKey && SameName(line.key, "AddService") && line.fields.size() >= 2 &&
                (Number(line.fields[1]) & 0x2) != 0) {
              install.service = line.fields[0];
            }
          }
        }
        std::string coSection = *section + ".CoInstallers";
        CollectFiles(file, AllValues(file, coSection, "CopyFiles"), &install.files);
        for (const RegEntry& entry : RegEntries(file, AllValues(file, coSection, "AddReg"))) {
          if (SameName(entry.root, "HKR") && SameName(entry.name, "CoInstallers32")) {
            // One value may list several co-installers, one in each data field, and several
            // entries add up.
            install.coInstallers.insert(install.coInstallers.end(), entry.data.begin(), entry.data.end());
          }
        }
        return install;
      }
    }
  }
  return fail("no models line names the device");
}

std::vector<std::string> Check(const File& file, const std::string& packageDir,
                               const std::vector<std::string>& platforms) {
  std::vector<std::string> findings;
  auto find = [&](int line, const std::string& what) {
    findings.push_back((line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + what);
  };
  for (const auto& [line, key] : file.UndefinedStrings()) find(line, "%" + key + "% is not in [Strings]");
  for (const char* key : {"Signature", "Class", "ClassGuid", "Provider", "DriverVer"}) {
    // Only an absent key is reported: "Class =" has one empty field and passes.
    if (file.Values("Version", key).empty()) find(0, std::string("[Version] has no ") + key);
  }

  std::set<std::string> listedFiles;
  for (const std::string& name : file.SectionNames()) {
    // A prefix test, so that decorated sections such as SourceDisksFiles.x86 add their files to
    // the same list.
    if (Upper(name).rfind("SOURCEDISKSFILES", 0) != 0) continue;
    for (const Line& line : *file.Section(name)) {
      if (line.hasKey) listedFiles.insert(Upper(line.key));
    }
  }
  std::set<std::string> destinations;
  // A DefaultDestDir line serves each file section that has no line of its own, so it switches off
  // the destination finding below.
  bool defaultDestination = false;
  if (const std::vector<Line>* dirs = file.Section("DestinationDirs")) {
    for (const Line& line : *dirs) {
      if (!line.hasKey) continue;
      if (SameName(line.key, "DefaultDestDir")) defaultDestination = true;
      destinations.insert(Upper(line.key));
    }
  }
  std::set<std::string> checkedCopies, checkedFiles;
  // Returns whether the section exists, so callers can stop before dereferencing the pointer from
  // Section.
  auto checkSectionExists = [&](int line, const std::string& name, const std::string& role) {
    if (!file.HasSection(name)) find(line, role + " section [" + name + "] does not exist");
    return file.HasSection(name);
  };
  auto checkFile = [&](int line, const std::string& name) {
    // Each file is checked once, ignoring case, so its findings carry the line that first copied
    // it.
    if (!checkedFiles.insert(Upper(name)).second) return;
    if (listedFiles.count(Upper(name)) == 0) find(line, name + " is copied but not in [SourceDisksFiles]");
    // An empty packageDir skips the look at the disk and leaves only the checks within the file.
    if (!packageDir.empty() && !FileExists(packageDir + "/" + name)) {
      find(line, name + " is copied but not in the package");
    }
  };
  auto checkCopyFiles = [&](const Line& line) {
    for (const std::string& field : line.fields) {
      if (field.empty()) continue;
      if (field[0] == '@') {
        checkFile(line.number, field.substr(1));
        continue;
      }
      if (!checkSectionExists(line.number, field, "CopyFiles")) continue;
      // The existence test above runs for each reference, but the contents of a file section are
      // examined only the first time.
      if (!checkedCopies.insert(Upper(field)).second) continue;
      if (!defaultDestination && destinations.count(Upper(field)) == 0) {
        find(line.number, "[" + field + "] has no destination in [DestinationDirs]");
      }
      for (const Line& entry : *file.Section(field)) {
        if (!entry.hasKey && !entry.fields.empty()) checkFile(entry.number, entry.fields[0]);
      }
    }
  };
  // The sections an install section's lines name, and its .Services and
  // .CoInstallers companions.
  auto checkInstallSection = [&](const std::string& section) {
    for (const std::string& part : {section, section + ".CoInstallers", section + ".Services"}) {
      const std::vector<Line>* lines = file.Section(part);
      // Missing companions are passed over here; the caller reports an absent .Services section
      // itself.
      if (lines == nullptr) continue;
      for (const Line& line : *lines) {
        if (!line.hasKey) continue;
        if (SameName(line.key, "CopyFiles")) {
          checkCopyFiles(line);
        } else if (SameName(line.key, "AddReg") || SameName(line.key, "DelReg")) {
          for (const std::string& name : line.fields) checkSectionExists(line.number, name, line.key);
        } else if (SameName(line.key, "AddService")) {
          // The fields are the service name, the flags and the service-install section, so fewer
          // than three leave nothing to look up.
          if (line.fields.size() < 3) {
            find(line.number, "AddService names no service-install section");
            continue;
          }
          if (!checkSectionExists(line.number, line.fields[2], "service-install")) continue;
          std::vector<std::string> binary = file.Values(line.fields[2], "ServiceBinary");
          if (binary.empty()) {
            find(line.number, "[" + line.fields[2] + "] has no ServiceBinary");
          } else {
            std::string path = binary[0];
            // %12%\drv.sys gives drv.sys. Without a backslash find_last_of returns npos, and
            // adding 1 wraps to 0, which keeps the whole string.
            std::string name = path.substr(path.find_last_of('\\') + 1);
            // The service binary must be listed and present just as a copied file must.
            checkFile(line.number, name);
          }
          for (const char* key : {"ServiceType", "StartType", "ErrorControl"}) {
            if (file.Values(line.fields[2], key).empty()) {
              find(line.number, "[" + line.fields[2] + "] has no " + key);
            }
          }
        }
      }
    }
  };

  const std::vector<Line>* makers = file.Section("Manufacturer");
  if (makers == nullptr) {
    find(0, "no [Manufacturer] section");
    // Every later check is reached through a manufacturer line, so there is nothing more to
    // examine.
    return findings;
  }
  for (const Line& maker : *makers) {
    if (maker.fields.empty() || maker.fields[0].empty()) {
      find(maker.number, "a [Manufacturer] line names no models section");
      continue;
    }
    // The undecorated models section (what Windows 2000 reads) and each decorated one.
    std::vector<std::pair<std::string, std::string>> modelSections = {{maker.fields[0], ""}};
    for (size_t i = 1; i < maker.fields.size(); ++i) {
      std::string target = maker.fields[i];
      // Cuts the version off the decoration: NTx86.5.1 gives NTx86, the form Decorated expects.
      // Without a dot the whole target is kept.
      modelSections.push_back({maker.fields[0] + "." + target, target.substr(0, target.find('.', 2))});
    }
    for (const auto& [models, target] : modelSections) {
      if (!checkSectionExists(maker.number, models, "models")) continue;
      for (const Line& model : *file.Section(models)) {
        if (model.fields.size() < 2) {
          find(model.number, "a models line needs an install section and a hardware ID");
          continue;
        }
        // An undecorated models section serves every platform asked for;
        // a decorated one its own.
        std::vector<std::string> wanted = target.empty() ? platforms : std::vector<std::string>{target};
        // Each platform may choose a different install section for the same model, so each choice
        // is checked separately.
        for (const std::string& platform : wanted) {
          std::optional<std::string> section = Decorated(file, model.fields[0], platform);
          if (!section) {
            find(model.number, "no install section " + model.fields[0] + " for " + platform);
            continue;
          }
          checkInstallSection(*section);
          if (!file.HasSection(*section + ".Services")) {
            find(model.number, "[" + *section + ".Services] does not exist: the device gets no driver");
          }
        }
      }
    }
  }
  // A section shared by several platforms is reported once.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& finding : findings) {
    // Compares the whole text, line number included, and keeps the first occurrence, so findings
    // stay in the order they were made.
    if (seen.insert(finding).second) unique.push_back(finding);
  }
  return unique;
}

}  // namespace emu::inf
