/*
 * Turns a plan of interfaces and endpoints into the flat run of bytes a USB host reads as a
 * configuration descriptor set. BuildConfiguration writes the header with an empty length, appends
 * the interfaces in plan order, pads if asked, and fills in the length last, when the size is
 * known. The two layout functions return plans rather than bytes, so a caller can still change one
 * before it is built.
 */
#include "devices/descriptor_builder.h"

#include <algorithm>
#include <stdexcept>

namespace devices {
namespace {

// Low byte first, as USB descriptors need: 0x0110 goes out as 10 01.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v & 0xFF));
  out.push_back(uint8_t(v >> 8));
}

void AppendInterface(std::vector<uint8_t>& out, const InterfaceSpec& iface) {
  // The override changes this count byte alone; every endpoint in the plan is still written below.
  uint8_t endpoints = iface.numEndpointsOverride.value_or(uint8_t(iface.endpoints.size()));
  out.insert(out.end(), {9, 0x04, iface.number, iface.alternateSetting, endpoints,
                         iface.interfaceClass, iface.interfaceSubClass, iface.interfaceProtocol, 0});
  for (const auto& d : iface.classDescriptors) out.insert(out.end(), d.begin(), d.end());
  for (const EndpointSpec& ep : iface.endpoints) {
    out.insert(out.end(), {7, 0x05, ep.address, ep.attributes});
    Put16(out, ep.maxPacketSize);
    out.push_back(ep.interval);
  }
}

// Filler class-specific descriptors of `bytes` bytes in all (bytes != 1).
void AppendFiller(std::vector<uint8_t>& out, size_t bytes) {
  while (bytes > 0) {
    size_t chunk = std::min<size_t>(bytes, 255);
    // A descriptor needs at least its length and type bytes. With 256 bytes left, the chunk drops
    // from 255 to 253 and the next one takes the remaining 3.
    if (bytes - chunk == 1) chunk -= 2;  // never leave a single byte behind
    out.push_back(uint8_t(chunk));
    out.push_back(0x24);  // class-specific interface descriptor
    out.insert(out.end(), chunk - 2, uint8_t(0xFF));
    bytes -= chunk;
  }
}

}  // namespace

std::vector<uint8_t> BuildConfiguration(const ConfigurationSpec& plan) {
  std::vector<uint8_t> out = {9, 0x02, 0, 0};
  out.push_back(plan.numInterfacesOverride.value_or(uint8_t(plan.interfaces.size())));
  out.insert(out.end(), {plan.configurationValue, 0, plan.bmAttributes, plan.maxPower});
  for (const InterfaceSpec& iface : plan.interfaces) AppendInterface(out, iface);
  // A target at or below the natural size changes nothing. The two-interface layout is 67 bytes
  // long, so 68 throws and 69 adds one filler of 2 bytes.
  if (plan.padTo > out.size()) {
    if (plan.padTo - out.size() == 1) throw std::invalid_argument("cannot pad by one byte");
    AppendFiller(out, plan.padTo - out.size());
  }
  // The total length field has 16 bits; a longer set would be announced with a truncated length.
  if (out.size() > 0xFFFF) throw std::invalid_argument("configuration too long");
  out[2] = uint8_t(out.size() & 0xFF);
  out[3] = uint8_t(out.size() >> 8);
  return out;
}

ConfigurationSpec TwoInterfaceLayout(uint8_t firstInterface) {
  uint8_t comm = firstInterface;
  // The class descriptors below repeat both interface numbers, so they are derived from one
  // argument to stay in step.
  uint8_t data = uint8_t(firstInterface + 1);
  InterfaceSpec control{.number = comm,
                        .interfaceClass = 0x02,
                        .interfaceSubClass = 0x02,
                        .interfaceProtocol = 0x01,
                        .classDescriptors = {{5, 0x24, 0x00, 0x10, 0x01},
                                             {5, 0x24, 0x01, 0x00, data},
                                             {4, 0x24, 0x02, 0x02},
                                             {5, 0x24, 0x06, comm, data}},
                        .endpoints = {{kNotifyEndpoint, 0x03, 16, 1}}};
  InterfaceSpec dataIface{.number = data,
                          .interfaceClass = 0x0A,
                          .endpoints = {{kBulkOutEndpoint, 0x02, 64, 0},
                                        {kBulkInEndpoint, 0x02, 64, 0}}};
  return ConfigurationSpec{.interfaces = {control, dataIface}};
}

ConfigurationSpec SingleInterfaceLayout(uint8_t interfaceNumber) {
  InterfaceSpec only{.number = interfaceNumber,
                     .interfaceClass = 0x02,
                     .interfaceSubClass = 0x02,
                     .interfaceProtocol = 0x01,
                     .endpoints = {{kNotifyEndpoint, 0x03, 16, 1},
                                   {kBulkInEndpoint, 0x02, 64, 0},
                                   {kBulkOutEndpoint, 0x02, 64, 0}}};
  return ConfigurationSpec{.interfaces = {only}};
}

std::vector<uint8_t> SensorDeviceDescriptor(uint16_t vendorId, uint16_t productId) {
  std::vector<uint8_t> out = {18, 0x01};
  Put16(out, 0x0110);
  out.insert(out.end(), {0x02, 0x00, 0x00, 8});
  Put16(out, vendorId);
  Put16(out, productId);
  Put16(out, 0x0100);
  out.insert(out.end(), {1, 2, 3, 1});
  return out;
}

}  // namespace devices
