#include "port_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "emu/machine/machine.h"
#include "port_io.h"

namespace orv {
namespace {

constexpr size_t kBufferLimit = 64 * 1024;
constexpr DWORD kTransfer = 4096;

// The fields of a termios that decide the port's settings.
bool SameLine(const termios& a, const termios& b) {
  const tcflag_t cflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  return (a.c_cflag & cflags) == (b.c_cflag & cflags) && (a.c_iflag & (IXON | IXOFF)) == (b.c_iflag & (IXON | IXOFF)) &&
         cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VSTART] == b.c_cc[VSTART] && a.c_cc[VSTOP] == b.c_cc[VSTOP];
}

}  // namespace

PortBridge::~PortBridge() { Stop(); }

bool PortBridge::Open(std::string* error) {
  std::string path = "\\\\.\\" + portName_;
  port_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port_ == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + portName_ + ": " + ErrorName(GetLastError());
    return false;
  }
  // Reads return at once with what has arrived; writes give up after 50 ms
  // when flow control holds the port, and the rest is offered again.
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 50};
  SetCommTimeouts(port_, &timeouts);
  SetupComm(port_, kBufferLimit, kBufferLimit);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);

  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  terminalPath_ = name;
  termios terminal{};
  tcgetattr(slave_, &terminal);
  TermiosFromDcb(dcb, &terminal);
  tcsetattr(slave_, TCSANOW, &terminal);
  tcgetattr(master_, &lastTerminal_);
  applied_ = SettingsFromTermios(lastTerminal_);
  int on = 1;
  ioctl(master_, TIOCPKT, &on);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  return true;
}

void PortBridge::Start() {
  thread_ = std::thread([this] {
    emu::machine::ApplicationThread attached("orv serve " + portName_);
    Run();
  });
}

void PortBridge::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  master_ = slave_ = -1;
}

std::vector<std::string> PortBridge::TakeMessages() {
  std::lock_guard guard(messagesLock_);
  return std::exchange(messages_, {});
}

void PortBridge::Say(std::string message) {
  std::lock_guard guard(messagesLock_);
  messages_.push_back(portName_ + ": " + std::move(message));
}

void PortBridge::ApplyTerminalSettings(const termios& now) {
  TerminalSettings wanted = SettingsFromTermios(now);
  if (wanted.baud == 0) {
    // Speed 0 is the terminal's hang-up: DTR goes down until a speed is set again.
    if (!hungUp_) EscapeCommFunction(port_, CLRDTR);
    hungUp_ = true;
    Say("hang-up (speed 0): DTR off");
    return;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port_, &dcb)) {
    Say("cannot read the port's settings: " + ErrorName(GetLastError()));
    return;
  }
  ApplySettings(wanted, &dcb);
  if (!SetCommState(port_, &dcb)) {
    Say("the port refused " + SettingsText(wanted) + " (" + ErrorName(GetLastError()) + "); it keeps " +
        SettingsText(applied_));
    return;
  }
  if (hungUp_) EscapeCommFunction(port_, SETDTR);
  hungUp_ = false;
  applied_ = wanted;
  Say("set to " + SettingsText(wanted));
}

void PortBridge::HandlePacketStatus(uint8_t status) {
  // The program flushed its terminal's queues: the port drops the same bytes.
  DWORD purge = 0;
  if (status & TIOCPKT_FLUSHREAD) purge |= PURGE_RXCLEAR;
  if (status & TIOCPKT_FLUSHWRITE) {
    purge |= PURGE_TXCLEAR;
    toPort_.clear();
  }
  if (purge != 0) PurgeComm(port_, purge);
}

void PortBridge::MoveBytes() {
  uint8_t buffer[kTransfer + 1];
  // Terminal -> port. In packet mode every read starts with a status byte.
  while (toPort_.size() < kBufferLimit) {
    ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) break;
    if (buffer[0] == TIOCPKT_DATA) {
      toPort_.insert(toPort_.end(), buffer + 1, buffer + got);
    } else {
      HandlePacketStatus(buffer[0]);
    }
  }
  if (!toPort_.empty()) {
    DWORD written = 0;
    DWORD offer = static_cast<DWORD>(std::min<size_t>(toPort_.size(), kTransfer));
    if (WriteFile(port_, toPort_.data(), offer, &written, nullptr) || GetLastError() == ERROR_COUNTER_TIMEOUT) {
      toPort_.erase(toPort_.begin(), toPort_.begin() + written);
      toPortCount_ += written;
    }
  }
  // Port -> terminal.
  if (toTerminal_.size() < kBufferLimit) {
    DWORD read = 0;
    if (ReadFile(port_, buffer, kTransfer, &read, nullptr) && read > 0) {
      toTerminal_.insert(toTerminal_.end(), buffer, buffer + read);
      fromPortCount_ += read;
    }
  }
  if (!toTerminal_.empty()) {
    ssize_t put = write(master_, toTerminal_.data(), toTerminal_.size());
    if (put > 0) toTerminal_.erase(toTerminal_.begin(), toTerminal_.begin() + put);
  }
}

void PortBridge::Run() {
  while (!stop_) {
    pollfd wait{master_, static_cast<short>(POLLIN | (toTerminal_.empty() ? 0 : POLLOUT)), 0};
    bool busy = !toPort_.empty() || !toTerminal_.empty();
    poll(&wait, 1, busy ? 1 : 5);
    termios now{};
    if (tcgetattr(master_, &now) == 0 && !SameLine(now, lastTerminal_)) {
      lastTerminal_ = now;
      ApplyTerminalSettings(now);
    }
    MoveBytes();
  }
}

}  // namespace orv
