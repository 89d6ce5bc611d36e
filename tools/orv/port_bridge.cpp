#include "port_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <algorithm>
#include <cstring>
#include <utility>

#include "emu/machine/machine.h"
#include "port_io.h"

namespace orv {
namespace {

constexpr size_t kBufferLimit = 64 * 1024;
constexpr DWORD kTransfer = 4096;
constexpr uint32_t kLowestRate = 50, kHighestRate = 12000000;

// ClearCommError's errors as the telnet port protocol's line-state bits.
uint8_t LineEvents(DWORD errors) {
  uint8_t events = 0;
  if (errors & (CE_OVERRUN | CE_RXOVER)) events |= 0x02;
  if (errors & CE_RXPARITY) events |= 0x04;
  if (errors & CE_FRAME) events |= 0x08;
  if (errors & CE_BREAK) events |= 0x10;
  return events;
}

// The fields of a termios that decide the port's settings.
bool SameLine(const termios& a, const termios& b) {
  const tcflag_t cflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  return (a.c_cflag & cflags) == (b.c_cflag & cflags) && (a.c_iflag & (IXON | IXOFF)) == (b.c_iflag & (IXON | IXOFF)) &&
         cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VSTART] == b.c_cc[VSTART] && a.c_cc[VSTOP] == b.c_cc[VSTOP];
}

}  // namespace

PortBridge::~PortBridge() { Stop(); }

bool PortBridge::OpenPort(std::string* error) {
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
  return true;
}

bool PortBridge::Open(std::string* error) {
  if (!OpenPort(error)) return false;
  if (resume_ == nullptr) resume_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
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
  // The terminal keeps its settings while the master side is open; the slave
  // side is not held, so the master sees a hang-up when the last program
  // closes the terminal.
  close(slave_);
  slave_ = -1;
  return true;
}

void PortBridge::Start() {
  thread_ = std::thread([this] {
    emu::machine::ApplicationThread attached("orv serve " + portName_);
    Run();
  });
}

void PortBridge::Stop() {
  Detach();
  DropClient();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  master_ = slave_ = -1;
  if (resume_ != nullptr) CloseHandle(resume_);
  resume_ = nullptr;
}

void PortBridge::Detach() {
  stop_ = true;
  if (resume_ != nullptr) SetEvent(resume_);
  if (thread_.joinable()) thread_.join();
  pauseWanted_ = false;
  if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
}

bool PortBridge::Reattach(std::string* error) {
  if (!OpenPort(error)) return false;
  // The program on the terminal keeps its settings: the port gets them again.
  tcgetattr(master_, &lastTerminal_);
  ApplyTerminalSettings(lastTerminal_);
  stop_ = false;
  Start();
  return true;
}

void PortBridge::Pause() {
  if (!thread_.joinable()) return;
  pauseWanted_ = true;
  while (!paused_) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void PortBridge::Resume() {
  pauseWanted_ = false;
  if (resume_ != nullptr) SetEvent(resume_);
}

void PortBridge::WaitWhilePaused() {
  while (pauseWanted_ && !stop_) {
    paused_ = true;
    WaitForSingleObject(resume_, INFINITE);
    paused_ = false;
  }
}

std::string PortBridge::User() const {
  return clientInUse_ ? "network" : terminalInUse_ ? "terminal" : "none";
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
  // The program flushed its terminal's queues: the port drops the same bytes,
  // and so does the bridge's own queue toward the terminal.
  DWORD purge = 0;
  if (status & TIOCPKT_FLUSHREAD) {
    purge |= PURGE_RXCLEAR;
    toTerminal_.clear();
  }
  if (status & TIOCPKT_FLUSHWRITE) {
    purge |= PURGE_TXCLEAR;
    toPort_.clear();
  }
  if (purge != 0) PurgeComm(port_, purge);
}

void PortBridge::TerminalUserLeft() {
  // Nobody has the terminal open any more. As when a program closes a COM
  // port, what it wrote and was not sent yet is dropped, and what was on its
  // way to it is not for the next program (the loopback would hand the next
  // one the last one's bytes). The terminal's own queues go too: what the
  // program wrote last is still in them.
  toTerminal_.clear();
  toPort_.clear();
  tcflush(master_, TCIOFLUSH);
  // The terminal keeps what the program did not read in its own input
  // buffer even after it closed; only a flush from the terminal's side
  // empties that.
  int terminal = open(terminalPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal >= 0) {
    tcflush(terminal, TCIOFLUSH);
    close(terminal);
  }
  uint8_t discard[kTransfer + 1];
  while (read(master_, discard, sizeof discard) > 0) {
  }
  PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void PortBridge::MoveBytes() {
  uint8_t buffer[kTransfer + 1];
  // Terminal -> port. In packet mode every read starts with a status byte.
  while (terminalUser_ && toPort_.size() < kBufferLimit) {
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
  // Port -> the network client while one is connected, else the terminal
  // while a program has it open; with neither, what arrives is dropped.
  std::vector<uint8_t>& destination = client_ >= 0 ? toClient_ : toTerminal_;
  if (destination.size() < kBufferLimit) {
    DWORD read = 0;
    if (ReadFile(port_, buffer, kTransfer, &read, nullptr) && read > 0) {
      if (client_ >= 0) {
        Rfc2217Session::Escape(buffer, read, &toClient_);
        fromPortCount_ += read;
      } else if (terminalUser_) {
        toTerminal_.insert(toTerminal_.end(), buffer, buffer + read);
        fromPortCount_ += read;
      }
    }
  }
  if (!toTerminal_.empty()) {
    ssize_t put = write(master_, toTerminal_.data(), toTerminal_.size());
    if (put > 0) toTerminal_.erase(toTerminal_.begin(), toTerminal_.begin() + put);
  }
}

void PortBridge::Run() {
  while (!stop_) {
    WaitWhilePaused();
    if (stop_) break;
    // A client's bytes are read only while both ways have room, so a client
    // that sends without end, or asks and never reads, is held back.
    short clientWants = static_cast<short>((ClientHasRoom() ? POLLIN : 0) | (toClient_.empty() ? 0 : POLLOUT));
    pollfd wait[3] = {{master_, static_cast<short>(POLLIN | (toTerminal_.empty() ? 0 : POLLOUT)), 0},
                      {listener_, POLLIN, 0},
                      {client_, clientWants, 0}};
    bool busy = !toPort_.empty() || !toTerminal_.empty() || !toClient_.empty();
    poll(wait, 3, busy ? 1 : 5);
    // The master reports a hang-up while no program has the terminal open.
    bool user = (wait[0].revents & POLLHUP) == 0;
    if (terminalUser_ && !user) TerminalUserLeft();
    terminalUser_ = user;
    terminalInUse_ = user;
    ServeNetwork(wait[1].revents, wait[2].revents);
    clientInUse_ = client_ >= 0;
    ReportLineState();
    termios now{};
    if (tcgetattr(master_, &now) == 0 && !SameLine(now, lastTerminal_)) {
      lastTerminal_ = now;
      ApplyTerminalSettings(now);
    }
    MoveBytes();
  }
}

bool PortBridge::OfferOnNetwork(std::string* error) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The loopback interface only: the port is for programs on this machine.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(preferredNetworkPort_));
  socklen_t length = sizeof address;
  if (listener_ >= 0 && preferredNetworkPort_ != 0) {
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) address.sin_port = 0;
  }
  if (listener_ < 0 ||
      (address.sin_port == 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ||
      listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = std::string("cannot offer ") + portName_ + " on the network: " + std::strerror(errno);
    return false;
  }
  networkPort_ = ntohs(address.sin_port);
  return true;
}

std::string PortBridge::NetworkAddress() const {
  return networkPort_ == 0 ? std::string() : "rfc2217://127.0.0.1:" + std::to_string(networkPort_);
}

bool PortBridge::ClientHasRoom() const { return toPort_.size() < kBufferLimit && toClient_.size() < kBufferLimit; }

void PortBridge::DropClient() {
  if (client_ >= 0) {
    close(client_);
    // What the client sent and was not sent yet, and what came from the port
    // for it, are not for whoever uses the port next.
    toPort_.clear();
    if (port_ != INVALID_HANDLE_VALUE) PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  }
  client_ = -1;
  session_.reset();
  toClient_.clear();
}

void PortBridge::ReportLineState() {
  if (client_ < 0 || session_ == nullptr) return;
  session_->ReportModemLines(ModemState(), &toClient_);
  DWORD errors = 0;
  if (ClearCommError(port_, &errors, nullptr) && errors != 0) session_->ReportLineEvents(LineEvents(errors), &toClient_);
}

void PortBridge::ServeNetwork(short listenerEvents, short clientEvents) {
  if (listener_ < 0) return;
  if (listenerEvents & POLLIN) {
    int incoming = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (incoming >= 0 && client_ >= 0) {
      close(incoming);  // one program at a time, as with the port itself
    } else if (incoming >= 0) {
      client_ = incoming;
      session_ = std::make_unique<Rfc2217Session>(static_cast<PortControl&>(*this));
      toClient_ = session_->Greeting();
      // Line errors from before the client came are not its news.
      ClearCommError(port_, nullptr, nullptr);
      Say("a network client connected");
    }
  }
  if (client_ < 0) return;
  if ((clientEvents & (POLLIN | POLLHUP | POLLERR)) && ClientHasRoom()) {
    uint8_t buffer[kTransfer];
    ssize_t got = read(client_, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      DropClient();
      Say("the network client left");
      return;
    }
    if (got > 0 && !session_->Receive(buffer, static_cast<size_t>(got), &toPort_, &toClient_)) {
      DropClient();
      Say("dropped the network client: a subnegotiation longer than the protocol allows");
      return;
    }
  }
  if (!toClient_.empty()) {
    ssize_t put = send(client_, toClient_.data(), toClient_.size(), MSG_NOSIGNAL);
    if (put > 0) toClient_.erase(toClient_.begin(), toClient_.begin() + put);
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      DropClient();
      Say("the network client left");
      return;
    }
  }
  // Gone while held back: nothing more will be read from it to notice.
  if ((clientEvents & (POLLHUP | POLLERR)) && !ClientHasRoom()) {
    DropClient();
    Say("the network client left");
  }
}

std::string PortBridge::DcbText() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);
  TerminalSettings settings;
  settings.baud = dcb.BaudRate;
  settings.byteSize = dcb.ByteSize;
  settings.parity = dcb.Parity;
  settings.stopBits = dcb.StopBits;
  settings.rtsCts = dcb.fOutxCtsFlow;
  settings.xonOut = dcb.fOutX;
  settings.xonIn = dcb.fInX;
  return SettingsText(settings);
}

bool PortBridge::ChangeDcb(const char* what, void (*change)(DCB&, uint32_t), uint32_t value) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port_, &dcb)) return false;
  DCB before = dcb;
  change(dcb, value);
  // Programs repeat every setting whenever one changes; the port hears changes only.
  if (std::memcmp(&before, &dcb, sizeof dcb) == 0) return true;
  if (!SetCommState(port_, &dcb)) {
    Say(std::string("the port refused the network client's ") + what + " (" + ErrorName(GetLastError()) + ")");
    return false;
  }
  Say("set to " + DcbText() + " by the network client");
  return true;
}

uint32_t PortBridge::SetBaudRate(uint32_t rate) {
  // A full-speed USB device carries at most 12 Mbit/s; a rate beyond that,
  // or below any serial line's, is no rate this port can have: refused, and
  // the client is told the rate in force.
  if (rate != 0 && (rate < kLowestRate || rate > kHighestRate)) {
    Say("refused the network client's speed " + std::to_string(rate) + " (this port takes " +
        std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate) + ")");
  } else if (rate != 0) {
    ChangeDcb("speed", [](DCB& dcb, uint32_t value) { dcb.BaudRate = value; }, rate);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);
  return dcb.BaudRate;
}

uint8_t PortBridge::SetDataSize(uint8_t bits) {
  if (bits >= 5 && bits <= 8) {
    ChangeDcb("character size", [](DCB& dcb, uint32_t value) { dcb.ByteSize = static_cast<BYTE>(value); }, bits);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);
  return dcb.ByteSize;
}

uint8_t PortBridge::SetParity(uint8_t parity) {
  // The protocol counts from 1 (none) where the DCB counts from 0.
  if (parity >= 1 && parity <= 5) {
    ChangeDcb("parity", [](DCB& dcb, uint32_t value) {
      dcb.Parity = static_cast<BYTE>(value - 1);
      dcb.fParity = dcb.Parity != NOPARITY;
    }, parity);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);
  return static_cast<uint8_t>(dcb.Parity + 1);
}

uint8_t PortBridge::SetStopSize(uint8_t stopSize) {
  static const BYTE kStopBits[] = {0, ONESTOPBIT, TWOSTOPBITS, ONE5STOPBITS};
  if (stopSize >= 1 && stopSize <= 3) {
    ChangeDcb("stop bits", [](DCB& dcb, uint32_t value) { dcb.StopBits = kStopBits[value]; }, stopSize);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);
  return dcb.StopBits == ONESTOPBIT ? 1 : dcb.StopBits == TWOSTOPBITS ? 2 : 3;
}

uint8_t PortBridge::SetControl(uint8_t value) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  switch (value) {
    case 0:  // which outbound flow control
      GetCommState(port_, &dcb);
      return dcb.fOutxCtsFlow ? 3 : dcb.fOutX ? 2 : 1;
    case 1:
    case 2:
    case 3: {
      bool done = ChangeDcb("flow control", [](DCB& d, uint32_t v) {
        d.fOutxCtsFlow = v == 3;
        d.fRtsControl = v == 3 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        d.fOutX = v == 2;
        d.fInX = v == 2;
      }, value);
      return done ? value : SetControl(0);
    }
    case 4:
      return breakOn_ ? 5 : 6;
    case 5:
    case 6:
      if (value == 5 ? SetCommBreak(port_) : ClearCommBreak(port_)) breakOn_ = value == 5;
      Say(std::string("break ") + (breakOn_ ? "on" : "off") + " by the network client");
      return breakOn_ ? 5 : 6;
    case 7:
      return dtrOn_ ? 8 : 9;
    case 8:
    case 9:
      if (EscapeCommFunction(port_, value == 8 ? SETDTR : CLRDTR)) dtrOn_ = value == 8;
      return dtrOn_ ? 8 : 9;
    case 10:
      return rtsOn_ ? 11 : 12;
    case 11:
    case 12:
      if (EscapeCommFunction(port_, value == 11 ? SETRTS : CLRRTS)) rtsOn_ = value == 11;
      return rtsOn_ ? 11 : 12;
    case 13:  // which inbound flow control
      GetCommState(port_, &dcb);
      return dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ? 16 : dcb.fInX ? 15 : 14;
    case 14:
    case 15:
    case 16: {
      bool done = ChangeDcb("inbound flow control", [](DCB& d, uint32_t v) {
        d.fInX = v == 15;
        d.fRtsControl = v == 16 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
      }, value);
      return done ? value : SetControl(13);
    }
    default:
      return value;
  }
}

void PortBridge::Purge(uint8_t which) {
  DWORD flags = 0;
  if (which & 1) flags |= PURGE_RXCLEAR;
  if (which & 2) {
    flags |= PURGE_TXCLEAR;
    toPort_.clear();
  }
  if (flags != 0) PurgeComm(port_, flags);
}

uint8_t PortBridge::ModemState() {
  DWORD status = 0;
  GetCommModemStatus(port_, &status);
  return static_cast<uint8_t>(status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON));
}

}  // namespace orv
