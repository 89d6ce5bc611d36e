// The sensor's setup information file: what setup reads from it for each
// platform, and the package checks, which must pass on the file we ship and
// name each kind of fault in a broken one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/win32/device_install.h"
#include "emu/win32/inf_file.h"

namespace {

namespace fs = std::filesystem;
using emu::inf::File;

// Runs the setup-file parser, the lookup that finds what a platform installs, and the package
// checks, first on the shipped file and then on small texts built here. PackageDir gives the
// checks a real folder to look in, so that a missing image can be staged. Replace turns the
// passing text kGood into one faulty text per case, and those cases mean something only because
// kGood is first shown to have no findings. The last test needs no folder and looks at the parser
// alone.
const std::vector<std::string> kSensorIds = {"USB\\VID_7E1A&PID_0C01&REV_0100", "USB\\VID_7E1A&PID_0C01"};

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. When the
// load fails, the error is recorded and the caller still gets a File, parsed from empty text, so
// the empty optional is never dereferenced.
File ShippedFile() {
  std::string error;
  std::optional<File> file = File::Load(emu::DefaultInfPath(), &error);
  EXPECT_TRUE(file.has_value()) << error;
  return file ? *file : File::Parse("");
}

// A package folder holding files of these names.
class PackageDir {
 public:
  // The process id keeps test processes that run at the same time apart, but all objects of one
  // process share one folder. The constructor empties it first, so the newest object owns the
  // content.
  explicit PackageDir(const std::vector<std::string>& files) {
    path_ = fs::temp_directory_path() / ("orv-inf-test-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    // Each stream is a temporary, closed at the end of its statement, so the files are complete on
    // disk when the constructor returns.
    for (const std::string& name : files) std::ofstream(path_ / name) << "image";
  }
  // With two objects alive, the first destructor removes the folder for both; the second finds
  // nothing to remove, which remove_all does not treat as an error.
  ~PackageDir() { fs::remove_all(path_); }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(SetupInformation, EachPlatformInstallsTheDriverItsCoInstallerAndItsPage) {
  File file = ShippedFile();
  for (const char* platform : {"NTx86", "NTamd64"}) {
    SCOPED_TRACE(platform);
    std::string error;
    auto install = emu::inf::FindDeviceInstall(file, kSensorIds, platform, &error);
    // Stops here on a failed lookup, since the lines below dereference the result.
    ASSERT_TRUE(install.has_value()) << error;
    EXPECT_EQ(install->installSection, std::string("UsbTivOrv.Install.") + platform);
    EXPECT_EQ(install->description, "Tivane Orv biometric sensor");
    EXPECT_EQ(install->service, "UsbTivOrv");
    EXPECT_EQ(install->coInstallers, std::vector<std::string>{"OrvCoInstaller.dll,OrvCoInstaller"});
    ASSERT_EQ(install->driverKeyValues.size(), 1u);
    EXPECT_EQ(install->driverKeyValues[0].name, "EnumPropPages32");
    EXPECT_EQ(install->driverKeyValues[0].data,
              std::vector<std::string>{"OrvPropertyPage.dll,ORVPropPageProvider"});
    // Searches for each image instead of comparing the whole list, so neither the order nor
    // further files matter.
    for (const char* image : {"UsbTivOrv.sys", "OrvCoInstaller.dll", "OrvPropertyPage.dll"}) {
      EXPECT_NE(std::find(install->files.begin(), install->files.end(), image), install->files.end()) << image;
    }
  }
  std::string error;
  // Only the last digit of the product id differs from the sensor's, so a lookup that went by the
  // vendor alone would fail here.
  EXPECT_FALSE(emu::inf::FindDeviceInstall(file, {"USB\\VID_7E1A&PID_0C02"}, "NTx86", &error).has_value());
}

TEST(SetupInformation, ShippedFilePassesTheChecksOnlyWithEveryImageInThePackage) {
  File file = ShippedFile();
  PackageDir complete({"UsbTivOrv.sys", "OrvCoInstaller.dll", "OrvPropertyPage.dll"});
  std::vector<std::string> findings = emu::inf::Check(file, complete.Path(), {"NTx86", "NTamd64"});
  // gtest evaluates the streamed message only on failure, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(findings.empty()) << findings.front();

  // Takes over the folder of `complete` and empties it, which is what makes the third image go
  // missing. `complete` must not be used for a check after this line.
  PackageDir partial({"UsbTivOrv.sys", "OrvCoInstaller.dll"});
  findings = emu::inf::Check(file, partial.Path(), {"NTx86", "NTamd64"});
  // Both platforms copy the missing file, yet it is to be reported once. The assertion also guards
  // the index below.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find("OrvPropertyPage.dll is copied but not in the package"), std::string::npos)
      << findings[0];
}

// A small file that passes, and one fault put into it per case.
const char kGood[] =
    "[Version]\nSignature=\"$Windows NT$\"\nClass=Ports\nClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}\n"
    "Provider=%Maker%\nDriverVer=01/01/2026,1.0\n"
    "[SourceDisksNames]\n1=%Disk%\n"
    "[SourceDisksFiles]\nA.sys=1\n"
    "[DestinationDirs]\nCopy=12\n"
    "[Manufacturer]\n%Maker%=M,NTamd64\n"
    "[M]\n%Dev%=Inst,USB\\VID_1&PID_2\n"
    "[M.NTamd64]\n%Dev%=Inst,USB\\VID_1&PID_2\n"
    "[Inst.NTamd64]\nCopyFiles=Copy\n"
    "[Inst.NTamd64.Services]\nAddService=A,2,Svc\n"
    "[Inst]\nCopyFiles=Copy\n"
    "[Inst.Services]\nAddService=A,2,Svc\n"
    "[Copy]\nA.sys\n"
    "[Svc]\nServiceType=1\nStartType=3\nErrorControl=1\nServiceBinary=%12%\\A.sys\n"
    "[Strings]\nMaker=\"M\"\nDisk=\"D\"\nDev=\"The device\"\n";

// Changes the first occurrence only, so a text that stands in several sections needs its section
// header in `from`: CopyFiles=Copy occurs twice in kGood, and [Inst.NTamd64] in front picks the
// right one. A `from` that is not found fails the test, since the case would otherwise check an
// unchanged text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SetupInformation, ChecksNameEachKindOfFault) {
  PackageDir package({"A.sys"});
  ASSERT_TRUE(emu::inf::Check(File::Parse(kGood), package.Path(), {"NTx86", "NTamd64"}).empty());
  struct Case {
    const char* what;
    std::string text;
    const char* finding;
  };
  // In kGood the plain sections [M] and [Inst] serve NTx86 and the decorated ones NTamd64, so
  // renaming [Inst] breaks NTx86 alone. The B.dll case adds the file to both the copy list and
  // [SourceDisksFiles], which leaves its absence from the folder as the only fault.
  const Case cases[] = {
      {"models section missing", Replace(kGood, "[M.NTamd64]", "[N.NTamd64]"), "models section [M.NTamd64]"},
      {"no install section for a platform", Replace(Replace(kGood, "[Inst]", "[Other]"), "[Inst.Services]", "[Other.Services]"),
       "no install section Inst for NTx86"},
      {"CopyFiles names a missing section", Replace(kGood, "[Inst.NTamd64]\nCopyFiles=Copy", "[Inst.NTamd64]\nCopyFiles=Copy2"),
       "CopyFiles section [Copy2] does not exist"},
      {"file not listed", Replace(kGood, "[SourceDisksFiles]\nA.sys=1", "[SourceDisksFiles]\nB.sys=1"),
       "A.sys is copied but not in [SourceDisksFiles]"},
      {"file not in the package", Replace(Replace(kGood, "[Copy]\nA.sys", "[Copy]\nA.sys\nB.dll"), "A.sys=1", "A.sys=1\nB.dll=1"),
       "B.dll is copied but not in the package"},
      {"undefined string", Replace(kGood, "%Dev%=Inst", "%Device%=Inst"), "%Device% is not in [Strings]"},
      {"service section missing", Replace(kGood, "[Svc]", "[Svc2]"), "service-install section [Svc] does not exist"},
      {"no services section", Replace(kGood, "[Inst.NTamd64.Services]\nAddService=A,2,Svc\n", ""),
       "[Inst.NTamd64.Services] does not exist"},
      {"copy without destination", Replace(kGood, "[DestinationDirs]\nCopy=12", "[DestinationDirs]\nOther=12"),
       "[Copy] has no destination"},
      {"version incomplete", Replace(kGood, "Class=Ports\n", ""), "[Version] has no Class"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> findings = emu::inf::Check(File::Parse(c.text), package.Path(), {"NTx86", "NTamd64"});
    bool found = false;
    std::string all;
    for (const std::string& finding : findings) {
      // One fault may lead to several findings, so a case passes when at least one contains the
      // expected text; all are gathered for the failure message.
      found = found || finding.find(c.finding) != std::string::npos;
      all += "  " + finding + "\n";
    }
    EXPECT_TRUE(found) << c.what << ": expected \"" << c.finding << "\" among\n" << all;
  }
}

TEST(SetupInformation, ReadsQuotesContinuationsCommentsAndStrings) {
  File file = File::Parse(
      "; a comment\r\n[Section] ; trailing comment\r\n"
      "key = \"a, quoted; value\" , %name% , \"say \"\"hi\"\"\" ; comment\r\n"
      "long = one,\\\r\n  two\r\n"
      "[section]\r\nsecond=2\r\n"
      "[Strings]\r\nname = \"expanded\"\r\n");
  // The lookup ignores case: [Section], [section] and SECTION are the same section.
  std::vector<std::string> fields = file.Values("SECTION", "key");
  // Three fields and not four: the comma inside the quotes does not separate, and the semicolon
  // there starts no comment.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], "a, quoted; value");
  EXPECT_EQ(fields[1], "expanded");
  EXPECT_EQ(fields[2], "say \"hi\"");
  // The backslash at the line's end joins the next line to the value, and the blanks that indent
  // it are dropped.
  EXPECT_EQ(file.Values("Section", "long"), (std::vector<std::string>{"one", "two"}));
  // A section written twice holds the lines of both.
  EXPECT_EQ(file.Values("Section", "second"), std::vector<std::string>{"2"});
  // %name% is used before [Strings] defines it, so the order of the sections must not matter.
  EXPECT_TRUE(file.UndefinedStrings().empty());
}

}  // namespace
