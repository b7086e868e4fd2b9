// What a device of our make answers beyond the audio class: jack lists and presence per
// terminal, selectable output types, and the chip's identification bytes. A device of
// another make has none of it and stalls these requests.
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace sim {

struct Jack {
    uint32_t channelMapping = 0;
    uint32_t configuration = 0;  // colour bits 12-15, connection 16-23, location 24-31;
                                 // bits 8-11 zero: the jack reports presence
};

struct TerminalVendorData {
    std::vector<Jack> jacks;                 // input terminals, or an output terminal of one type
    std::map<uint16_t, std::vector<Jack>> jacksByType;  // output terminals with selectable types
    uint32_t presenceMask = 0;               // channel-mapping bits of the plugged jacks
    std::vector<uint16_t> selectableTypes;   // output terminals; two or more make a choice
};

struct VendorData {
    std::map<uint8_t, TerminalVendorData> terminals;      // by terminal ID
    std::map<std::pair<uint8_t, uint16_t>, uint8_t> chipBytes;  // (bRequest, wValue) -> byte
};

} // namespace sim
