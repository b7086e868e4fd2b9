// What a device of our make answers beyond the audio class: jack lists and presence per
// terminal, selectable output types, and the chip's identification bytes. A device of
// another make has none of it and stalls these requests.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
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

// How one of our chips encodes a feature unit's level selector: its own range and step
// in device units (not always 1/256 dB), the value it starts with and the request size.
// A value off the grid min + k * res is refused, as the chip's firmware refuses it.
struct LevelEncoding {
    int16_t min = 0;
    int16_t max = 0;
    int16_t res = 1;
    int16_t initial = 0;
    uint8_t size = 2;
};

// The codec behind the codec-register chip: six 16-bit registers written with HID
// output reports (SET_REPORT), and a 3-byte HID input report (GET_REPORT) whose first
// byte carries the chip's status bits, both on one interface.
struct CodecChip {
    uint8_t hidInterface = 3;
    std::vector<uint16_t> registers = std::vector<uint16_t>(6, 0);  // power-on values
    uint8_t status = 0x10;  // first byte of the input report
    uint8_t reportLength = 3;  // bytes the input report carries (fewer: a broken report)
    std::map<uint16_t, uint8_t> idBytes;  // vendor-other bRequest 0, wValue 0, by wIndex
};

struct VendorData {
    std::map<uint8_t, TerminalVendorData> terminals;      // by terminal ID
    std::map<std::pair<uint8_t, uint16_t>, uint8_t> chipBytes;  // (bRequest, wValue) -> byte
    std::map<std::pair<uint8_t, uint8_t>, LevelEncoding> levels;  // (unit ID, selector)
    std::optional<CodecChip> codec;
};

} // namespace sim
