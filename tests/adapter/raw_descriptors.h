// Hand-made descriptor sets for tests that need layouts the profiles do not have.
#pragma once
#include <sim/usb/usb_device.h>

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> deviceDescriptor(uint16_t vendor = 0x1D6B, uint16_t product = 0x3E02)
{
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8),
            static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8), 0x00, 0x01, 1, 2, 0, 1};
}

inline std::vector<uint8_t> interfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subclass)
{
    return {9, 4, number, alternate, 0, cls, subclass, 0, 0};
}

// A configuration of the given interface descriptors; bNumInterfaces and wTotalLength
// may be overridden to make it lie.
inline std::vector<uint8_t> configuration(const std::vector<std::vector<uint8_t>>& interfaces, int numInterfaces = -1,
                                          int totalLength = -1)
{
    std::vector<uint8_t> bytes{9, 2, 0, 0, 0, 1, 0, 0x80, 50};
    int count = 0;
    for (const auto& i : interfaces) {
        bytes.insert(bytes.end(), i.begin(), i.end());
        count += i[3] == 0 ? 1 : 0;
    }
    uint16_t total = static_cast<uint16_t>(totalLength >= 0 ? totalLength : static_cast<int>(bytes.size()));
    bytes[2] = static_cast<uint8_t>(total);
    bytes[3] = static_cast<uint8_t>(total >> 8);
    bytes[4] = static_cast<uint8_t>(numInterfaces >= 0 ? numInterfaces : count);
    return bytes;
}

inline sim::DescriptorSet rawDescriptors(std::vector<uint8_t> config)
{
    sim::DescriptorSet set;
    set.device = deviceDescriptor();
    set.configuration = std::move(config);
    set.strings[1] = u"Norvex Audio";
    set.strings[2] = u"Test Device";
    return set;
}

inline sim::UsbDevice rawDevice(std::vector<uint8_t> config) { return sim::UsbDevice(rawDescriptors(std::move(config))); }

// A device whose firmware serves these bytes as its configuration, parse or not.
inline sim::UsbDevice brokenDevice(std::vector<uint8_t> config)
{
    return sim::UsbDevice::withMalformedConfiguration(rawDescriptors(std::move(config)));
}
