// One served COM port: the port opened through the Win32 API on one side, a
// Linux pseudo-terminal on the other, and a thread moving bytes both ways and
// turning what a program sets on the terminal into the port's settings.
//
// How settings changes are noticed: the master side is in packet mode
// (TIOCPKT), which reports the terminal's flushes; the settings themselves are
// compared with tcgetattr on the master at every turn of the loop (at least
// every 5 ms). Packet mode reports settings only for programs that switch on
// external processing, which ordinary serial programs never do.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/win32/win32_comm.h"
#include "rfc2217.h"
#include "termios_map.h"

namespace orv {

class PortBridge : private PortControl {
 public:
  PortBridge(std::string portName, std::string serial) : portName_(std::move(portName)), serial_(std::move(serial)) {}
  ~PortBridge();
  PortBridge(const PortBridge&) = delete;
  PortBridge& operator=(const PortBridge&) = delete;

  // Opens the COM port and the pseudo-terminal; false with the reason in *error.
  bool Open(std::string* error);
  // Also offers the port by the telnet serial-port control protocol on a TCP
  // port of the loopback interface (chosen by the system); false with the
  // reason in *error.
  bool OfferOnNetwork(std::string* error);
  // "rfc2217://127.0.0.1:40123", empty when not offered.
  std::string NetworkAddress() const;
  // The bridge thread (an application thread of the machine).
  void Start();
  // Ends the thread and closes both sides: a program on the terminal sees it
  // hang up (end of file on reads, EIO on writes) and its device node goes,
  // as a pulled adapter's terminal does; a network client is disconnected.
  void Stop();
  // While the machine plugs or removes a sensor the bridge thread waits in a
  // machine wait, so the machine can settle (a thread busy outside the
  // machine keeps it from ever being idle). Pause returns once it waits.
  void Pause();
  void Resume();
  // Ends the thread and closes the COM port, keeping the terminal and the
  // network listener: the port is let go for an orderly removal. Reattach
  // opens it again when the removal was refused; false with the reason.
  void Detach();
  bool Reattach(std::string* error);
  // Offers the port on this TCP port of the loopback interface if it is free
  // (a sensor plugged again keeps its address), else on one the system picks.
  void PreferNetworkPort(int port) { preferredNetworkPort_ = port; }
  int NetworkPort() const { return networkPort_; }
  // Who uses the port now: "terminal", "network" or "none".
  std::string User() const;

  const std::string& PortName() const { return portName_; }
  const std::string& Serial() const { return serial_; }
  const std::string& TerminalPath() const { return terminalPath_; }
  uint64_t BytesToPort() const { return toPortCount_; }
  uint64_t BytesFromPort() const { return fromPortCount_; }
  // Lines telling what the bridge did (settings applied or refused), taken.
  std::vector<std::string> TakeMessages();

 private:
  void Run();
  bool OpenPort(std::string* error);
  void WaitWhilePaused();
  void Say(std::string message);
  void ApplyTerminalSettings(const termios& now);
  void HandlePacketStatus(uint8_t status);
  void MoveBytes();
  void ServeNetwork(short listenerEvents, short clientEvents);
  void DropClient();
  bool ClientHasRoom() const;
  void TerminalUserLeft();
  // Modem lines and line errors, told to a network client that asked.
  void ReportLineState();
  std::string DcbText();
  bool ChangeDcb(const char* what, void (*change)(DCB&, uint32_t), uint32_t value);

  // PortControl: what a network client asks of the port.
  uint32_t SetBaudRate(uint32_t rate) override;
  uint8_t SetDataSize(uint8_t bits) override;
  uint8_t SetParity(uint8_t parity) override;
  uint8_t SetStopSize(uint8_t stopSize) override;
  uint8_t SetControl(uint8_t value) override;
  void Purge(uint8_t which) override;
  uint8_t ModemState() override;

  std::string portName_;
  std::string serial_;
  std::string terminalPath_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
  int master_ = -1;
  int slave_ = -1;  // open only while the terminal is being set up
  bool terminalUser_ = false;  // a program has the terminal open (no hang-up on the master)
  termios lastTerminal_{};
  TerminalSettings applied_{};
  bool hungUp_ = false;
  int listener_ = -1;
  int networkPort_ = 0;
  int preferredNetworkPort_ = 0;
  // Pause: set and cleared by the serve's main thread; paused_ set by the
  // bridge thread while it waits on resume_ (an auto-reset event).
  std::atomic<bool> pauseWanted_{false};
  std::atomic<bool> paused_{false};
  HANDLE resume_ = nullptr;
  // Copies of terminalUser_ and client_ >= 0 for User(), set by the bridge thread.
  std::atomic<bool> terminalInUse_{false};
  std::atomic<bool> clientInUse_{false};
  int client_ = -1;
  std::unique_ptr<Rfc2217Session> session_;
  std::vector<uint8_t> toClient_;
  bool breakOn_ = false;
  bool dtrOn_ = true;
  bool rtsOn_ = true;
  std::vector<uint8_t> toPort_;
  std::vector<uint8_t> toTerminal_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> toPortCount_{0};
  std::atomic<uint64_t> fromPortCount_{0};
  std::thread thread_;
  std::mutex messagesLock_;
  std::vector<std::string> messages_;
};

}  // namespace orv
