// What a player sends: the test signal from frame 0 on, or the PCM of a file followed by
// silence, written frame after frame in a stream format. The sink checks the same.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "sim/streaming/pcm_data.h"
#include "sim/streaming/stream_format.h"
#include "sim/streaming/test_signal.h"

namespace sim {

class PcmSource {
public:
    explicit PcmSource(StreamFormat format) : format_(format), signal_(format.bits) {}
    PcmSource(StreamFormat format, PcmData pcm)
        : format_(format), signal_(format.bits), pcm_(std::move(pcm)), fromPcm_(true)
    {
    }

    // Fills `out` with the next frames; a trailing partial frame is continued next time.
    void read(std::span<uint8_t> out);

    uint64_t bytesRead() const { return bytes_; }
    uint64_t framesRead() const { return bytes_ / format_.frameBytes(); }
    const StreamFormat& format() const { return format_; }

private:

    StreamFormat format_;
    TestSignal signal_;
    PcmData pcm_;
    bool fromPcm_ = false;
    uint64_t bytes_ = 0;
    std::vector<uint8_t> frame_;  // the frame `bytes_` lies in
    uint64_t frameIndex_ = UINT64_MAX;
};

} // namespace sim
