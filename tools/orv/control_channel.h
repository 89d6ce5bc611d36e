// The control channel of a running `orv serve`: a Unix socket in the
// per-user runtime directory, on which `orv sensor` (and later commands that
// change the running machine) send one request and read one answer.
//
// A request is one line: its words, each percent-encoded (so a word may hold
// blanks, newlines or any byte), separated by single blanks. The answer is one
// line: "ok" or "error", a blank, and a message for people.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// <runtime directory>/control.
std::string ControlSocketPath();

std::string EncodeWords(const std::vector<std::string>& words);
// Empty optional when a word's encoding is damaged.
std::optional<std::vector<std::string>> DecodeWords(const std::string& line);

struct ControlAnswer {
  bool ok = false;
  std::string message;
};

// Sends one request to the running serve and waits for its answer; an
// answer with ok false and the reason when there is no serve to ask.
ControlAnswer AskServe(const std::vector<std::string>& words);

// The serve side: listens while it lives; Serve() answers what has arrived.
class ControlServer {
 public:
  using Handler = std::function<ControlAnswer(const std::vector<std::string>& words)>;
  ~ControlServer();
  // False, with the reason in *error, when the socket cannot be made (the
  // runtime directory must be this user's alone).
  bool Listen(std::string* error);
  // The descriptor to poll for new requests; -1 when not listening.
  int Descriptor() const { return listener_; }
  // Takes every waiting request in turn and answers it with the handler.
  void Serve(const Handler& handler);

 private:
  int listener_ = -1;
  std::string path_;
};

}  // namespace orv
