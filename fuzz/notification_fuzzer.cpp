// Serial-state notifications of any length and content on the interrupt pipe
// of a started, open port, mixed with bulk data and with status queries
// between them. The input is a list of (length, bytes) notifications; a zero
// length stands for a burst of received data instead.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/platform/nt_serial.h"
#include "fuzz_input.h"
#include "machine_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  fuzz::MachineSession session;
  session.Sensor().SetLoopback(false);
  session.Sensor().SetInOverrun(input.Byte() & 0x0F);
  reliability::Plugged* plugged = session.PlugAndStart();
  if (plugged == nullptr || !NT_SUCCESS(plugged->arrival.start)) return 0;
  emu::DeviceFile file = session.Open();
  if (!file.IsOpen()) return 0;

  ULONG mask = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING | SERIAL_EV_ERR |
               SERIAL_EV_BREAK | SERIAL_EV_RXCHAR;
  file.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, emu::BytesOf(mask));
  ULONG events = 0;
  emu::PendingIo wait =
      file.DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, emu::WritableBytesOf(events));

  for (int round = 0; round < 32 && !input.Empty(); ++round) {
    uint8_t length = input.Byte();
    if (length == 0) {
      session.Sensor().InjectReceived(input.Bytes(input.Byte()));
    } else {
      session.Sensor().SendRawNotification(input.Bytes(length));
    }
    emu::WaitForIdle();
    ULONG modem = 0;
    file.DeviceControl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, emu::WritableBytesOf(modem));
    SERIAL_STATUS status{};
    file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, emu::WritableBytesOf(status));
    if (wait.Done()) {
      wait = file.DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, emu::WritableBytesOf(events));
    }
  }
  file.Close();
  wait.Wait();
  return 0;
}
