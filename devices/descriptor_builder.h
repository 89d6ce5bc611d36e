// Builds configuration descriptor sets byte by byte, in any shape a test wants:
// the sensor's usual layouts, odd interface numbers, padding to a given size,
// counts that do not match what follows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace devices {

struct EndpointSpec {
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 64;
  uint8_t interval = 0;
};

struct InterfaceSpec {
  uint8_t number = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  // Class-specific descriptors that follow the interface descriptor, whole.
  std::vector<std::vector<uint8_t>> classDescriptors;
  std::vector<EndpointSpec> endpoints;
  // When set, written as bNumEndpoints instead of the real count.
  std::optional<uint8_t> numEndpointsOverride;
};

struct ConfigurationSpec {
  uint8_t configurationValue = 1;
  uint8_t bmAttributes = 0xA0;  // bus powered, remote wake-up
  uint8_t maxPower = 50;        // 100 mA
  std::vector<InterfaceSpec> interfaces;
  // When set, written as bNumInterfaces instead of the real count.
  std::optional<uint8_t> numInterfacesOverride;
  // When larger than the natural size, filler class descriptors bring the set
  // to exactly this many bytes (never one byte more than natural).
  size_t padTo = 0;
};

std::vector<uint8_t> BuildConfiguration(const ConfigurationSpec& plan);

// Endpoint addresses of the sensor's pipes.
inline constexpr uint8_t kNotifyEndpoint = 0x81;   // interrupt IN
inline constexpr uint8_t kBulkInEndpoint = 0x82;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;

// The communications function: a control interface with the interrupt-IN
// endpoint and a data interface with the two bulk endpoints, numbered from
// `firstInterface`.
ConfigurationSpec TwoInterfaceLayout(uint8_t firstInterface = 0);
// All three endpoints on one interface with the given number.
ConfigurationSpec SingleInterfaceLayout(uint8_t interfaceNumber = 0);

std::vector<uint8_t> SensorDeviceDescriptor(uint16_t vendorId = 0x7E1A, uint16_t productId = 0x0C01);

}  // namespace devices
