// A complete program: build a machine, plug a Tivane Orv sensor with a
// loopback plug, open its COM port with the Win32 API, set it up, write a
// line, read it back, and shut down with the unload checks.
//
//   example_serial_loopback [--real-clock]
//
// Exit status 0 when the line came back and the machine shut down clean.
#include <cstdio>
#include <cstring>
#include <string>

#include "emu/machine/machine.h"
#include "emu/win32/win32_comm.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "%s failed: error %lu\n", what, static_cast<unsigned long>(GetLastError()));
  return 1;
}

// What an application does with the port; nothing here knows it is emulated.
int TalkToPort(const std::string& portName) {
  std::string path = "\\\\.\\" + portName;
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (port == INVALID_HANDLE_VALUE) return Fail("CreateFileA");

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return Fail("GetCommState");
  if (!BuildCommDCBA("baud=115200 parity=n data=8 stop=1", &dcb)) return Fail("BuildCommDCBA");
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  if (!SetCommState(port, &dcb)) return Fail("SetCommState");

  // Return what has arrived after 100 ms of quiet, or after 2 s at most.
  COMMTIMEOUTS timeouts{100, 0, 2000, 0, 1000};
  if (!SetCommTimeouts(port, &timeouts)) return Fail("SetCommTimeouts");

  const char line[] = "hello, sensor\r\n";
  DWORD written = 0;
  if (!WriteFile(port, line, sizeof line - 1, &written, nullptr)) return Fail("WriteFile");

  char echo[64] = {};
  DWORD read = 0;
  if (!ReadFile(port, echo, sizeof echo, &read, nullptr)) return Fail("ReadFile");
  std::printf("%s: wrote %lu bytes, read back %lu: %.*s", portName.c_str(),
              static_cast<unsigned long>(written), static_cast<unsigned long>(read),
              static_cast<int>(read), echo);

  CloseHandle(port);
  return read == written && std::memcmp(echo, line, read) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  emu::machine::MachineOptions options;
  if (argc > 1 && std::strcmp(argv[1], "--real-clock") == 0) options.clock = emu::machine::Clock::Real;

  emu::machine::Machine machine(options);
  if (!NT_SUCCESS(machine.LoadDriver())) {
    std::fprintf(stderr, "the driver did not load\n");
    return 1;
  }
  emu::machine::Sensor& sensor = machine.Plug();  // loopback plug by default
  if (!NT_SUCCESS(sensor.StartStatus()) || sensor.PortName().empty()) {
    std::fprintf(stderr, "the sensor did not start (status 0x%08lx)\n",
                 static_cast<unsigned long>(sensor.StartStatus()));
    return 1;
  }

  int result = TalkToPort(sensor.PortName());

  devices::LineCoding coding = sensor.LineCoding();
  std::printf("line coding on the wire: %u baud, %u data bits; %zu class requests in the wire log\n",
              static_cast<unsigned>(coding.dteRate), static_cast<unsigned>(coding.dataBits),
              sensor.Wire().Count(emu::usb::WireKind::Control));

  emu::machine::ShutdownReport report = machine.Shutdown();
  for (const auto& finding : report.reports) {
    std::fprintf(stderr, "verifier: %s: %s\n", finding.rule.c_str(), finding.detail.c_str());
  }
  return result == 0 && report.Clean() ? 0 : 1;
}
