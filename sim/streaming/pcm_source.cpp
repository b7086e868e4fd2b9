#include "sim/streaming/pcm_source.h"

namespace sim {

uint8_t PcmSource::byteAt(uint64_t offset) const
{
    if (fromPcm_) {
        return offset < pcm_.size() ? pcm_[offset] : 0;
    }
    return frame_[offset % format_.frameBytes()];
}

void PcmSource::read(std::span<uint8_t> out)
{
    const unsigned frameBytes = format_.frameBytes();
    for (uint8_t& byte : out) {
        if (!fromPcm_) {
            const uint64_t frame = bytes_ / frameBytes;
            if (frame != frameIndex_) {
                frame_.assign(frameBytes, 0);
                for (unsigned c = 0; c < format_.channels; ++c) {
                    writeSample(frame_.data() + c * format_.subslotBytes, format_, signal_.sample(frame, c));
                }
                frameIndex_ = frame;
            }
        }
        byte = byteAt(bytes_);
        ++bytes_;
    }
}

} // namespace sim
