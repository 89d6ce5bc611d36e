// Shared pieces of the orv tool: the command table, argument reading, where the
// machine's state lives, and the messages every command prints the same way.
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Exit statuses: 0 done, 1 the machine or the driver misbehaved, 2 the command
// line was wrong (the message says what to type instead).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The arguments of one command, read one at a time.
class Args {
 public:
  Args(std::string command, std::vector<std::string> items)
      : command_(std::move(command)), items_(std::move(items)) {}
  const std::string& Command() const { return command_; }
  bool Done() const { return next_ >= items_.size(); }
  const std::string& Peek() const { return items_[next_]; }
  std::string Take() { return items_[next_++]; }
  // The value after an option such as "--state FILE" or "--state=FILE"; an
  // empty optional (after printing what is missing) when there is none.
  std::optional<std::string> Value(std::string_view option, std::string_view first);

 private:
  std::string command_;
  std::vector<std::string> items_;
  size_t next_ = 0;
};

// Where the machine's registry is kept between runs.
struct StateLocation {
  std::string path;
  bool chosen = false;  // given with --state, not the default
};

// $XDG_STATE_HOME/orv/machine.reg, else ~/.local/state/orv/machine.reg.
std::string DefaultStatePath();
// $XDG_RUNTIME_DIR/orv, else /tmp/orv-<uid>: where serve tells which
// pseudo-terminal each COM port is.
std::string RuntimeDirectory();
// Creates the directory and its missing parents, owner-only. False (with the
// reason on stderr) when it cannot.
bool MakePrivateDirectories(const std::string& path);
bool FileExists(const std::string& path);
// Saves the running machine's registry into the state file: written next to
// it first and renamed over it, so an interrupted save never leaves half a file.
bool SaveState(const StateLocation& state);

// Messages. Errors go to stderr as "orv <command>: ..." with what to do next.
int UsageError(const Args& args, const std::string& message);
int Failure(const std::string& command, const std::string& message);

// Each command: the one-line summary for `orv --help`, its own help text, and
// the function that runs it (the global --state already taken out).
struct Command {
  const char* name;
  const char* summary;
  const char* help;
  int (*run)(Args& args, const StateLocation& state);
};
const std::vector<Command>& Commands();

int RunDemo(Args& args, const StateLocation& state);
int RunRegistry(Args& args, const StateLocation& state);
int RunPorts(Args& args, const StateLocation& state);
int RunProps(Args& args, const StateLocation& state);
int RunServe(Args& args, const StateLocation& state);
int RunSensor(Args& args, const StateLocation& state);
int RunPlug(Args& args, const StateLocation& state);
int RunUnplug(Args& args, const StateLocation& state);

extern const char kDemoHelp[];
extern const char kRegistryHelp[];
extern const char kPortsHelp[];
extern const char kPropsHelp[];
extern const char kServeHelp[];
extern const char kSensorFullHelp[];
extern const char kPlugHelp[];
extern const char kUnplugHelp[];

}  // namespace orv
