// The driver's start on a sensor that sends any configuration descriptor set:
// reading it (twice when wTotalLength asks for more), selecting it, finding
// its pipes. Whatever the bytes, the start either fails cleanly or the port
// works: it opens, takes a write and closes, and the removal that follows
// leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MachineSession session;
  session.Sensor().SetConfigurationBytes(std::vector<uint8_t>(data, data + size));
  reliability::Plugged* plugged = session.PlugAndStart();
  if (plugged != nullptr && NT_SUCCESS(plugged->arrival.start)) {
    emu::DeviceFile file = session.Open();
    if (file.IsOpen()) {
      const uint8_t byte = 0x55;
      (void)file.WriteAsync(std::span<const uint8_t>(&byte, 1));
      emu::WaitForIdle();
      file.Close();
    }
  }
  return 0;
}
