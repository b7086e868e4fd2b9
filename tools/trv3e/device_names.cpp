#include "device_names.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace {

struct Named {
    uint32_t value;
    const char* name;
};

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

const std::array kTerminalTypes = {
    Named{0x0100, "USB undefined"}, Named{0x0101, "USB streaming"}, Named{0x01FF, "USB vendor specific"},
    Named{0x0200, "input"}, Named{0x0201, "microphone"}, Named{0x0202, "desktop microphone"},
    Named{0x0203, "personal microphone"}, Named{0x0204, "omni-directional microphone"},
    Named{0x0205, "microphone array"}, Named{0x0300, "output"}, Named{0x0301, "speaker"},
    Named{0x0302, "headphones"}, Named{0x0303, "head-mounted display audio"}, Named{0x0304, "desktop speaker"},
    Named{0x0305, "room speaker"}, Named{0x0306, "communication speaker"}, Named{0x0307, "low-frequency speaker"},
    Named{0x0400, "bi-directional"}, Named{0x0401, "handset"}, Named{0x0402, "headset"},
    Named{0x0403, "speakerphone"}, Named{0x0500, "telephony"}, Named{0x0501, "phone line"},
    Named{0x0502, "telephone"}, Named{0x0600, "external"}, Named{0x0601, "analog connector"},
    Named{0x0602, "digital audio interface"}, Named{0x0603, "line connector"}, Named{0x0604, "legacy audio connector"},
    Named{0x0605, "S/PDIF interface"}, Named{0x0606, "1394 DA stream"}, Named{0x0700, "embedded"},
    Named{0x0703, "CD player"}, Named{0x0705, "DVD audio"}, Named{0x070A, "radio receiver"},
};

// The driver's model: entity kinds are the AudioControl descriptor subtypes.
const std::array kEntityKinds = {
    Named{2, "input terminal"}, Named{3, "output terminal"}, Named{4, "mixer unit"},
    Named{5, "selector unit"},  Named{6, "feature unit"},    Named{7, "processing unit"},
    Named{8, "extension unit"}, Named{10, "clock source"},   Named{11, "clock selector"},
    Named{12, "clock multiplier"},
};

const std::array kNodeKinds = {
    Named{0, "input pin"},   Named{1, "output pin"},     Named{2, "mute"},         Named{3, "volume"},
    Named{4, "selector"},    Named{5, "sum"},            Named{6, "AGC"},          Named{7, "loudness"},
    Named{8, "input gain pad"}, Named{9, "bass"},        Named{10, "mid"},         Named{11, "treble"},
    Named{12, "clock"},      Named{13, "output type select"}, Named{19, "vendor switch"}, Named{20, "microphone switch"},
};

// Stream types double as the jack kinds an output-type selector switches between; the
// first word is what `control output-type --set` takes.
const std::array kStreamTypes = {
    Named{0, "stream"},      Named{1, "speaker"},      Named{2, "headphones"},   Named{3, "spdif"},
    Named{4, "hdmi"},        Named{5, "displayport"},  Named{6, "line"},         Named{7, "microphone"},
    Named{8, "aux"},         Named{9, "cd"},           Named{10, "video"},       Named{11, "front-microphone"},
    Named{12, "telephone"},  Named{13, "handset"},     Named{14, "headset"},     Named{15, "speakerphone"},
    Named{16, "stereo-mix"}, Named{17, "front-headphones"}, Named{18, "recording"},
};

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

std::string terminalTypeName(uint16_t terminalType)
{
    return lookup(kTerminalTypes, terminalType).value_or("terminal type " + hex(terminalType, 4));
}

std::string entityKindName(int32_t kind, std::optional<uint16_t> terminalType)
{
    std::string name = lookup(kEntityKinds, static_cast<uint32_t>(kind)).value_or("entity kind " + std::to_string(kind));
    if (terminalType) {
        name += " (" + terminalTypeName(*terminalType) + ")";
    }
    return name;
}

std::string nodeKindName(int32_t kind)
{
    return lookup(kNodeKinds, static_cast<uint32_t>(kind)).value_or("node kind " + std::to_string(kind));
}

std::string nodeValueText(int32_t nodeKind, int32_t value)
{
    switch (nodeKind) {
    case 2: case 6: case 7: case 19: case 20:
        return value != 0 ? "on" : "off";
    case 3: case 8: case 9: case 10: case 11: {
        if (value == INT32_MIN) {
            return "-inf dB";
        }
        char text[32];
        std::snprintf(text, sizeof(text), "%.2f dB", value / 65536.0);
        return text;
    }
    case 4:
        return "input " + std::to_string(value);
    case 13:
        return streamTypeName(static_cast<uint32_t>(value));
    default:
        return std::to_string(value);
    }
}

std::string streamTypeName(uint32_t streamType)
{
    return lookup(kStreamTypes, streamType).value_or("stream type " + std::to_string(streamType));
}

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
    default: return "class " + hex(interfaceClass, 2) + " subclass " + hex(subclass, 2);
    }
}

std::vector<std::pair<int32_t, uint16_t>> terminalTypes(std::span<const uint8_t> configuration)
{
    constexpr uint8_t kInterface = 4, kClassSpecificInterface = 0x24;
    constexpr uint8_t kInputTerminal = 2, kOutputTerminal = 3;
    std::vector<std::pair<int32_t, uint16_t>> types;
    bool inAudioControl = false;
    for (std::size_t at = 0; at + 2 <= configuration.size();) {
        const uint8_t length = configuration[at];
        if (length < 2 || at + length > configuration.size()) {
            break;  // a malformed descriptor: the names stop here, the start report says why
        }
        const uint8_t type = configuration[at + 1];
        if (type == kInterface && length >= 9) {
            inAudioControl = configuration[at + 5] == 1 && configuration[at + 6] == 1;
        } else if (inAudioControl && type == kClassSpecificInterface && length >= 6 &&
                   (configuration[at + 2] == kInputTerminal || configuration[at + 2] == kOutputTerminal)) {
            types.emplace_back(configuration[at + 3],
                               static_cast<uint16_t>(configuration[at + 4] | configuration[at + 5] << 8));
        }
        at += length;
    }
    return types;
}
