/*
 * Keeps a list, shared between processes, of which terminal belongs to which COM port, as a text
 * file plus one symbolic link per port in the runtime directory. Each entry carries the pid of its
 * server; readers skip entries whose process is gone, and the next write drops them from the file.
 * Publishing and withdrawing rewrite the whole list, keeping other live processes' entries.
 */
#include "served_ports.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tool.h"

namespace orv {
namespace {

std::string ListPath() { return RuntimeDirectory() + "/ports"; }

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs to
// another user. Zero and negative numbers are ruled out first because kill takes them for process
// groups.
bool Alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::vector<ServedPort> ReadAll() {
  std::vector<ServedPort> ports;
  std::ifstream in(ListPath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ServedPort port;
    // Four fields are required and a line with fewer is skipped; the network address after them is
    // optional.
    if (fields >> port.portName >> port.terminal >> port.serial >> port.pid) {
      fields >> port.network;
      ports.push_back(port);
    }
  }
  return ports;
}

bool WriteAll(const std::vector<ServedPort>& ports) {
  std::string path = ListPath();
  // The list is written beside the real one and renamed over it, so a reader finds either the old
  // list or the new one.
  std::string temporary = path + "." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return false;
    for (const ServedPort& port : ports) {
      out << port.portName << ' ' << port.terminal << ' ' << port.serial << ' ' << port.pid;
      if (!port.network.empty()) out << ' ' << port.network;
      out << '\n';
    }
    if (!out) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

std::vector<ServedPort> ReadServedPorts() {
  std::vector<ServedPort> live;
  for (const ServedPort& port : ReadAll()) {
    if (Alive(port.pid)) live.push_back(port);
  }
  return live;
}

// The list and links tell programs which terminal to open, so they live only
// in a directory that is ours alone (the /tmp fallback could be anyone's).
bool PrivateToUs(const std::string& directory, bool complain) {
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link to a directory is refused. Mode 0700
  // passes; 0755 does not, since 0755 & 077 is 055.
  if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0) {
    if (complain) std::fprintf(stderr, "orv serve: %s is not a directory of this user's alone; not listing the ports there\n",
                 directory.c_str());
    return false;
  }
  return true;
}

// The ports given replace this process's earlier entries, so pass all that it serves, not just a
// new one.
bool PublishServedPorts(const std::vector<ServedPort>& ports) {
  if (!MakePrivateDirectories(RuntimeDirectory()) || !PrivateToUs(RuntimeDirectory(), true)) return false;
  std::vector<ServedPort> all;
  for (const ServedPort& port : ReadServedPorts()) {
    if (port.pid != getpid()) all.push_back(port);
  }
  for (const ServedPort& port : ports) {
    all.push_back(port);
    std::string link = RuntimeDirectory() + "/" + port.portName;
    // symlink fails when the name exists, so an older link has to go first.
    unlink(link.c_str());
    if (symlink(port.terminal.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "orv serve: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
    }
  }
  return WriteAll(all);
}

void WithdrawServedPorts(const std::vector<ServedPort>& ports) {
  if (!PrivateToUs(RuntimeDirectory(), false)) return;
  std::vector<ServedPort> rest;
  for (const ServedPort& port : ReadServedPorts()) {
    if (port.pid != getpid()) rest.push_back(port);
  }
  for (const ServedPort& port : ports) UnlinkServedPort(port);
  WriteAll(rest);
}

void UnlinkServedPort(const ServedPort& port) {
  if (!PrivateToUs(RuntimeDirectory(), false)) return;
  std::string link = RuntimeDirectory() + "/" + port.portName;
  // Only our own link: another serve may have taken the name since.
  char target[256] = {};
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  // readlink adds no NUL, so the returned length bounds the text.
  if (length > 0 && port.terminal == std::string(target, static_cast<size_t>(length))) unlink(link.c_str());
}

}  // namespace orv
