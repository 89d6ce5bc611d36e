// Where the tool keeps the machine between runs, and how it writes it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emu/kernel/reg_file.h"
#include "tool.h"

namespace orv {

// Gets an option's value from either spelling, where first is the word already taken. With option
// --state, the word --state=x returns x at once, and --state= returns an empty value; a bare
// --state looks at the next word instead, which must be neither missing nor empty.
std::optional<std::string> Args::Value(std::string_view option, std::string_view first) {
  std::string text(first);
  if (text.size() > option.size() && text.compare(0, option.size(), option) == 0 &&
      text[option.size()] == '=') {
    return text.substr(option.size() + 1);
  }
  if (Done() || Peek().empty()) {
    std::fprintf(stderr, "orv %s: %.*s needs a value (see: orv %s --help)\n", command_.c_str(),
                 static_cast<int>(option.size()), option.data(), command_.c_str());
    return std::nullopt;
  }
  // "--wire-log --time-limit 5" forgot the file name; it does not name a file
  // "--time-limit". A value that really starts with "--" is written
  // "--wire-log=--name".
  if (Peek().rfind("--", 0) == 0) {
    std::fprintf(stderr,
                 "orv %s: %.*s needs a value, not the option '%s' (a value that starts with -- is written "
                 "%.*s=%s) (see: orv %s --help)\n",
                 command_.c_str(), static_cast<int>(option.size()), option.data(), Peek().c_str(),
                 static_cast<int>(option.size()), option.data(), Peek().c_str(), command_.c_str());
    return std::nullopt;
  }
  // The next word is consumed only here; both refusals above leave it in place.
  return Take();
}

namespace {
// An unset variable and an empty one look the same to callers.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
}  // namespace

// With XDG_STATE_HOME unset and HOME=/home/u this gives /home/u/.local/state/orv/machine.reg. It
// only builds the name; SaveState creates the directories.
std::string DefaultStatePath() {
  std::string base = Environment("XDG_STATE_HOME");
  // Relative base directories are to be ignored, as the XDG base directory rules say.
  if (base.empty() || base[0] != '/') {
    std::string home = Environment("HOME");
    if (home.empty()) home = "/tmp";
    base = home + "/.local/state";
  }
  return base + "/orv/machine.reg";
}

std::string RuntimeDirectory() {
  std::string base = Environment("XDG_RUNTIME_DIR");
  // The user ID in the name keeps users who share /tmp apart.
  if (base.empty() || base[0] != '/') return "/tmp/orv-" + std::to_string(getuid());
  return base + "/orv";
}

bool FileExists(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts; a directory or a failed stat
  // does not.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Creates each missing level from the top down: /a/b is cut into an empty part, which is skipped,
// then /a, then /a/b. Mode 0700 goes only to directories made here; existing ones keep their
// permissions.
bool MakePrivateDirectories(const std::string& path) {
  if (path.empty()) return true;
  std::string partial;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    from = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "orv: cannot create the directory %s: %s\n", partial.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  struct stat info {};
  // EEXIST was accepted above even where the name belongs to a file, so the final path is checked
  // to be a directory.
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "orv: %s is not a directory\n", path.c_str());
    return false;
  }
  return true;
}

bool SaveState(const StateLocation& state) {
  size_t slash = state.path.rfind('/');
  if (slash != std::string::npos && !MakePrivateDirectories(state.path.substr(0, slash))) return false;
  // The new state is written beside the old one and then renamed over it, so a failed write leaves
  // the previous state intact. Both names must stay in one directory, since rename cannot cross
  // file systems.
  std::string temporary = state.path + ".new";
  if (auto error = emu::SaveRegistryFile(temporary)) {
    std::fprintf(stderr, "orv: cannot write the machine state to %s: %s\n", temporary.c_str(),
                 error->ToString().c_str());
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), state.path.c_str()) != 0) {
    std::fprintf(stderr, "orv: cannot replace %s: %s\n", state.path.c_str(), std::strerror(errno));
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Prints and returns the exit code, so that a command can report and end in one return statement.
int UsageError(const Args& args, const std::string& message) {
  std::fprintf(stderr, "orv %s: %s\n(see: orv %s --help)\n", args.Command().c_str(), message.c_str(),
               args.Command().c_str());
  return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "orv %s: %s\n", command.c_str(), message.c_str());
  return kExitFailed;
}

}  // namespace orv
