// The co-installer's reading of the digits behind "COM" in a PortName: any
// text, never undefined behaviour, and the value of short digit strings exact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "coinstaller/parse_signed_decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int value = ParseSignedDecimal(text.c_str());

  // A plain run of at most nine digits is its number, whatever precedes or
  // follows the text's first NUL.
  std::string digits = text.substr(0, text.find('\0'));
  if (!digits.empty() && digits.size() <= 9 &&
      digits.find_first_not_of("0123456789") == std::string::npos) {
    if (value != std::atoi(digits.c_str())) std::abort();
  }
  return 0;
}
