// Running Windows programs in the shared Wine prefix, each under a time limit.
#include "wine_session.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace wine_test {
namespace {

// A setting from the environment, or the build's own.
std::string Setting(const char* name, const char* builtIn) {
  const char* value = std::getenv(name);
  // A variable that is set but empty still wins over the built-in value; only an unset one falls
  // back.
  return value != nullptr ? std::string(value) : std::string(builtIn);
}

std::string Env(const std::string& name) {
  if (name == "ORV_WINE_PREFIX") return Setting("ORV_WINE_PREFIX", ORV_WINE_PREFIX_DEFAULT);
  if (name == "ORV_WINE64") return Setting("ORV_WINE64", ORV_WINE64_DEFAULT);
  if (name == "ORV_WINE32") return Setting("ORV_WINE32", ORV_WINE32_DEFAULT);
  if (name == "ORV_WINE_ARTIFACTS") return Setting("ORV_WINE_ARTIFACTS", ORV_WINE_ARTIFACTS_DEFAULT);
  // Any name not matched above ends up here, so a new setting needs its own line before this one.
  return Setting("ORV_WINDOWS_BUILD_DIR", ORV_WINDOWS_BUILD_DIR_DEFAULT);
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string PrefixDir() { return Env("ORV_WINE_PREFIX"); }

std::string ArtifactDir() { return Env("ORV_WINE_ARTIFACTS"); }

// The display the fixture's virtual screen serves (empty when it has none).
std::string Display() {
  std::ifstream in(PrefixDir() + "/display");
  std::string number;
  in >> number;
  // A file holding 5 gives ":5"; a missing or empty file leaves number empty, and DISPLAY is then
  // set to nothing.
  return number.empty() ? "" : ":" + number;
}

// A readable log stands for a finished prefix; no Wine process is started to find out.
bool Available() { return access((PrefixDir() + "/wine.log").c_str(), R_OK) == 0; }

std::string UnavailableReason() {
  return "no Wine prefix at " + PrefixDir() + " (the fixture wine_prefix_setup makes it: "
         "run the Wine tests through ctest or scripts/run-wine.sh)";
}

std::string ImageDir(const std::string& target) { return Env("ORV_WINDOWS_BUILD_DIR") + "/" + target; }

Side SideOf(const std::string& target) { return target == "i686" ? Side::Bits32 : Side::Bits64; }

std::string DriveC() { return Env("ORV_WINE_PREFIX") + "/drive_c"; }

std::string SystemDir(Side side) {
  return DriveC() + (side == Side::Bits32 ? "/windows/syswow64" : "/windows/system32");
}

// The command is pasted into the shell line as it stands, so callers quote its parts, and its
// first word must be a program that timeout can start. A command that outlives the limit is asked
// to end, and killed 5 seconds later if it has not.
CommandResult RunHost(const std::string& command, int limitSeconds) {
  // The prefix's environment; Wine's own messages stay out of the output.
  // msports is the test's own library beside the programs that load it (Wine's
  // has no port database).
  std::string full = "WINEPREFIX=" + Quote(Env("ORV_WINE_PREFIX")) + " DISPLAY=" + Quote(Display()) +
                     " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=;mshtml=;msports=n' timeout -k 5 " +
                     std::to_string(limitSeconds) + " " + command + " </dev/null 2>&1";
  CommandResult result;
  FILE* pipe = popen(full.c_str(), "r");
  // The result still holds its defaults here: status -1 and no output.
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  int status = pclose(pipe);
  // The output was read to its end before pclose, so the command cannot block on a full pipe while
  // it is waited for. A shell ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CommandResult RunWindows(Side side, const std::vector<std::string>& arguments, int limitSeconds) {
  std::string command = Quote(Env(side == Side::Bits32 ? "ORV_WINE32" : "ORV_WINE64"));
  for (const std::string& argument : arguments) command += " " + Quote(argument);
  return RunHost(command, limitSeconds);
}

CommandResult RestartPrefix() {
  return RunHost("bash " + Quote(ORV_WINE_SCRIPT) + " restart " + Quote(PrefixDir()), 240);
}

// The exit status is not consulted: output without value lines gives an empty map.
std::map<std::string, std::string> QueryKey(const std::string& key) {
  std::map<std::string, std::string> values;
  CommandResult result = RunWindows(Side::Bits64, {"reg", "query", key});
  std::istringstream lines(result.output);
  std::string line;
  // Value lines: four spaces, the name, four spaces, the type, four spaces, the data.
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("    ", 0) != 0) continue;
    std::string rest = line.substr(4);
    // Searching for the blanks together with REG_ keeps names that contain blanks whole. For "Port
    // Name    REG_DWORD    0x1", typeAt is 9, the type is REG_DWORD and the entry becomes
    // "REG_DWORD 0x1".
    size_t typeAt = rest.find("    REG_");
    if (typeAt == std::string::npos) continue;
    std::string name = rest.substr(0, typeAt);
    std::string typeAndData = rest.substr(typeAt + 4);
    size_t dataAt = typeAndData.find("    ");
    std::string type = typeAndData.substr(0, dataAt);
    // A value printed without data keeps its type, followed by one blank.
    std::string data = dataAt == std::string::npos ? "" : typeAndData.substr(dataAt + 4);
    values[name] = type + " " + data;
  }
  return values;
}

}  // namespace wine_test
