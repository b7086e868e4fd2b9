/*
 * Fills buffers either with PCM read at a running byte offset or with the test signal. For the
 * signal it builds one whole frame into frame_ and copies it out byte by byte, so a buffer may end
 * mid-frame.
 */
#include "sim/streaming/pcm_source.h"

namespace sim {

void PcmSource::read(std::span<uint8_t> out)
{
    if (fromPcm_) {
        pcm_.read(bytes_, out);
        bytes_ += out.size();
        return;
    }
    const unsigned frameBytes = format_.frameBytes();
    for (uint8_t& byte : out) {
        const uint64_t frame = bytes_ / frameBytes;
        if (frame != frameIndex_) {
            frame_.assign(frameBytes, 0);
            for (unsigned c = 0; c < format_.channels; ++c) {
                writeSample(frame_.data() + c * format_.subslotBytes, format_, signal_.sample(frame, c));
            }
            frameIndex_ = frame;
        }
        byte = frame_[bytes_ % frameBytes];
        ++bytes_;
    }
}

} // namespace sim
