// Runs the orv program as a person would, in a directory of its own (its
// state, its runtime directory, its home), bounded in time.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orv_tool_test {

struct Outcome {
  int status = -1;  // exit status; -1 when it was killed or did not end in time
  std::string out;
  std::string err;
};

// A private directory removed at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR inside the scratch directory.
  std::map<std::string, std::string> Environment() const;

 private:
  std::filesystem::path path_;
};

// Values picked out of a JSON text by Python's own reader, one line each:
// each expression is Python over the document `d` (e.g. "d['ports'][0]['port']"),
// printed with print(). "not JSON: ..." when the text is not one JSON value.
std::string JsonValues(const Scratch& scratch, const std::string& json, const std::vector<std::string>& expressions);

// Runs `orv args...`; kills it after `limit`.
Outcome RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                std::chrono::seconds limit = std::chrono::seconds(60));

// A running orv whose output is read line by line.
class RunningTool {
 public:
  RunningTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment);
  ~RunningTool();  // kills it if it still runs
  // Reads output until a line containing `text` arrives; that line, or empty
  // after `limit`.
  std::string WaitForLine(const std::string& text, std::chrono::seconds limit);
  void Signal(int signal);
  // Waits for the end (killing it after `limit`) and returns the exit status
  // with everything it printed.
  Outcome Wait(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string all_;
};

}  // namespace orv_tool_test
