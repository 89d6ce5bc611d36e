// A running serve follows the hardware: a sensor plugged while it runs gets
// a terminal, one pulled (orderly or by surprise) hangs its terminal up as a
// pulled USB serial adapter's does and leaves the port list, and one plugged
// again is back at its COM number, its link and its network address; a
// request that cannot be done is refused whole.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using orv_tool_test::Outcome;
using orv_tool_test::RunningTool;
using orv_tool_test::RunTool;
using orv_tool_test::Scratch;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A terminal opened as a serial program opens it: raw, reads giving up after
// a tenth of a second.
int OpenRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Up to `wanted` bytes, or what came within ten seconds.
std::string ReadUpTo(int fd, size_t wanted) {
  std::string got;
  char buffer[256];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, wanted - got.size()));
    if (n > 0) got.append(buffer, size_t(n));
    if (n < 0) break;
  }
  return got;
}

// Sends text through the port and returns what the loopback plug sent back.
std::string RoundTrip(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != ssize_t(text.size())) return "(write failed: " + std::string(strerror(errno)) + ")";
  return ReadUpTo(fd, text.size());
}

// What a program holding a terminal sees once it hung up: the terminal
// reports the hang-up, reads find its end, writes fail with EIO.
void ExpectHungUp(int fd) {
  pollfd wait{fd, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 5000), 1);
  EXPECT_TRUE(wait.revents & POLLHUP);
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);
  errno = 0;
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
}

class ServeWithTwoSensors : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_ = std::make_unique<RunningTool>(
        std::vector<std::string>{"serve", "--sensors", "2", "--network", "--time-limit", "120"},
        scratch_.Environment());
    ASSERT_FALSE(serve_->WaitForLine("serving", 30s).empty());
  }
  void TearDown() override {
    serve_->Signal(SIGTERM);
    Outcome end = serve_->Wait(30s);
    EXPECT_EQ(end.status, 0) << end.out << end.err;
    EXPECT_THAT(end.out, HasSubstr("nothing leaked, no verifier report"));
  }
  std::string Link(const std::string& port) const { return scratch_ / ("run/orv/" + port); }
  std::string ListedPorts() const { return ReadWhole(scratch_ / "run/orv/ports"); }
  Outcome Orv(const std::vector<std::string>& args) { return RunTool(args, scratch_.Environment()); }
  // The serve's answer to a request sent as is, past the command's own checks.
  std::string AskDirectly(const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = scratch_ / "run/orv/control";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return "(no connection)";
    }
    std::string request = line + "\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
    close(fd);
    return answer;
  }

  Scratch scratch_;
  std::unique_ptr<RunningTool> serve_;
};

TEST_F(ServeWithTwoSensors, APulledSensorHangsUpItsTerminalAndComesBackAtTheSameLink) {
  struct Case {
    const char* name;
    std::vector<std::string> unplug;
    const char* says;
  };
  const Case cases[] = {
      {"orderly", {"unplug", "COM2"}, "COM2 (sensor ORV0000002) unplugged (orderly removal)"},
      {"surprise", {"unplug", "com2", "--surprise"}, "COM2 (sensor ORV0000002) pulled out (surprise removal)"},
  };
  Outcome before = Orv({"ports", "--json"});
  size_t addressAt = before.out.find("rfc2217://", before.out.find("\"COM2\""));
  ASSERT_NE(addressAt, std::string::npos) << before.out;
  std::string network = before.out.substr(addressAt, before.out.find('"', addressAt) - addressAt);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int user = OpenRaw(Link("COM2"));
    ASSERT_GE(user, 0) << strerror(errno);
    EXPECT_EQ(RoundTrip(user, "before the pull\n"), "before the pull\n");
    // Bytes on their way back when the sensor goes.
    ASSERT_EQ(write(user, "in flight", 9), 9);

    Outcome pulled = Orv(c.unplug);
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_THAT(pulled.out, HasSubstr(c.says));
    EXPECT_THAT(pulled.out, HasSubstr("hung up"));
    ExpectHungUp(user);
    close(user);
    struct stat info {};
    EXPECT_NE(lstat(Link("COM2").c_str(), &info), 0) << "the link of the pulled port is still there";
    EXPECT_THAT(ListedPorts(), Not(HasSubstr("COM2")));
    Outcome ports = Orv({"ports"});
    EXPECT_THAT(ports.out, HasSubstr("COM2   ORV0000002"));
    EXPECT_THAT(ports.out, ::testing::ContainsRegex("COM2 +ORV0000002 .*installed, not plugged in"));
    // The other port went on through it all.
    int other = OpenRaw(Link("COM1"));
    EXPECT_EQ(RoundTrip(other, "still here\n"), "still here\n");
    close(other);

    Outcome plugged = Orv({"plug"});
    EXPECT_EQ(plugged.status, 0) << plugged.err;
    EXPECT_THAT(plugged.out, HasSubstr("COM2 (sensor ORV0000002) is /dev/pts/"));
    EXPECT_THAT(ListedPorts(), HasSubstr("COM2"));
    int again = OpenRaw(Link("COM2"));
    ASSERT_GE(again, 0) << strerror(errno);
    // A fresh port: nothing of what was in flight before the pull.
    EXPECT_EQ(RoundTrip(again, "after the plug\n"), "after the plug\n");
    // The sensor's side is the new sensor's.
    Outcome sent = Orv({"sensor", "COM2", "--send", "from the sensor"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(ReadUpTo(again, 15), "from the sensor");
    close(again);
    EXPECT_THAT(Orv({"ports", "--json"}).out, HasSubstr(network)) << "the port's network address changed";
  }

  // A new sensor of the other model, named by its serial number.
  Outcome other = Orv({"plug", "--model", "single-interface", "--serial", "lab7"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_THAT(other.out, HasSubstr("COM3 (sensor LAB7) is /dev/pts/"));
  int third = OpenRaw(Link("COM3"));
  ASSERT_GE(third, 0) << strerror(errno);
  EXPECT_EQ(RoundTrip(third, "one interface\n"), "one interface\n");
  close(third);
}

TEST_F(ServeWithTwoSensors, ARequestThatCannotBeDoneIsRefusedWithNothingChanged) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"plug", "--model", "sideways"}, 2, "--model is two-interface or single-interface, not 'sideways'"},
      {{"plug", "--serial", "ORV/../1"}, 2, "--serial takes 1 to 32 letters and digits"},
      {{"plug", "--serial"}, 2, "--serial needs a serial number"},
      {{"plug", "--colour", "red"}, 2, "unknown argument '--colour'"},
      {{"plug", "--serial", "orv0000001"}, 1, "sensor ORV0000001 is plugged in already, as COM1"},
      {{"unplug"}, 2, "say which port"},
      {{"unplug", "ttyUSB0"}, 2, "write the port as COM1"},
      {{"unplug", "COM1", "--gently"}, 2, "unknown argument '--gently'"},
      {{"unplug", "COM7"}, 1, "COM7 is not served here"},
  };
  Outcome before = Orv({"ports", "--json"});
  ASSERT_EQ(before.status, 0) << before.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Outcome outcome = Orv(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.says));
  }
  // The serve checks for itself what reaches it.
  EXPECT_THAT(AskDirectly("plug --model sideways"), HasSubstr("error --model is two-interface or single-interface"));
  EXPECT_THAT(AskDirectly("unplug COM1 --gently"), HasSubstr("error unknown argument '--gently'"));
  EXPECT_THAT(AskDirectly("replug COM1"), HasSubstr("error this serve does not know the request 'replug'"));
  EXPECT_EQ(Orv({"ports", "--json"}).out, before.out);
  EXPECT_TRUE(serve_->WaitForLine("(sensor ORV000000", 1s).empty()) << "a refused request plugged or pulled a sensor";

  // The driver serves nine sensors: the tenth is refused, and the nine work.
  for (int more = 3; more <= 9; ++more) {
    Outcome plugged = Orv({"plug"});
    ASSERT_EQ(plugged.status, 0) << plugged.err;
    EXPECT_THAT(plugged.out, HasSubstr("(sensor ORV000000" + std::to_string(more) + ") is /dev/pts/"));
  }
  Outcome tenth = Orv({"plug", "--serial", "TENTH"});
  EXPECT_EQ(tenth.status, 1);
  EXPECT_THAT(tenth.err, HasSubstr("nine sensors are plugged in, the most the driver serves"));
  EXPECT_THAT(Orv({"ports"}).out, Not(HasSubstr("TENTH")));
  int ninth = OpenRaw(Link("COM9"));
  EXPECT_EQ(RoundTrip(ninth, "nine\n"), "nine\n");
  close(ninth);
}

TEST(ToolPlug, WithoutARunningServeSaysSo) {
  Scratch scratch;
  for (const auto& args : {std::vector<std::string>{"plug"}, std::vector<std::string>{"unplug", "COM1"}}) {
    Outcome outcome = RunTool(args, scratch.Environment());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("no orv serve is running"));
  }
}

}  // namespace
