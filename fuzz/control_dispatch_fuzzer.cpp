// Requests from an application on an open port: any control code with any
// input and output lengths and contents, mixed with reads, writes, cancels,
// time passing and data or line changes from the sensor. Each request must end
// exactly once (the I/O manager and the verifier see to the count), and the
// close, the removal and the unload that follow must find the port quiet.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/platform/nt_serial.h"
#include "fuzz_input.h"
#include "machine_session.h"

namespace {

const ULONG kSerialCodes[] = {
    IOCTL_SERIAL_SET_BAUD_RATE,     IOCTL_SERIAL_SET_QUEUE_SIZE,      IOCTL_SERIAL_SET_LINE_CONTROL,
    IOCTL_SERIAL_SET_BREAK_ON,      IOCTL_SERIAL_SET_BREAK_OFF,       IOCTL_SERIAL_IMMEDIATE_CHAR,
    IOCTL_SERIAL_SET_TIMEOUTS,      IOCTL_SERIAL_GET_TIMEOUTS,        IOCTL_SERIAL_SET_DTR,
    IOCTL_SERIAL_CLR_DTR,           IOCTL_SERIAL_RESET_DEVICE,        IOCTL_SERIAL_SET_RTS,
    IOCTL_SERIAL_CLR_RTS,           IOCTL_SERIAL_SET_XOFF,            IOCTL_SERIAL_SET_XON,
    IOCTL_SERIAL_GET_WAIT_MASK,     IOCTL_SERIAL_SET_WAIT_MASK,       IOCTL_SERIAL_WAIT_ON_MASK,
    IOCTL_SERIAL_PURGE,             IOCTL_SERIAL_GET_BAUD_RATE,       IOCTL_SERIAL_GET_LINE_CONTROL,
    IOCTL_SERIAL_GET_CHARS,         IOCTL_SERIAL_SET_CHARS,           IOCTL_SERIAL_GET_HANDFLOW,
    IOCTL_SERIAL_SET_HANDFLOW,      IOCTL_SERIAL_GET_MODEMSTATUS,     IOCTL_SERIAL_GET_COMMSTATUS,
    IOCTL_SERIAL_XOFF_COUNTER,      IOCTL_SERIAL_GET_PROPERTIES,      IOCTL_SERIAL_GET_DTRRTS,
    IOCTL_SERIAL_LSRMST_INSERT,     IOCTL_SERIAL_CONFIG_SIZE,         IOCTL_SERIAL_GET_COMMCONFIG,
    IOCTL_SERIAL_SET_COMMCONFIG,    IOCTL_SERIAL_GET_STATS,           IOCTL_SERIAL_CLEAR_STATS,
    IOCTL_SERIAL_GET_MODEM_CONTROL, IOCTL_SERIAL_SET_MODEM_CONTROL,   IOCTL_SERIAL_SET_FIFO_CONTROL,
    IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE,
    IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS,
};
constexpr size_t kCodeCount = sizeof(kSerialCodes) / sizeof(kSerialCodes[0]);
constexpr size_t kMaxBuffer = 600;

// A request in flight with the buffers it was given, which must outlive it.
struct InFlight {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  emu::PendingIo io;
};

ULONG PickCode(fuzz::Input& input) {
  uint8_t selector = input.Byte();
  if (selector < 0xE0) return kSerialCodes[selector % kCodeCount];
  return input.Dword();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  fuzz::MachineSession session;
  session.Sensor().SetLoopback((input.Byte() & 1) != 0);
  reliability::Plugged* plugged = session.PlugAndStart();
  if (plugged == nullptr || !NT_SUCCESS(plugged->arrival.start)) return 0;
  emu::DeviceFile file = session.Open();
  if (!file.IsOpen()) return 0;

  std::vector<std::unique_ptr<InFlight>> requests;
  for (int step = 0; step < 48 && !input.Empty(); ++step) {
    auto request = std::make_unique<InFlight>();
    switch (input.Byte() % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        ULONG code = PickCode(input);
        size_t inputLength = input.Word() % kMaxBuffer;
        request->output.assign(input.Word() % kMaxBuffer, 0xCC);
        request->input = input.Bytes(inputLength);
        request->io = file.DeviceControlAsync(code, request->input, request->output);
        break;
      }
      case 4:
        request->output.assign(input.Word() % kMaxBuffer, 0);
        request->io = file.ReadAsync(request->output);
        break;
      case 5:
        request->input = input.Bytes(input.Word() % kMaxBuffer);
        request->io = file.WriteAsync(request->input);
        break;
      case 6:
        emu::AdvanceClock(int64_t{input.Byte()} * 10000);
        continue;
      case 7: {
        uint8_t what = input.Byte();
        if (what < 0x80) {
          session.Sensor().InjectReceived(input.Bytes(what));
        } else if (what < 0xC0) {
          session.Sensor().SendSerialState(input.Word());
        } else if (!requests.empty()) {
          requests[what % requests.size()]->io.Cancel();
        }
        emu::WaitForIdle();
        continue;
      }
    }
    emu::WaitForIdle();
    requests.push_back(std::move(request));
  }
  // As an application would before closing: cancel what is still in flight.
  // (Cleanup leaves a counting XOFF counter to run to its own timeout, which an
  // input may set to weeks.) The close then ends what is left queued, and each
  // request is waited for.
  for (auto& request : requests) request->io.Cancel();
  file.Close();
  for (auto& request : requests) request->io.Wait();
  return 0;
}
