/*
 * Starts the orv program as a child process, collects its output through pipes and turns its end
 * into an exit status. The one-shot call and the long-running class share three helpers: one forks
 * and executes, one polls a pipe, one collects the child or kills it at a deadline. Lines of a
 * long-running tool must be awaited in the order it prints them, because a search discards the
 * lines it passes.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>

namespace orv_tool_test {
namespace {

// The child inherits the caller's environment minus the two XDG variables, so a run with an empty
// map does not pick up the caller's own directories; entries of the map are applied last and win.
pid_t Launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment, int out,
             int err) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  std::string tool = ORV_TOOL_PATH;
  argv.push_back(tool.data());
  // execv takes mutable pointers, so argv points into these copies, which must stay alive and
  // unchanged until the call.
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(tool.c_str(), argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited from
  // the test process.
  _exit(127);
}

// Reads what is there within `milliseconds`; false at the end of the stream.
bool ReadSome(int fd, std::string* into, int milliseconds) {
  pollfd wait{fd, POLLIN, 0};
  // A timeout counts as true as well: the stream is still open and `into` is unchanged.
  if (poll(&wait, 1, milliseconds) <= 0) return true;
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) return false;
  into->append(buffer, static_cast<size_t>(got));
  return true;
}

// Looks for the child before the clock, so one that has already ended gives its real status even
// past the deadline. Death by a signal gives -1.
int Reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Scratch::Scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-tool-test-XXXXXX").string();
  // mkdtemp writes the final name into `pattern` itself, hence the writable buffer.
  path_ = mkdtemp(pattern.data());
}

Scratch::~Scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> Scratch::Environment() const {
  return {{"HOME", (path_ / "home").string()},
          {"XDG_STATE_HOME", (path_ / "state").string()},
          {"XDG_RUNTIME_DIR", (path_ / "run").string()}};
}

Outcome RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                std::chrono::seconds limit) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = Launch(args, environment, outPipe[1], errPipe[1]);
  // While the parent holds a write end open, the read end never reports the end of the stream.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true;
  // The pipes are read in turn, because a child blocked on a full stderr pipe would never finish
  // its stdout.
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    if (outOpen) outOpen = ReadSome(outPipe[0], &outcome.out, 10);
    if (errOpen) errOpen = ReadSome(errPipe[0], &outcome.err, 10);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  outcome.status = Reap(pid, deadline);
  return outcome;
}

RunningTool::RunningTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment) {
  int outPipe[2];
  if (pipe(outPipe) != 0) return;
  // Both streams share one pipe, so Wait returns everything in `out` and leaves `err` empty.
  pid_ = Launch(args, environment, outPipe[1], outPipe[1]);
  close(outPipe[1]);
  out_ = outPipe[0];
}

RunningTool::~RunningTool() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string RunningTool::WaitForLine(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t newline;
    while ((newline = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (line.find(text) != std::string::npos) return line;
    }
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::string more;
    if (!ReadSome(out_, &more, 50)) return {};
    buffer_ += more;
    all_ += more;
  }
}

void RunningTool::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

Outcome RunningTool::Wait(std::chrono::seconds limit) {
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string more;
  while (std::chrono::steady_clock::now() < deadline && ReadSome(out_, &more, 50)) {
  }
  all_ += more;
  outcome.out = all_;
  outcome.status = Reap(pid_, deadline);
  // The pid has been reaped and may be reused, so Signal and the destructor must no longer act on
  // it.
  pid_ = -1;
  return outcome;
}

std::string JsonValues(const Scratch& scratch, const std::string& json, const std::vector<std::string>& expressions) {
  std::string document = scratch / "document.json";
  std::string script = scratch / "pick.py";
  {
    std::ofstream out(document, std::ios::binary);
    out << json;
  }
  {
    std::ofstream out(script);
    out << "import json, sys\n"
           "try:\n"
           "    d = json.load(open(sys.argv[1]))\n"
           "except ValueError as error:\n"
           "    print('not JSON:', error)\n"
           "    sys.exit(0)\n";
    for (const std::string& expression : expressions) out << "print(" << expression << ")\n";
  }
  // Python's own errors join the output, so a bad expression shows up in the comparison.
  std::string command = "python3 '" + script + "' '" + document + "' 2>&1";
  std::string printed;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(python3 did not run)";
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) printed.append(buffer, got);
  pclose(pipe);
  return printed;
}

}  // namespace orv_tool_test
