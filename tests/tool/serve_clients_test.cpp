// A served port as its successive users meet it: what one client left behind
// never reaches the next, a network client is held back instead of growing
// the serve without bound, a protocol abuse drops only that client, speeds no
// port can have are refused, and `orv sensor` requests are checked before
// anything is done.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tool_process.h"

namespace {

using orv_tool_test::Outcome;
using orv_tool_test::RunningTool;
using orv_tool_test::RunTool;
using orv_tool_test::Scratch;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr uint8_t IAC = 255, SB = 250, SE = 240;

// A serve with one network-offered port, and where its terminal and address are.
class ServedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_ = std::make_unique<RunningTool>(std::vector<std::string>{"serve", "--network", "--time-limit", "90"},
                                           scratch_.Environment());
    std::string line = serve_->WaitForLine("COM1 (sensor ORV0000001) is ", 30s);
    ASSERT_FALSE(line.empty());
    terminal_ = line.substr(line.find(" is ") + 4);
    terminal_ = terminal_.substr(0, terminal_.find(','));
    std::string network = serve_->WaitForLine("COM1 is also rfc2217://127.0.0.1:", 10s);
    ASSERT_FALSE(network.empty());
    tcpPort_ = std::stoi(network.substr(network.rfind(':') + 1));
    ASSERT_FALSE(serve_->WaitForLine("serving", 10s).empty());
  }
  void TearDown() override {
    serve_->Signal(SIGTERM);
    Outcome end = serve_->Wait(30s);
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_THAT(end.out, HasSubstr("nothing leaked, no verifier report"));
  }

  int OpenTerminal() {
    int fd = open(terminal_.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;  // reads give up after half a second
    tcsetattr(fd, TCSANOW, &t);
    return fd;
  }
  // Everything that arrives within the time.
  static size_t Drain(int fd, std::chrono::milliseconds quiet) {
    size_t total = 0;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) total += size_t(got);
    }
    return total;
  }
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(tcpPort_));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  std::vector<std::string> Sensor(std::vector<std::string> options) {
    options.insert(options.begin(), {"sensor", "COM1"});
    return options;
  }

  Scratch scratch_;
  std::unique_ptr<RunningTool> serve_;
  std::string terminal_;
  int tcpPort_ = 0;
};

TEST_F(ServedPort, WhatOneUserLeftBehindNeverReachesTheNext) {
  const std::vector<char> data(200 * 1024, 'a');
  // A terminal user writes and leaves without reading.
  int first = OpenTerminal();
  ASSERT_GE(first, 0);
  size_t offered = 0;
  fcntl(first, F_SETFL, O_NONBLOCK);
  while (offered < data.size()) {
    ssize_t put = write(first, data.data() + offered, data.size() - offered);
    if (put <= 0) break;
    offered += size_t(put);
  }
  std::this_thread::sleep_for(300ms);
  close(first);
  // A network client sends and leaves without reading.
  int client = Connect();
  ASSERT_GE(send(client, data.data(), 64 * 1024, MSG_NOSIGNAL), 0);
  std::this_thread::sleep_for(500ms);
  close(client);
  std::this_thread::sleep_for(500ms);

  // Not even a program that does not flush its input at open gets any of it.
  int next = OpenTerminal();
  ASSERT_GE(next, 0);
  EXPECT_EQ(Drain(next, 1500ms), 0u) << "the next user received the earlier users' data";
  // The port itself still works for the new user.
  const std::string hello = "fresh\n";
  ASSERT_EQ(write(next, hello.data(), hello.size()), ssize_t(hello.size()));
  std::string back;
  char buffer[64];
  for (int tries = 0; tries < 20 && back.size() < hello.size(); ++tries) {
    ssize_t got = read(next, buffer, sizeof buffer);
    if (got > 0) back.append(buffer, size_t(got));
  }
  EXPECT_EQ(back, hello);
  close(next);
}

TEST_F(ServedPort, ANetworkClientThatNeverReadsIsHeldBackAndAnEndlessSubnegotiationDropsIt) {
  // Signature requests, and never a read of the answers: the serve stops
  // reading, so the client's sends stop going through.
  int greedy = Connect();
  fcntl(greedy, F_SETFL, O_NONBLOCK);
  const uint8_t ask[] = {IAC, SB, 44, 0, IAC, SE};
  std::vector<uint8_t> burst;
  for (int i = 0; i < 10000; ++i) burst.insert(burst.end(), ask, ask + sizeof ask);
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sent < (size_t(200) << 20) && std::chrono::steady_clock::now() < deadline) {
    ssize_t put = send(greedy, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (put > 0) {
      sent += size_t(put);
    } else {
      pollfd room{greedy, POLLOUT, 0};
      if (poll(&room, 1, 1000) == 0) break;  // held back for a whole second
    }
  }
  EXPECT_LT(sent, size_t(200) << 20) << "the serve took everything a client that never reads sent";
  close(greedy);
  // The port takes one client at a time: the next is refused until the
  // serve has seen this one go.
  ASSERT_FALSE(serve_->WaitForLine("the network client left", 10s).empty());

  // IAC SB and never IAC SE: the client is dropped, the serve goes on.
  int endless = Connect();
  std::vector<uint8_t> opening{IAC, SB, 44, 0};
  opening.resize(64 * 1024, 'x');
  send(endless, opening.data(), opening.size(), MSG_NOSIGNAL);
  EXPECT_FALSE(serve_->WaitForLine("dropped the network client", 10s).empty());
  char buffer[4096];
  ssize_t got = 1;
  deadline = std::chrono::steady_clock::now() + 10s;
  while (got > 0 && std::chrono::steady_clock::now() < deadline) got = recv(endless, buffer, sizeof buffer, 0);
  EXPECT_LE(got, 0) << "the connection was not closed";  // closed, or reset for what it still sent
  close(endless);
}

TEST_F(ServedPort, ASpeedNoPortCanHaveIsRefusedAndTheRateInForceAnswered) {
  int client = Connect();
  // 4,250,213,737 baud.
  const uint8_t set[] = {IAC, SB, 44, 1, 0xFD, 0x55, 0x1D, 0x69, IAC, SE};
  ASSERT_EQ(send(client, set, sizeof set, MSG_NOSIGNAL), ssize_t(sizeof set));
  std::vector<uint8_t> heard;
  const std::vector<uint8_t> answer{IAC, SB, 44, 101, 0, 0, 0x4B, 0x00, IAC, SE};  // 19200, the port's rate
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::search(heard.begin(), heard.end(), answer.begin(), answer.end()) == heard.end() &&
         std::chrono::steady_clock::now() < deadline) {
    uint8_t buffer[256];
    pollfd in{client, POLLIN, 0};
    if (poll(&in, 1, 200) > 0) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      heard.insert(heard.end(), buffer, buffer + got);
    }
  }
  EXPECT_NE(std::search(heard.begin(), heard.end(), answer.begin(), answer.end()), heard.end());
  EXPECT_FALSE(serve_->WaitForLine("refused the network client's speed 4250213737", 5s).empty());
  close(client);
}

TEST_F(ServedPort, SensorRequestsAreCheckedBeforeAnythingIsDone) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {Sensor({"--dsr", "on", "--stall", "sideways"}), 2, "--stall is bulk-in, bulk-out or interrupt"},
      {Sensor({"--slow", "-5"}), 2, "--slow takes milliseconds"},
      {Sensor({}), 2, "say what the sensor is to do"},
      {{"sensor", "COM7", "--ring"}, 1, "COM7 is not served here"},
      {{"sensor", "ttyS0", "--ring"}, 2, "write the port as COM1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Outcome outcome = RunTool(c.args, scratch_.Environment());
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.says));
  }
  // Nothing of the refused requests was done: DSR is still down.
  EXPECT_TRUE(serve_->WaitForLine("the sensor: DSR on", 1s).empty());
  Outcome done = RunTool(Sensor({"--dsr", "on", "--send", "two words\n"}), scratch_.Environment());
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_THAT(done.out, HasSubstr("COM1: DSR on, sent 10 bytes"));
}

TEST(ToolSensor, WithoutARunningServeSaysSo) {
  Scratch scratch;
  Outcome outcome = RunTool({"sensor", "COM1", "--dsr", "on"}, scratch.Environment());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("no orv serve is running"));
}

}  // namespace
