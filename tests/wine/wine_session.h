// The Wine prefix the Wine tests share, and how they run Windows programs in it.
// The prefix is made once per test run by scripts/run-wine.sh (the CTest
// fixture "wine_prefix"), which also builds the Windows images the tests load;
// its place, the images and the two loaders come in the environment. Every
// Wine command runs under a time limit, so a Wine that hangs fails the test
// instead of the run.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace wine_test {

enum class Side { Bits32, Bits64 };

struct CommandResult {
  int status = -1;     // the command's exit status; 124 when the time limit ended it
  std::string output;  // standard output and standard error together
};

// The prefix as a host path.
std::string PrefixDir();
// Where the tests leave pictures for a person to look at.
std::string ArtifactDir();
// True when the fixture made the prefix (Wine is installed and the images built).
bool Available();
// The reason shown when a test is skipped.
std::string UnavailableReason();

// The Windows build tree of a target ("i686", "x86_64").
std::string ImageDir(const std::string& target);
Side SideOf(const std::string& target);
// The prefix's drive C as a host path.
std::string DriveC();
// The folder a side's system files go to, as a host path (system32 for 64-bit,
// syswow64 for 32-bit programs of the 64-bit prefix).
std::string SystemDir(Side side);

// Runs a Windows program of one side with its arguments (each quoted for the
// shell here); limit in seconds.
CommandResult RunWindows(Side side, const std::vector<std::string>& arguments, int limitSeconds = 60);
// Runs a host shell command with the prefix's environment.
CommandResult RunHost(const std::string& command, int limitSeconds = 60);

// Ends every process of the prefix and boots it again (scripts/run-wine.sh
// restart), for a test that leaves a driver host behind that cannot be stopped.
CommandResult RestartPrefix();

// The values of a registry key as `reg query` lists them: name -> "TYPE data",
// data as `reg` prints it (REG_DWORD 0x1, REG_BINARY as hexadecimal digits).
std::map<std::string, std::string> QueryKey(const std::string& key);

}  // namespace wine_test
