// The orv program as a person runs it: the demonstration, the property page,
// the registry and port list it leaves, the errors that say what to do, and a
// served port's life from start to interruption.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tool_process.h"

namespace {

using orv_tool_test::Outcome;
using orv_tool_test::RunningTool;
using orv_tool_test::RunTool;
using orv_tool_test::Scratch;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps CR LF pairs and image bytes exactly as stored. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A machine the demonstration set up, shared by the tests that look at it.
class AfterDemo : public ::testing::Test {
 protected:
  // The demonstration runs once for the whole suite, before any fixture object exists, which is
  // why its results live in static pointers. Its exit status is not checked here but in the first
  // test.
  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    demo_ = new Outcome(RunTool({"demo", "--mib", "1"}, scratch_->Environment()));
  }
  // Deleting the scratch object removes the directory, so this has to wait until the last test of
  // the suite has run.
  static void TearDownTestSuite() {
    delete demo_;
    delete scratch_;
  }
  // Uses the demonstration's own environment, so each command finds the state that run saved.
  static Outcome Run(const std::vector<std::string>& args) { return RunTool(args, scratch_->Environment()); }
  static Scratch* scratch_;
  static Outcome* demo_;
};
Scratch* AfterDemo::scratch_ = nullptr;
Outcome* AfterDemo::demo_ = nullptr;

TEST_F(AfterDemo, DemoEndsWithItsReportAndKeepsTheStateInTheDefaultPlace) {
  ASSERT_EQ(demo_->status, 0) << demo_->out << demo_->err;
  EXPECT_THAT(demo_->out, HasSubstr("loaded the driver UsbTivOrv"));
  EXPECT_THAT(demo_->out, HasSubstr("set up with the co-installer as COM1"));
  EXPECT_THAT(demo_->out, HasSubstr("1.0 MiB out through COM1 and back from the loopback plug, byte-exact"));
  // One MiB is 1024 x 1024 = 1048576 bytes, and the loopback plug returns each of them, so both
  // counters show the same number.
  EXPECT_THAT(demo_->out, HasSubstr("1048576 bytes transmitted, 1048576 received"));
  EXPECT_THAT(demo_->out, HasSubstr("events seen: DSR RLSD RING BREAK ERR"));
  EXPECT_THAT(demo_->out, HasSubstr("COM1 is no longer published"));
  EXPECT_THAT(demo_->out, HasSubstr("no verifier report"));
  EXPECT_THAT(demo_->out, HasSubstr("report: every step did what it should"));
  EXPECT_THAT(demo_->out, Not(HasSubstr("FAILED")));
  // No --state option was given, so the path follows from XDG_STATE_HOME, which the scratch
  // environment sets to its `state` directory.
  EXPECT_TRUE(std::filesystem::exists(scratch_->Path() / "state/orv/machine.reg"));
  // Not a terminal: no progress bar drawn over the lines.
  EXPECT_THAT(demo_->out, Not(HasSubstr("\r")));
}

TEST_F(AfterDemo, PropsShowsTheBiometricPageAndDrawsItAtThePagesSize) {
  std::string png = *scratch_ / "page.png";
  // The port name is given in lower case on purpose: the command has to accept it as COM1.
  Outcome props = Run({"props", "com1", "--png", png});
  ASSERT_EQ(props.status, 0) << props.out << props.err;
  EXPECT_THAT(props.out, HasSubstr("Tivane Orv biometric sensor"));
  EXPECT_THAT(props.out, HasSubstr("Serial Number : ORV0000001"));
  EXPECT_THAT(props.out, HasSubstr("Tivane   OrvPropertyPage.dll   V1.2.0.4"));
  EXPECT_THAT(props.out, HasSubstr("Copyright (C) Tivane. All rights reserved."));

  unsigned long width = 0, height = 0;
  // The size is located from its end. The output holds other parentheses, such as the one in
  // "(C)", so the search goes back from " pixels)" to the nearest opening one.
  size_t said = props.out.find(" pixels)");
  ASSERT_NE(said, std::string::npos) << props.out;
  size_t open = props.out.rfind('(', said);
  ASSERT_EQ(std::sscanf(props.out.c_str() + open, "(%lu x %lu pixels)", &width, &height), 2) << props.out;
  std::string image = ReadFile(png);
  // The 24 bytes are the 8-byte signature, the first chunk's length and type, then width and
  // height at offsets 16 and 20. Stopping here on a shorter file keeps the indexing below in
  // range.
  ASSERT_GE(image.size(), 24u);
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(image.substr(12, 4), "IHDR");
  // PNG stores numbers with the high byte first. Each char passes through uint8_t because a signed
  // char would spread its sign bit: the width 386 is stored as 00 00 01 82, and 0x82 has to count
  // as 130 to give 256 + 130.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(image[at])) << 24) | (uint32_t(uint8_t(image[at + 1])) << 16) |
           (uint32_t(uint8_t(image[at + 2])) << 8) | uint32_t(uint8_t(image[at + 3]));
  };
  // The header must agree with the size the command printed; the fixed numbers below then pin both
  // to the expected page.
  EXPECT_EQ(be32(16), width);
  EXPECT_EQ(be32(20), height);
  // The page's dialog template, 258 x 262 dialog units in its 8-point font.
  EXPECT_EQ(be32(16), 386u);
  EXPECT_EQ(be32(20), 349u);
}

TEST_F(AfterDemo, RegistryAndPortsShowTheInstalledSensor) {
  Outcome registry = Run({"registry"});
  ASSERT_EQ(registry.status, 0) << registry.err;
  EXPECT_THAT(registry.out, HasSubstr("Windows Registry Editor Version 5.00"));
  EXPECT_THAT(registry.out, HasSubstr("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\UsbTivOrv]"));
  EXPECT_THAT(registry.out, HasSubstr("\"PortName\"=\"COM1\""));
  EXPECT_THAT(registry.out, Not(HasSubstr("\r")));

  Outcome ports = Run({"ports"});
  ASSERT_EQ(ports.status, 0) << ports.err;
  // The pattern allows any number of spaces between columns, so a change of column width does not
  // break it.
  EXPECT_THAT(ports.out, testing::ContainsRegex("COM1 +ORV0000001 +Tivane Orv biometric sensor +installed"));

  // No serve runs: read from the state file.
  Outcome json = Run({"ports", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // One line is expected per expression, in the same order. JSON false and null come back as
  // Python's False and None; the terminal is null because nothing is serving the port.
  EXPECT_EQ(orv_tool_test::JsonValues(*scratch_, json.out,
                                      {"d['live']", "len(d['ports'])", "d['ports'][0]['port']", "d['ports'][0]['serial']",
                                       "d['ports'][0]['state']", "d['ports'][0]['terminal']"}),
            "False\n1\nCOM1\nORV0000001\ninstalled\nNone\n");
}

TEST(ToolDemo, JsonGivesTheReportAsOneObject) {
  Scratch scratch;
  Outcome demo = RunTool({"demo", "--mib", "1", "--json"}, scratch.Environment());
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  // Only stdout is parsed, and Python's reader rejects extra text around the object, so a stray
  // progress line there would fail the comparison. The last expression searches the list of steps
  // for one that contains the text.
  EXPECT_EQ(orv_tool_test::JsonValues(scratch, demo.out,
                                      {"d['ok']", "d['port']", "d['data']['bytes']", "d['data']['byteExact']",
                                       "d['statistics']['transmitted']", "d['statistics']['received']",
                                       "d['modemLines']['dsr']", "'BREAK' in d['events']", "d['lineErrors']",
                                       "d['surpriseRemoval']['portWentAway']", "d['shutdown']['clean']",
                                       "d['failures']", "any('set up with the co-installer as COM1' in s for s in d['steps'])"}),
            "True\nCOM1\n1048576\nTrue\n1048576\n1048576\nTrue\nTrue\n['break', 'parity']\nTrue\nTrue\n[]\nTrue\n");
}

TEST(ToolCommandLine, EveryCommandHasHelp) {
  for (const char* command : {"demo", "serve", "ports", "props", "registry", "sensor", "plug", "unplug"}) {
    SCOPED_TRACE(command);
    // The empty map leaves both XDG variables unset, so help has to work without them.
    Outcome help = RunTool({command, "--help"}, {});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the usage line.
    EXPECT_EQ(help.out.rfind(std::string("usage: orv ") + command, 0), 0u) << help.out;
  }
  Outcome overall = RunTool({"--help"}, {});
  EXPECT_EQ(overall.status, 0);
  EXPECT_THAT(overall.out, HasSubstr("Start with `orv demo`"));
}

TEST(ToolCommandLine, MistakesAreRefusedWithWhatToDo) {
  // One directory serves all rows. No demonstration has run in it, which is what the COM4 row
  // depends on.
  Scratch scratch;
  struct Case {
    std::vector<std::string> args;
    // In the table, 2 stands for a command line that is itself wrong, and 1 for a well-formed
    // command that cannot be carried out, such as an unknown port or an unwritable log.
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{}, 2, "usage: orv"},
      {{"dmeo"}, 2, "there is no command 'dmeo'"},
      {{"props"}, 2, "e.g. `orv props COM1`"},
      {{"props", "ttyS0"}, 2, "write it as COM1"},
      {{"props", "COM4"}, 1, "run `orv demo` first"},
      {{"demo", "--mib", "0"}, 2, "from 1 to 256"},
      {{"demo", "--mib"}, 2, "--mib needs a value"},
      {{"serve", "--sensors", "10"}, 2, "from 1 to 9"},
      {{"serve", "--model", "round"}, 2, "two-interface or single-interface"},
      {{"--state"}, 2, "--state needs a file name"},
      {{"ports", "extra"}, 2, "unknown argument 'extra'"},
      // An option's value may not be the next option.
      {{"serve", "--wire-log", "--time-limit", "1"}, 2, "--wire-log needs a value, not the option '--time-limit'"},
      {{"--state", "--help", "ports"}, 2, "--state needs a file name"},
      // A wire log that cannot be written is found before serving starts.
      {{"serve", "--wire-log", "/nonexistent-directory/wire.log", "--time-limit", "30"}, 1,
       "cannot write the wire log /nonexistent-directory/wire.log"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined arguments label a failure; the first row has none, so its label is empty.
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Outcome outcome = RunTool(c.args, scratch.Environment());
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.says));
  }
}

TEST(ToolState, ADamagedStateFileIsNamedAndLeftAlone) {
  Scratch scratch;
  std::string state = scratch / "broken.reg";
  // The header is valid, but the key lacks its closing bracket and the dword value is not
  // hexadecimal.
  const std::string damaged = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\r\n\"x\"=dword:zz\r\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(state, std::ios::binary) << damaged;
  for (const char* command : {"ports", "registry"}) {
    SCOPED_TRACE(command);
    Outcome outcome = RunTool({"--state", state, command}, scratch.Environment());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("damaged"));
    EXPECT_THAT(outcome.err, HasSubstr("--state FILE"));
  }
  // Compared byte for byte after both commands, so a rewrite, even a repaired one, would fail.
  EXPECT_EQ(ReadFile(state), damaged);
}

TEST(ToolServe, ASecondServeOnTheSameStateIsRefusedAndTheFirstGoesOn) {
  Scratch scratch;
  RunningTool first({"serve", "--time-limit", "60"}, scratch.Environment());
  // The second serve may start only once the first is up; otherwise either could win the state and
  // the test would depend on timing.
  ASSERT_FALSE(first.WaitForLine("serving", std::chrono::seconds(30)).empty());
  // If this one were accepted by mistake, its 30-second limit would end it before RunTool's
  // default limit of 60 seconds kills it.
  Outcome second = RunTool({"serve", "--time-limit", "30"}, scratch.Environment());
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("another orv serve (process "));
  EXPECT_THAT(second.out, Not(HasSubstr("serving")));
  // The first still owns its link and its list entry.
  EXPECT_TRUE(std::filesystem::is_symlink(scratch.Path() / "run/orv/COM1"));
  EXPECT_THAT(RunTool({"ports"}, scratch.Environment()).out, HasSubstr("served at"));
  first.Signal(SIGTERM);
  Outcome end = first.Wait(std::chrono::seconds(30));
  // Status 0 shows that serve handled SIGTERM and ended by itself; a process killed by the signal
  // would be reported as -1.
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_THAT(end.out, HasSubstr("state saved to"));
}

TEST(ToolServe, AStateThatCannotBeSavedIsReportedAndNotCalledSaved) {
  Scratch scratch;
  // A directory already sits where the state file should go, so the file cannot be put in its
  // place.
  std::filesystem::create_directory(scratch.Path() / "a-directory");
  // The half-second limit ends serving without a signal, which leads to the attempt to save.
  Outcome outcome = RunTool({"--state", scratch / "a-directory", "serve", "--time-limit", "0.5"}, scratch.Environment());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("cannot replace"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("saved")));
}

TEST(ToolServe, ServesAPortUntilInterruptedThenCleansUp) {
  Scratch scratch;
  std::string wire = scratch / "wire.log";
  RunningTool serve({"serve", "--wire-log", wire, "--time-limit", "60"}, scratch.Environment());
  // This wait has to come before the one for "serving", because waiting for a later line throws
  // away those printed before it.
  std::string line = serve.WaitForLine("COM1 (sensor ORV0000001) is ", std::chrono::seconds(30));
  ASSERT_FALSE(line.empty()) << "serve did not offer COM1";
  // The terminal's path lies between " is " and the next comma: from "... is T, ..." the first cut
  // leaves "T, ..." and the second leaves "T".
  std::string terminal = line.substr(line.find(" is ") + 4);
  terminal = terminal.substr(0, terminal.find(','));
  ASSERT_FALSE(serve.WaitForLine("serving", std::chrono::seconds(10)).empty());

  // Found where it is said to be.
  std::filesystem::path link = scratch.Path() / "run/orv/COM1";
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), terminal);
  Outcome ports = RunTool({"ports"}, scratch.Environment());
  EXPECT_THAT(ports.out, HasSubstr("served at " + terminal));

  // A program sets 57600 with RTS/CTS and sends a line; it comes back.
  int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  // Raw mode switches off echo, line editing and newline translation, any of which could change
  // the bytes or add to them.
  cfmakeraw(&t);
  t.c_cflag |= CRTSCTS;
  cfsetspeed(&t, B57600);
  t.c_cc[VMIN] = 0;
  // VTIME counts tenths of a second, so with VMIN at 0 a read gives up after 2 seconds instead of
  // blocking for ever.
  t.c_cc[VTIME] = 20;
  tcsetattr(fd, TCSANOW, &t);
  // Serve has to report the new settings before anything is written, so the line travels at 57600.
  EXPECT_FALSE(serve.WaitForLine("COM1: set to 57600 8N1, RTS/CTS", std::chrono::seconds(10)).empty());
  const std::string sent = "through the driver and back\n";
  ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::string echoed;
  char buffer[64];
  // The echo may arrive in pieces. Twenty tries of at most 2 seconds bound the wait at about 40
  // seconds.
  for (int tries = 0; tries < 20 && echoed.size() < sent.size(); ++tries) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) echoed.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  EXPECT_EQ(echoed, sent);

  serve.Signal(SIGTERM);
  Outcome end = serve.Wait(std::chrono::seconds(30));
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_THAT(end.out, HasSubstr("nothing leaked, no verifier report"));
  // is_symlink looks at the link itself, so a leftover one is noticed even when the terminal it
  // points to is gone.
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link outlived serve";
  EXPECT_THAT(ReadFile(scratch / "run/orv/ports"), Not(HasSubstr("COM1")));
  // Read only after serve has ended, when nothing more can be added to the log.
  std::string log = ReadFile(wire);
  EXPECT_THAT(log, HasSubstr("COM1 control SET_LINE_CODING 57600 8N1"));
  // The sent line is 28 bytes long and is expected as a single transfer of that size.
  EXPECT_THAT(log, HasSubstr("COM1 bulk-out " + std::to_string(sent.size()) + " bytes"));
  // The close resets the pipes it aborted, and the log says which reset.
  EXPECT_THAT(log, testing::ContainsRegex("COM1 reset 0x8[12] \\((SYNC_)?RESET_PIPE\\)"));
}

}  // namespace
