// PCM WAV files: what a sink received or a source should play.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include "sim/streaming/pcm_data.h"
#include "sim/util/result.h"

namespace sim {

struct WavInfo {
    unsigned channels = 0;
    uint32_t rate = 0;
    unsigned containerBytes = 0;  // bytes per sample
    unsigned bits = 0;            // valid bits
};

// Streams PCM into a file; the header's sizes are written when it closes.
class WavWriter {
public:
    WavWriter(const std::filesystem::path& path, const WavInfo& info);  // throws std::runtime_error
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(std::span<const uint8_t> pcm);
    uint64_t dataBytes() const { return dataBytes_; }

private:
    void writeHeader();
    std::ofstream file_;
    WavInfo info_;
    uint64_t dataBytes_ = 0;
};

struct WavData {
    WavInfo info;
    PcmData pcm;                 // whole frames only, read from the file as they are needed
    uint64_t partialFrameBytes = 0;  // bytes of a partial frame at the data's end, left out
};

// Reads a PCM (format 1 or extensible PCM) WAV file's header; the samples stay on disk.
Result<WavData> readWav(const std::filesystem::path& path);

} // namespace sim
