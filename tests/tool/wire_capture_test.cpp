// The wire log as a USB capture: a short session through a served port,
// read back by tshark while the serve still runs, shows the class requests,
// the serial-state notification and the bulk data with the values that
// crossed.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.h"

namespace {

using orv_tool_test::Outcome;
using orv_tool_test::RunningTool;
using orv_tool_test::RunTool;
using orv_tool_test::Scratch;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// One row per packet: the fields asked for, tab-separated.
std::vector<std::vector<std::string>> Decode(const std::string& capture, const std::vector<std::string>& fields) {
  std::string command = "tshark -r '" + capture + "' -T fields -E separator=/t";
  for (const std::string& field : fields) command += " -e " + field;
  command += " 2>/dev/null";
  std::vector<std::vector<std::string>> rows;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return rows;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> row;
    std::stringstream split(text);
    std::string cell;
    while (std::getline(split, cell, '\t')) row.push_back(cell);
    row.resize(fields.size());
    rows.push_back(row);
  }
  pclose(pipe);
  return rows;
}

bool HaveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

TEST(WireCapture, TsharkDecodesTheClassRequestsTheSerialStateAndTheBulkData) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/packages.sh lists it for the tests)";
  Scratch scratch;
  std::string capture = scratch / "wire.pcap";
  RunningTool serve({"serve", "--wire-log", capture, "--time-limit", "60"}, scratch.Environment());
  ASSERT_FALSE(serve.WaitForLine("serving", 30s).empty());

  int fd = open((scratch / "run/orv/COM1").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSANOW, &t);
  ASSERT_FALSE(serve.WaitForLine("COM1: set to 115200", 10s).empty());
  const std::string text = "through the wire";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  std::string back;
  char buffer[64];
  for (int tries = 0; tries < 50 && back.size() < text.size(); ++tries) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) back.append(buffer, size_t(got));
  }
  EXPECT_EQ(back, text);
  Outcome dsr = RunTool({"sensor", "COM1", "--dsr", "on"}, scratch.Environment());
  ASSERT_EQ(dsr.status, 0) << dsr.err;
  ASSERT_FALSE(serve.WaitForLine("the sensor: DSR on", 10s).empty());
  // Speed 0 hangs the line up: DTR goes down, RTS stays.
  cfsetspeed(&t, B0);
  tcsetattr(fd, TCSANOW, &t);
  ASSERT_FALSE(serve.WaitForLine("hang-up (speed 0)", 10s).empty());
  std::this_thread::sleep_for(300ms);  // the serve writes what gathered every 50 ms

  // Read while the serve runs: the file is written as the session goes.
  auto rows = Decode(capture, {"usb.irp_info.direction", "usbcom.control.request_code", "usbcom.control.value",
                               "usbcom.control.payload", "usbcom.interrupt.notification_code",
                               "usbcom.interrupt.payload", "usb.endpoint_address", "usb.capdata"});
  ASSERT_FALSE(rows.empty()) << "tshark read nothing from " << capture;
  std::vector<std::string> lineCodings, controlLines, serialStates;
  std::string bulkOut, bulkIn;
  for (const auto& row : rows) {
    if (row[1] == "0x20") lineCodings.push_back(row[3]);
    if (row[1] == "0x22") controlLines.push_back(row[2]);
    if (row[4] == "0x20") serialStates.push_back(row[5]);
    if (row[6] == "0x02") bulkOut += row[7];
    if (row[6] == "0x82") bulkIn += row[7];
  }
  // 115200 baud, one stop bit, no parity, 8 data bits.
  EXPECT_THAT(lineCodings, Contains("00c20100000008"));
  // DTR and RTS up at open, DTR down at the hang-up.
  EXPECT_THAT(controlLines, Contains("3"));
  EXPECT_THAT(controlLines, Contains("2"));
  // The notification's wValue, wIndex, wLength, then the state: DSR.
  EXPECT_THAT(serialStates, Contains(::testing::EndsWith("02000200")));
  EXPECT_THAT(bulkOut, HasSubstr(Hex(text)));
  EXPECT_THAT(bulkIn, HasSubstr(Hex(text)));
  close(fd);

  serve.Signal(SIGTERM);
  Outcome end = serve.Wait(30s);
  EXPECT_EQ(end.status, 0) << end.out << end.err;
  // Every packet is whole: tshark reads the finished file to its end without complaint.
  std::string check = "tshark -r '" + capture + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
