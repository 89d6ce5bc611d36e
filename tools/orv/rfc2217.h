// The telnet serial-port control protocol (RFC 2217) for one served port: a
// network program on this machine sets the port up (speed, character size,
// parity, stop bits, flow control, break, DTR and RTS, purges) and moves its
// bytes over one TCP connection. It carries what a pseudo-terminal cannot:
// character size, parity and break.
//
// This side is the protocol's server ("access server"). It parses what the
// client sends and tells its owner what to do through PortControl; answers
// and data for the client are queued for the owner to send.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace orv {

// What the protocol asks of the port. Each setter returns the value now in
// force (the request's value when it was applied, the old one when the port
// refused it); a value of 0 asks for the current one only.
class PortControl {
 public:
  virtual ~PortControl() = default;
  virtual uint32_t SetBaudRate(uint32_t rate) = 0;
  virtual uint8_t SetDataSize(uint8_t bits) = 0;
  virtual uint8_t SetParity(uint8_t parity) = 0;      // 1 none, 2 odd, 3 even, 4 mark, 5 space
  virtual uint8_t SetStopSize(uint8_t stopSize) = 0;  // 1 one, 2 two, 3 one and a half
  // The protocol's SET-CONTROL values (flow control, break, DTR, RTS).
  virtual uint8_t SetControl(uint8_t value) = 0;
  virtual void Purge(uint8_t which) = 0;  // 1 receive, 2 transmit, 3 both
  virtual uint8_t ModemState() = 0;       // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80
};

class Rfc2217Session {
 public:
  explicit Rfc2217Session(PortControl& port);
  // What the server says first: the options it wants.
  std::vector<uint8_t> Greeting();
  // Bytes from the client: the data bytes for the port are appended to *data,
  // and the answers for the client to *reply. False on a protocol error the
  // session cannot go on from (a subnegotiation longer than any the protocol
  // defines): the owner drops the client.
  bool Receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>* data, std::vector<uint8_t>* reply);
  // The port's modem lines now (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80), as
  // often as the owner looks: the first report once the client speaks the
  // port option, then every change the client's modem-state mask lets through,
  // with the protocol's delta bits (CTS, DSR, DCD changed; RI ended), go to
  // *reply as NOTIFY-MODEMSTATE.
  void ReportModemLines(uint8_t lines, std::vector<uint8_t>* reply);
  // Line events the port reported (overrun 0x02, parity 0x04, framing 0x08,
  // break 0x10): NOTIFY-LINESTATE with what the client's line-state mask lets
  // through.
  void ReportLineEvents(uint8_t events, std::vector<uint8_t>* reply);
  // The longest subnegotiation taken (a signature text of this length).
  static constexpr size_t kMaxSubnegotiation = 256;
  // Port data for the client, with the protocol's escaping.
  static void Escape(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out);

 private:
  void Negotiate(uint8_t command, uint8_t option, std::vector<uint8_t>* reply);
  void Subnegotiation(std::vector<uint8_t>* reply);

  enum class State { Data, Command, Option, Sub, SubCommand };
  PortControl& port_;
  State state_ = State::Data;
  uint8_t command_ = 0;
  std::vector<uint8_t> sub_;
  std::set<uint8_t> weWill_;
  std::set<uint8_t> theyWill_;
  // The masks start as the protocol says: every modem-state bit, no line-state bit.
  uint8_t modemStateMask_ = 0xFF;
  uint8_t lineStateMask_ = 0x00;
  bool clientSpeaksComPort_ = false;  // it agreed to the option or used it
  bool modemReported_ = false;
  uint8_t lastModemLines_ = 0;
};

}  // namespace orv
