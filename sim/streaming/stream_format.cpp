/*
 * Parses an AudioStreaming alternate setting's format from a configuration descriptor and converts
 * samples between bytes and integers. findStreamFormat() walks descriptors by their length byte,
 * marks the matching interface descriptor, and reads class-specific descriptors until the next
 * interface descriptor. readSample() and writeSample() are inverses for a given subslot size and
 * valid-bit count.
 */
#include "sim/streaming/stream_format.h"

#include <algorithm>

namespace sim {
namespace {
constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kClassInterfaceType = 0x24;
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kStreamingSubclass = 0x02;
constexpr uint8_t kGeneralSubtype = 0x01;
constexpr uint8_t kFormatTypeSubtype = 0x02;
constexpr uint8_t kFormatTypeI = 0x01;
constexpr uint8_t kProtocolClass2 = 0x20;
constexpr uint8_t kRawDataFormatBit = 0x80;
} // namespace

std::optional<StreamFormat> findStreamFormat(std::span<const uint8_t> configuration, uint8_t interfaceNumber,
                                             uint8_t alternateSetting)
{
    bool inside = false;
    bool class2 = false;
    StreamFormat format;
    bool found = false;
    // A length below 2 ends the walk, so a zero length cannot loop forever; a descriptor running
    // past the buffer also ends it.
    for (std::size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2;
         at += configuration[at]) {
        const uint8_t length = configuration[at];
        if (at + length > configuration.size()) {
            break;
        }
        const uint8_t* d = &configuration[at];
        if (d[1] == kInterfaceType && length >= 9) {
            // A later interface descriptor closes the match, so descriptors of other settings
            // cannot overwrite the format.
            if (inside) {
                break;
            }
            inside = d[2] == interfaceNumber && d[3] == alternateSetting && d[5] == kAudioClass &&
                     d[6] == kStreamingSubclass;
            class2 = d[7] == kProtocolClass2;
            continue;
        }
        if (!inside || d[1] != kClassInterfaceType || length < 3) {
            continue;
        }
        if (class2 && d[2] == kGeneralSubtype && length >= 11) {
            format.channels = d[10];
            format.rawData = (d[9] & kRawDataFormatBit) != 0;  // bit 31 of bmFormats (bytes 6..9)
        } else if (class2 && d[2] == kFormatTypeSubtype && length >= 6 && d[3] == kFormatTypeI) {
            format.subslotBytes = d[4];
            format.bits = d[5];
            found = true;
        } else if (!class2 && d[2] == kFormatTypeSubtype && length >= 8 && d[3] == kFormatTypeI) {
            format.channels = d[4];
            format.subslotBytes = d[5];
            format.bits = d[6];
            const uint8_t rateCount = d[7];
            // Each rate is three bytes, little-endian: 0x80 0xBB 0x00 gives 48000. The length
            // check stops at rates the descriptor does not hold.
            for (uint8_t i = 0; rateCount != 0 && i < rateCount && 8u + 3u * (i + 1) <= length; ++i) {
                const uint8_t* r = d + 8 + 3 * i;
                format.rates.push_back(static_cast<uint32_t>(r[0] | r[1] << 8 | r[2] << 16));
            }
            found = true;
        }
    }
    // A subslot above 4 bytes would not fit the 32-bit sample arithmetic below.
    if (!found || format.channels == 0 || format.subslotBytes == 0 || format.subslotBytes > 4) {
        return std::nullopt;
    }
    return format;
}

int32_t readSample(const uint8_t* at, const StreamFormat& format)
{
    uint32_t raw = 0;
    for (unsigned i = 0; i < format.subslotBytes; ++i) {
        raw |= static_cast<uint32_t>(at[i]) << (8 * i);
    }
    const unsigned width = 8 * format.subslotBytes;
    // Example: a 3-byte subslot with 24 bits and bytes FF FF FF: raw 0xFFFFFF shifts to
    // 0xFFFFFF00, and the arithmetic shift back gives -1.
    const int32_t value = static_cast<int32_t>(raw << (32 - width)) >> (32 - width);  // sign of the subslot
    return value >> (width - format.bits);  // valid bits are left-aligned
}

void writeSample(uint8_t* at, const StreamFormat& format, int32_t value)
{
    const unsigned width = 8 * format.subslotBytes;
    // Bits above the subslot are lost, because only subslotBytes bytes are stored, low byte first.
    const uint32_t raw = static_cast<uint32_t>(value) << (width - format.bits);
    for (unsigned i = 0; i < format.subslotBytes; ++i) {
        at[i] = static_cast<uint8_t>(raw >> (8 * i));
    }
}

bool isSilentFrame(const uint8_t* frame, const StreamFormat& format)
{
    const uint8_t* end = frame + format.frameBytes();
    if (std::all_of(frame, end, [](uint8_t b) { return b == 0; })) {
        return true;
    }
    return format.rawData && std::all_of(frame, end, [](uint8_t b) { return b == 0x69 || b == 0x96; });
}

} // namespace sim
