// The PCM layout an AudioStreaming alternate setting carries, read from its class
// descriptors (class 1.0 type I format, class 2.0 general and format descriptors).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

struct StreamFormat {
    unsigned channels = 0;
    unsigned subslotBytes = 0;  // bytes per sample in the stream
    unsigned bits = 0;          // valid bits, left-aligned in the subslot
    std::vector<uint32_t> rates;  // discrete rates (class 1.0); empty for continuous or class 2.0
    bool rawData = false;  // class 2.0 raw-data setting (DSD): the bytes are not PCM samples

    unsigned frameBytes() const { return channels * subslotBytes; }
};

// nullopt when the alternate setting does not exist or carries no PCM format.
std::optional<StreamFormat> findStreamFormat(std::span<const uint8_t> configuration, uint8_t interfaceNumber,
                                             uint8_t alternateSetting);

// Whether a frame is silence: zero samples in PCM; in raw data (DSD) also the idle
// pattern, bytes of alternating bits (0x69, 0x96), which a DSD converter plays as silence.
bool isSilentFrame(const uint8_t* frame, const StreamFormat& format);

// Reads and writes one sample of `format` at `at`, little-endian, right-aligned value.
int32_t readSample(const uint8_t* at, const StreamFormat& format);
void writeSample(uint8_t* at, const StreamFormat& format, int32_t value);

} // namespace sim
