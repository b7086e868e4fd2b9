/*
 * Produces the device-to-host side of a stream. produce() advances a fixed-point device clock by
 * each packet's duration, turns what that clock owes into whole frames, caps the owed frames at a
 * 10 ms backlog by skipping ahead, and fills the packet with as many as fit. writeFrame() takes
 * each frame from the test signal or, after play(), from the PCM, both indexed by next_. restart()
 * and a setFormat() that changes the layout reset next_ and the clock together, so the signal
 * starts again at frame 0.
 */
#include "sim/streaming/iso_source.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {
constexpr int64_t kScale = 10'000'000LL * 1'000'000'000LL;  // 100 ns ticks per second × ppb base
}

IsoSource::IsoSource(StreamFormat format, uint32_t rate) : format_(std::move(format)), rate_(rate), signal_(format_.bits) {}

void IsoSource::setFormat(const StreamFormat& format)
{
    if (format.channels == format_.channels && format.subslotBytes == format_.subslotBytes &&
        format.bits == format_.bits) {
        return;
    }
    format_ = format;
    signal_ = TestSignal(format_.bits);
    restart();
}

void IsoSource::restart()
{
    next_ = 0;
    clockScaled_ = 0;
}

void IsoSource::play(PcmData pcm)
{
    pcm_ = std::move(pcm);
    playingPcm_ = true;
    next_ = 0;
}

void IsoSource::writeFrame(uint8_t* at)
{
    const unsigned frameBytes = format_.frameBytes();
    if (playingPcm_) {
        pcm_.read(next_ * frameBytes, {at, frameBytes});  // silence past the end
        return;
    }
    for (unsigned c = 0; c < format_.channels; ++c) {
        writeSample(at + c * format_.subslotBytes, format_, signal_.sample(next_, c));
    }
}

std::size_t IsoSource::produce(std::span<uint8_t> room, int64_t duration)
{
    // Example: at 48000 Hz, no drift and a 1 ms frame (10000 ticks), this adds 48000 × 10^9 × 10^4
    // = 4.8 × 10^17; divided by kScale (10^16) that makes 48 frames due, and the remainder waits
    // for later packets.
    clockScaled_ += static_cast<__int128>(rate_) * (1'000'000'000 + driftPpb_) * duration;
    uint64_t due = static_cast<uint64_t>(clockScaled_ / kScale);
    // Frames the host did not take stay in the device's buffer, up to 10 ms of them.
    const uint64_t backlog = rate_ / 100;
    if (due > backlog) {
        const uint64_t lost = due - backlog;
        framesDropped_ += lost;
        // Skipped frames advance next_, so the content jumps ahead past them.
        next_ += lost;
        clockScaled_ -= static_cast<__int128>(lost) * kScale;
        due = backlog;
    }
    if (emptyPackets_ != 0) {
        --emptyPackets_;
        ++emptyPacketsSent_;
        return 0;  // nothing ready this time; the frames wait for the next packet
    }
    const unsigned frameBytes = format_.frameBytes();
    const uint64_t fits = frameBytes == 0 ? 0 : room.size() / frameBytes;
    const uint64_t frames = std::min(due, fits);
    for (uint64_t i = 0; i < frames; ++i) {
        writeFrame(room.data() + i * frameBytes);
        ++next_;
    }
    clockScaled_ -= static_cast<__int128>(frames) * kScale;
    std::atomic_ref(framesProduced_).fetch_add(frames, std::memory_order_relaxed);
    return frames * frameBytes;
}

} // namespace sim
