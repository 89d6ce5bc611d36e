/*
 * Splits a telnet byte stream into port data and commands, and carries the commands out on the
 * port. Receive runs a state machine one byte at a time: plain bytes go to the data list, option
 * requests to Negotiate, and completed subnegotiations to Subnegotiation, which calls PortControl
 * and queues the answer. The two Report methods add unasked notices, filtered by masks the client
 * sets. They stay silent until the client has agreed to the port option or used it.
 */
#include "rfc2217.h"

namespace orv {
namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
// Client-to-server codes; the server answers with the code plus 100.
constexpr uint8_t kSignature = 0, kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                  kSetControl = 5, kNotifyLineState = 6, kNotifyModemState = 7, kSetLineStateMask = 10,
                  kSetModemStateMask = 11, kPurgeData = 12;
// Modem-state bits: the lines and what changed.
constexpr uint8_t kDeltaCts = 0x01, kDeltaDsr = 0x02, kRingEnded = 0x04, kDeltaDcd = 0x08, kCts = 0x10,
                  kDsr = 0x20, kRing = 0x40, kDcd = 0x80;
constexpr uint8_t kServerOffset = 100;

bool Supported(uint8_t option) { return option == kBinary || option == kSuppressGoAhead || option == kComPort; }

void Append(std::vector<uint8_t>* out, std::initializer_list<uint8_t> bytes) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

// Only the value is escaped: the frame's own IAC bytes must stay single, while a 255 inside the
// value would otherwise read as the start of a command.
void SendSub(std::vector<uint8_t>* reply, uint8_t code, const std::vector<uint8_t>& value) {
  Append(reply, {kIac, kSb, kComPort, code});
  Rfc2217Session::Escape(value.data(), value.size(), reply);
  Append(reply, {kIac, kSe});
}

}  // namespace

Rfc2217Session::Rfc2217Session(PortControl& port) : port_(port) {}

// The options asked for here are recorded as already agreed, so the client's matching DO or WILL
// draws no second answer from Negotiate. The port option is only requested of the client; our WILL
// for it follows when the client sends DO.
std::vector<uint8_t> Rfc2217Session::Greeting() {
  std::vector<uint8_t> out;
  for (uint8_t option : {kBinary, kSuppressGoAhead}) {
    weWill_.insert(option);
    theyWill_.insert(option);
    Append(&out, {kIac, kWill, option, kIac, kDo, option});
  }
  theyWill_.insert(kComPort);
  Append(&out, {kIac, kDo, kComPort});
  return out;
}

// The bytes 41 FF 42 go out as 41 FF FF 42; Receive undoes the same doubling in the other
// direction.
void Rfc2217Session::Escape(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < count; ++i) {
    out->push_back(bytes[i]);
    if (bytes[i] == kIac) out->push_back(kIac);
  }
}

// The parser's state is kept in members, so a command cut in two by the TCP stream resumes with
// the next call. When this returns false, earlier bytes of the same call have already been queued
// or acted on.
bool Rfc2217Session::Receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>* data,
                             std::vector<uint8_t>* reply) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    switch (state_) {
      case State::Data:
        if (byte == kIac) {
          state_ = State::Command;
        } else {
          data->push_back(byte);
        }
        break;
      case State::Command:
        if (byte == kIac) {
          data->push_back(kIac);
          state_ = State::Data;
        } else if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
          command_ = byte;
          state_ = State::Option;
        } else if (byte == kSb) {
          sub_.clear();
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // no-operation, go-ahead and the like
        }
        break;
      case State::Option:
        Negotiate(command_, byte, reply);
        state_ = State::Data;
        break;
      case State::Sub:
        if (byte == kIac) {
          state_ = State::SubCommand;
        } else {
          sub_.push_back(byte);
        }
        break;
      case State::SubCommand:
        if (byte == kIac) {
          sub_.push_back(kIac);
          state_ = State::Sub;
        } else {
          // Only IAC SE completes a subnegotiation; a different command byte here drops it
          // unanswered.
          if (byte == kSe) Subnegotiation(reply);
          state_ = State::Data;
        }
        break;
    }
    // An IAC SB that never ends would grow without bound.
    if (sub_.size() > kMaxSubnegotiation) return false;
  }
  return true;
}

void Rfc2217Session::ReportModemLines(uint8_t lines, std::vector<uint8_t>* reply) {
  lines &= kCts | kDsr | kRing | kDcd;
  // Nothing is remembered before the client speaks the option, so the baseline is taken from the
  // first report it can receive.
  if (!clientSpeaksComPort_) return;
  bool first = !modemReported_;
  // The first report is the baseline: nothing has changed yet.
  uint8_t changed = first ? 0 : lines ^ lastModemLines_;
  // If the lines go from 0x30 to 0x20, CTS fell: changed is 0x10, deltas becomes 0x01, and with a
  // full mask the client gets 0x21.
  uint8_t deltas = 0;
  if (changed & kCts) deltas |= kDeltaCts;
  if (changed & kDsr) deltas |= kDeltaDsr;
  if (changed & kDcd) deltas |= kDeltaDcd;
  if ((changed & kRing) && !(lines & kRing)) deltas |= kRingEnded;
  // Stored before the mask is looked at, so a change the mask hides is used up and not told later.
  modemReported_ = true;
  lastModemLines_ = lines;
  // Testing changed as well as deltas lets a rising RI through, which sets no delta bit. The first
  // report goes out whatever the mask.
  if (!first && ((changed | deltas) & modemStateMask_) == 0) return;
  SendSub(reply, kNotifyModemState + kServerOffset, {uint8_t((lines | deltas) & modemStateMask_)});
}

void Rfc2217Session::ReportLineEvents(uint8_t events, std::vector<uint8_t>* reply) {
  uint8_t masked = events & lineStateMask_;
  if (!clientSpeaksComPort_ || masked == 0) return;
  SendSub(reply, kNotifyLineState + kServerOffset, {masked});
}

void Rfc2217Session::Negotiate(uint8_t command, uint8_t option, std::vector<uint8_t>* reply) {
  // Answer only changes, so two sides never bounce an option back and forth.
  if ((command == kWill || command == kDo) && option == kComPort) clientSpeaksComPort_ = true;
  if (command == kWill) {
    if (!Supported(option)) {
      Append(reply, {kIac, kDont, option});
    } else if (theyWill_.insert(option).second) {
      Append(reply, {kIac, kDo, option});
    }
  } else if (command == kDo) {
    if (!Supported(option)) {
      Append(reply, {kIac, kWont, option});
    } else if (weWill_.insert(option).second) {
      Append(reply, {kIac, kWill, option});
    }
  } else if (command == kWont) {
    if (theyWill_.erase(option) != 0) Append(reply, {kIac, kDont, option});
  } else if (command == kDont) {
    if (weWill_.erase(option) != 0) Append(reply, {kIac, kWont, option});
  }
}

void Rfc2217Session::Subnegotiation(std::vector<uint8_t>* reply) {
  if (sub_.size() < 2 || sub_[0] != kComPort) return;
  clientSpeaksComPort_ = true;
  uint8_t code = sub_[1];
  // A request of just the option and the code leaves this empty; the cases that need a value then
  // return without an answer.
  std::vector<uint8_t> value(sub_.begin() + 2, sub_.end());
  uint8_t answer = static_cast<uint8_t>(code + kServerOffset);
  switch (code) {
    case kSignature: {
      static const char signature[] = "orv UsbTivOrv";
      // Text the client sent with the request is ignored; the minus 1 keeps the terminating NUL
      // off the wire.
      SendSub(reply, answer, std::vector<uint8_t>(signature, signature + sizeof signature - 1));
      break;
    }
    case kSetBaudRate: {
      if (value.size() < 4) return;
      // The highest byte comes first: 00 01 C2 00 is 115200. The answer carries what the port
      // returned, so a client whose rate was refused sees the one in force.
      uint32_t rate = (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) | value[3];
      uint32_t now = port_.SetBaudRate(rate);
      SendSub(reply, answer,
              {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now)});
      break;
    }
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize:
    case kSetControl: {
      if (value.empty()) return;
      uint8_t now = code == kSetDataSize ? port_.SetDataSize(value[0])
                    : code == kSetParity ? port_.SetParity(value[0])
                    : code == kSetStopSize ? port_.SetStopSize(value[0])
                                           : port_.SetControl(value[0]);
      SendSub(reply, answer, {now});
      break;
    }
    case kNotifyModemState:
      // A client asking for the lines: what they are now, without deltas.
      SendSub(reply, answer, {uint8_t(port_.ModemState() & (kCts | kDsr | kRing | kDcd))});
      break;
    case kSetLineStateMask:
    case kSetModemStateMask:
      if (value.empty()) return;
      (code == kSetLineStateMask ? lineStateMask_ : modemStateMask_) = value[0];
      SendSub(reply, answer, {value[0]});
      break;
    case kPurgeData:
      if (value.empty()) return;
      port_.Purge(value[0]);
      SendSub(reply, answer, {value[0]});
      break;
    default:
      break;  // flow-control suspend and resume, and codes this server does not know
  }
}

}  // namespace orv
