/*
 * Carries commands from other orv processes to the running serve over a Unix socket in the user's
 * runtime directory. Each connection holds one exchange: AskServe sends its words as one encoded
 * line, ControlServer::Serve decodes it, calls the handler and sends back one line that starts
 * with "ok" or "error". Listen has to succeed before Serve does anything, and Serve has to be
 * called again and again, as it handles only the connections waiting at that moment.
 */
#include "control_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "served_ports.h"
#include "tool.h"

namespace orv {
namespace {

// A request carries at most this much (a file of bytes to send, encoded).
constexpr size_t kLongestRequest = 4 << 20;

// True for bytes that stand for themselves on the wire. Blank separates words, newline ends the
// line and "%" starts an escape, so all three are excluded, as are control bytes and those from
// 0x7F up.
bool Plain(unsigned char c) { return c > ' ' && c < 0x7F && c != '%'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AddressOf(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that memset put there, so one exactly as
  // long as sun_path is refused.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Reads up to the first newline (or the end), within the limit.
bool ReadLine(int fd, std::string* line) {
  char buffer[4096];
  while (line->size() < kLongestRequest) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return !line->empty();
    line->append(buffer, size_t(got));
    size_t end = line->find('\n');
    if (end != std::string::npos) {
      line->resize(end);
      return true;
    }
  }
  return false;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns a
    // peer that has hung up into an error instead of a SIGPIPE that would end the process.
    ssize_t put = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += size_t(put);
  }
  return true;
}

// The limit applies to each read or send, not to the whole exchange; a call that runs out of time
// fails like any other error.
void SetTimeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

std::string ControlSocketPath() { return RuntimeDirectory() + "/control"; }

// The words "send", "" and "a b" become "send % a%20b". The result holds no newline whatever the
// words contain, so file bytes can travel in it, at up to three characters a byte.
std::string EncodeWords(const std::vector<std::string>& words) {
  static const char digits[] = "0123456789ABCDEF";
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != 0) line += ' ';
    // An empty word still takes its place, as a lone "%".
    if (words[i].empty()) line += '%';
    // Unsigned, because a negative char shifted by 4 would index outside digits for bytes from
    // 0x80 up.
    for (unsigned char c : words[i]) {
      if (Plain(c)) {
        line += char(c);
      } else {
        line += '%';
        line += digits[c >> 4];
        line += digits[c & 15];
      }
    }
  }
  return line;
}

// Reverses EncodeWords and gives nothing for a line that it could not have read cleanly. An empty
// line gives an empty list, not an error, so callers must test for that too.
std::optional<std::vector<std::string>> DecodeWords(const std::string& line) {
  std::vector<std::string> words;
  size_t from = 0;
  while (from <= line.size()) {
    size_t blank = line.find(' ', from);
    if (blank == std::string::npos) blank = line.size();
    std::string encoded = line.substr(from, blank - from);
    from = blank + 1;
    if (encoded.empty()) {
      if (blank == line.size()) break;
      return std::nullopt;  // two blanks in a row
    }
    std::string word;
    if (encoded == "%") {
      words.push_back(word);
      continue;
    }
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] != '%') {
        if (!Plain(static_cast<unsigned char>(encoded[i]))) return std::nullopt;
        word += encoded[i];
        continue;
      }
      // Two digits must follow the "%": "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41"
      // passes and gives "A".
      if (i + 2 >= encoded.size()) return std::nullopt;
      int high = Hex(encoded[i + 1]), low = Hex(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      word += char(high * 16 + low);
      i += 2;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Every failure, from a missing serve to a refused request, comes back as ok false with a message
// fit to print, so callers need no other error path.
ControlAnswer AskServe(const std::vector<std::string>& words) {
  std::string path = ControlSocketPath();
  // The answer decides what a program does next: only a socket in a
  // directory of this user's alone is asked.
  if (!PrivateToUs(RuntimeDirectory(), false)) {
    return {false, "no orv serve is running for this user (" + RuntimeDirectory() + " is not a directory of this "
                   "user's alone); start one with `orv serve`"};
  }
  sockaddr_un address;
  if (!AddressOf(path, &address)) return {false, "the control socket's path is too long: " + path};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {false, std::string("cannot make a socket: ") + std::strerror(errno)};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, as close may change errno before the message is made.
    int error = errno;
    close(fd);
    return {false, "no orv serve is running for this user (" + path + ": " + std::strerror(error) +
                       "); start one with `orv serve`"};
  }
  // Longer than the serve's own limit, since the answer comes only after the handler has finished,
  // for example with plugging in a sensor.
  SetTimeouts(fd, 30);
  std::string answer;
  bool sent = WriteAll(fd, EncodeWords(words) + "\n");
  bool heard = sent && ReadLine(fd, &answer);
  close(fd);
  if (!heard) return {false, "orv serve did not answer (" + path + ")"};
  // The text starts after "ok ", three characters; a bare "ok" gives an empty message.
  if (answer.rfind("ok", 0) == 0) return {true, answer.size() > 3 ? answer.substr(3) : std::string()};
  if (answer.rfind("error ", 0) == 0) return {false, answer.substr(6)};
  return {false, "orv serve answered something unexpected: " + answer};
}

ControlServer::~ControlServer() {
  // The path is removed only if this object was listening, so a failed Listen does not lead to an
  // unlink here.
  if (listener_ >= 0) {
    close(listener_);
    unlink(path_.c_str());
  }
}

bool ControlServer::Listen(std::string* error) {
  if (!MakePrivateDirectories(RuntimeDirectory()) || !PrivateToUs(RuntimeDirectory(), false)) {
    *error = RuntimeDirectory() + " is not a directory of this user's alone: no control socket there";
    return false;
  }
  path_ = ControlSocketPath();
  sockaddr_un address;
  if (!AddressOf(path_, &address)) {
    *error = "the control socket's path is too long: " + path_;
    return false;
  }
  // Only one serve runs per runtime directory (it holds the directory's
  // lock), so a socket left here is a dead one's.
  unlink(path_.c_str());
  // Non-blocking, so that accept4 in Serve returns when nobody is waiting instead of holding up
  // the main loop.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path_.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // Set only once every step has worked; until then Serve does nothing.
  listener_ = fd;
  return true;
}

// Answers all waiting connections one after the other and then returns. It runs on the caller's
// thread, so the handler and a slow peer both hold up the serve's loop.
void ControlServer::Serve(const Handler& handler) {
  if (listener_ < 0) return;
  while (true) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The peer must be this user (the directory is private, and this says so
    // of the process at the other end too).
    ucred peer{};
    socklen_t length = sizeof peer;
    ControlAnswer answer;
    std::string line;
    // Accepted sockets do not inherit the listener's non-blocking mode on Linux, so without this
    // short limit a silent peer would stop the whole serve.
    SetTimeouts(fd, 2);
    // The kernel supplies this user id, not the peer. A request from another user is answered
    // without being read.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
      answer = {false, "refused: the request comes from another user"};
    } else if (!ReadLine(fd, &line)) {
      answer = {false, "the request did not arrive whole"};
    } else if (auto words = DecodeWords(line); !words || words->empty()) {
      answer = {false, "the request is damaged"};
    } else {
      answer = handler(*words);
    }
    std::string message = answer.message;
    // The client stops reading at the first newline, so a message of several lines would be cut
    // off; its line ends become blanks.
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    WriteAll(fd, std::string(answer.ok ? "ok " : "error ") + message + "\n");
    close(fd);
  }
}

}  // namespace orv
