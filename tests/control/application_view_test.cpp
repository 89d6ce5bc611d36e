// The control and minor requests as an application issues them through a
// handle: the I/O manager builds the requests, copies the input into the
// system buffer and copies Information bytes of the answer back out.
#include "control_fixture.h"
#include "emu/kernel/io_user_requests.h"

namespace control_test {
namespace {

class ApplicationView : public ControlTest {
 protected:
  const char16_t* DeviceName() const override { return u"\\Device\\TIV_USB0"; }
};

TEST_F(ApplicationView, ConfiguresAndQueriesThePortThroughAHandle) {
  emu::OpenResult open = emu::OpenDevice(u"\\Device\\TIV_USB0");
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  emu::DeviceFile& file = open.file;

  SERIAL_BAUD_RATE rate{9600};
  EXPECT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_BAUD_RATE, emu::BytesOf(rate)).status,
            STATUS_SUCCESS);
  SERIAL_LINE_CONTROL line{STOP_BITS_2, EVEN_PARITY, 7};
  EXPECT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_LINE_CONTROL, emu::BytesOf(line)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(CharacterTime(Port()), 1042u * 11);

  SERIAL_BAUD_RATE readBack{0};
  emu::IoResult got =
      file.DeviceControl(IOCTL_SERIAL_GET_BAUD_RATE, {}, emu::WritableBytesOf(readBack));
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(got.information, 4u);
  EXPECT_EQ(readBack.BaudRate, 9600u);

  // A short output buffer: refused, and nothing is copied back.
  uint8_t tooSmall[2] = {0xAA, 0xAA};
  got = file.DeviceControl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, tooSmall);
  EXPECT_EQ(got.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooSmall[0], 0xAA);

  Port()->LineErrors = SERIAL_ERROR_BREAK;
  SERIAL_STATUS status{};
  got = file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, emu::WritableBytesOf(status));
  EXPECT_EQ(got.information, sizeof(SERIAL_STATUS));
  EXPECT_EQ(status.Errors, (ULONG)SERIAL_ERROR_BREAK);

  FILE_STANDARD_INFORMATION standard;
  std::memset(&standard, 0xCD, sizeof(standard));
  got = file.QueryInformation(FileStandardInformation, emu::WritableBytesOf(standard));
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(got.information, 24u);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 0);
  EXPECT_FALSE(standard.Directory);

  EXPECT_EQ(file.Flush().status, STATUS_SUCCESS);

  // An immediate character stays outstanding until it is cancelled.
  uint8_t character = 'Z';
  emu::PendingIo immediate =
      file.DeviceControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, std::span<const uint8_t>(&character, 1));
  EXPECT_EQ(immediate.DispatchStatus(), STATUS_PENDING);
  EXPECT_FALSE(immediate.Done());
  EXPECT_TRUE(immediate.Cancel());
  EXPECT_EQ(immediate.Wait().status, STATUS_CANCELLED);

  file.Close();
  EXPECT_EQ(Port()->PendingRequests, 1);
}

}  // namespace
}  // namespace control_test
