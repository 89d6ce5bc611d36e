// Setup information (.inf) files as setup reads them: sections of lines, each
// line an optional key and its comma-separated fields, with comments, quoted
// fields, line continuations and %string% keys from [Strings]. On top of it,
// what installing one device from the file means (the models line for its
// hardware ID, the install section of the platform, the function driver's
// service, the co-installers and the page provider registered in the driver
// key, the files copied) and the consistency checks a package's file must
// pass. Plain C++: the Windows build's package check uses it too.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu::inf {

struct Line {
  int number = 0;           // line number in the file (of the line's first part)
  bool hasKey = false;      // "key = fields"
  std::string key;          // strings expanded
  std::vector<std::string> fields;  // strings expanded, quotes removed, trimmed
  std::vector<std::string> rawFields;  // as written (for the checks of %keys%)
};

class File {
 public:
  // Parses the file's text (ANSI; a leading UTF-8 byte-order mark is skipped).
  static File Parse(std::string_view text);
  // Reads and parses a file; nullopt (with the reason) when it cannot be read.
  static std::optional<File> Load(const std::string& path, std::string* error);

  bool HasSection(std::string_view name) const;
  // The lines of a section (names compare without regard to case); null when
  // there is no such section. A section written twice has the lines of both.
  const std::vector<Line>* Section(std::string_view name) const;
  std::vector<std::string> SectionNames() const;
  // The fields of the first line of a section with that key; empty when none.
  std::vector<std::string> Values(std::string_view section, std::string_view key) const;
  // %key% references that [Strings] does not define, with their line numbers.
  const std::vector<std::pair<int, std::string>>& UndefinedStrings() const { return undefined_; }

 private:
  struct SectionData {
    std::string name;  // as first written
    std::vector<Line> lines;
  };
  std::map<std::string, SectionData> sections_;  // key: upper-cased name
  std::vector<std::pair<int, std::string>> undefined_;
};

// One registry entry of an AddReg section: root, subkey, value name, flags, data.
struct RegEntry {
  std::string root, subkey, name;
  unsigned long flags = 0;
  std::vector<std::string> data;
};

// What installing one device from the file does.
struct DeviceInstall {
  std::string description;     // the models line's text
  std::string installSection;  // the decorated install section used
  std::string service;         // AddService with the function-driver flag (0x2)
  // "library,entry" strings of CoInstallers32 (HKR of the .CoInstallers AddReg).
  std::vector<std::string> coInstallers;
  // Values the install section's AddReg puts in the driver key (HKR), e.g.
  // EnumPropPages32; name -> data fields.
  std::vector<RegEntry> driverKeyValues;
  std::vector<std::string> files;  // every file of the CopyFiles sections
};

// The platform decorations setup tries for a target, most specific first:
// "NTx86" or "NTamd64", then "NT", then none.
std::vector<std::string> Decorations(std::string_view platform);

// The device install for the first of `hardwareIds` that a models line of the
// file names, for the platform ("NTx86", "NTamd64"). nullopt with the reason
// when no line matches or the sections it leads to are missing.
std::optional<DeviceInstall> FindDeviceInstall(const File& file, const std::vector<std::string>& hardwareIds,
                                               std::string_view platform, std::string* error);

// Splits "library,entry" (the form of CoInstallers32 and EnumPropPages32).
bool SplitProvider(std::string_view text, std::string* library, std::string* entry);

// The consistency checks of a package's file: every section a line refers to
// exists (models, decorated install sections with their .Services and
// .CoInstallers, CopyFiles, AddReg, AddService sections), every %string% is
// defined, every file copied is listed in [SourceDisksFiles] and present in
// `packageDir` (when it is not empty), every CopyFiles section has a
// destination in [DestinationDirs], and each of `platforms` finds an install
// section. Returns the findings, one text each with its line; empty: none.
std::vector<std::string> Check(const File& file, const std::string& packageDir,
                               const std::vector<std::string>& platforms);

}  // namespace emu::inf
