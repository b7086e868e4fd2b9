// Everything a USB device reports about itself through GET_DESCRIPTOR, plus its speed.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct DescriptorSet {
    std::vector<uint8_t> device;         // the 18-byte device descriptor
    std::vector<uint8_t> configuration;  // the whole first configuration, wTotalLength bytes
    std::map<uint8_t, std::u16string> strings;  // string descriptor index (1..255) -> text
    std::vector<uint16_t> languages{0x0409};    // reported by string descriptor 0
    bool highSpeed = true;

    uint16_t vendorId() const { return word(8); }
    uint16_t productId() const { return word(10); }
    uint16_t bcdDevice() const { return word(12); }

private:
    uint16_t word(std::size_t at) const
    {
        return device.size() >= at + 2 ? static_cast<uint16_t>(device[at] | (device[at + 1] << 8)) : 0;
    }
};

} // namespace sim
