/*
 * Turns numbers into readable names: stream types through a single two-way table, and USB
 * interface class and subclass pairs through fixed cases. A number with no entry falls back to a
 * generated text, so the name functions never return an empty string. streamTypeFromName is the
 * only call that can fail, and it returns nullopt when it does.
 */
#include "device_names.h"

#include <array>
#include <cstdint>

namespace {

struct Named {
    uint32_t value;
    const char* name;
};

// Scans linearly and returns the name of the first entry whose value matches, or nullopt when none
// does.
template <std::size_t N>
std::optional<std::string> lookup(const std::array<Named, N>& table, uint32_t value)
{
    for (const auto& entry : table) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return std::nullopt;
}

// Stream types double as the jack kinds an output-type selector switches between; the
// first word is what `control output-type --set` takes.
const std::array kStreamTypes = {
    Named{0, "stream"},      Named{1, "speaker"},      Named{2, "headphones"},   Named{3, "spdif"},
    Named{4, "hdmi"},        Named{5, "displayport"},  Named{6, "line"},         Named{7, "microphone"},
    Named{8, "aux"},         Named{9, "cd"},           Named{10, "video"},       Named{11, "front-microphone"},
    Named{12, "telephone"},  Named{13, "handset"},     Named{14, "headset"},     Named{15, "speakerphone"},
    Named{16, "stereo-mix"}, Named{17, "front-headphones"}, Named{18, "recording"},
};

// Writes exactly `digits` hex digits after "0x", most significant first, and drops any higher
// bits; e.g. hex(0x123, 2) takes (0x123 >> 4) & 0xF = 2, then 3, giving "0x23".
std::string hex(unsigned value, int digits)
{
    static const char* kDigits = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        text += kDigits[(value >> shift) & 0xF];
    }
    return text;
}

} // namespace

std::string streamTypeName(uint32_t streamType)
{
    // An unlisted type still gets a name, e.g. 42 gives "stream type 42".
    return lookup(kStreamTypes, streamType).value_or("stream type " + std::to_string(streamType));
}

// The match is exact and case-sensitive against the table's words; any other text gives nullopt.
std::optional<uint32_t> streamTypeFromName(std::string_view name)
{
    for (const auto& entry : kStreamTypes) {
        if (name == entry.name) {
            return entry.value;
        }
    }
    return std::nullopt;
}

std::string interfaceClassName(unsigned interfaceClass, unsigned subclass)
{
    // Audio (class 1) is the only class whose subclass is named; e.g. (1, 2) gives "audio
    // streaming" and (1, 9) gives "audio, subclass 9".
    if (interfaceClass == 1) {
        switch (subclass) {
        case 1: return "audio control";
        case 2: return "audio streaming";
        case 3: return "MIDI streaming";
        default: return "audio, subclass " + std::to_string(subclass);
        }
    }
    switch (interfaceClass) {
    case 3: return "HID";
    case 0xFE: return "application specific";
    case 0xFF: return "vendor specific";
    // Unknown pairs are shown as two hex digits each, e.g. (0x0A, 0) gives "class 0x0A subclass
    // 0x00".
    default: return "class " + hex(interfaceClass, 2) + " subclass " + hex(subclass, 2);
    }
}
