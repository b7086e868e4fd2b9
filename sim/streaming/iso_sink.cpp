#include "sim/streaming/iso_sink.h"

#include <algorithm>

namespace sim {
namespace {
constexpr int64_t kSecond = 10'000'000;
constexpr std::size_t kArrivalWindowSeconds = 10;
constexpr int64_t kScale = 10'000'000LL * 1'000'000'000LL;  // 100 ns ticks per second × ppb base
}

IsoSink::IsoSink(StreamFormat format, uint32_t rate) : format_(std::move(format)), rate_(rate), signal_(format_.bits) {}

void IsoSink::setFormat(const StreamFormat& format)
{
    if (format.channels == format_.channels && format.subslotBytes == format_.subslotBytes &&
        format.bits == format_.bits) {
        return;
    }
    format_ = format;
    signal_ = TestSignal(format_.bits);
    restart();
}

void IsoSink::restart()
{
    expected_ = 0;
    heardSound_ = false;
    playing_ = false;
    playedScaled_ = 0;
    level_ = startLevel_ = 0;
    elapsed_ = 0;
    arrivals_.clear();
}

double IsoSink::arrivalRate() const
{
    if (arrivals_.size() < 2) {
        return 0;
    }
    const ArrivalMark& from = arrivals_.front();
    const ArrivalMark& to = arrivals_.back();
    return static_cast<double>(to.frames - from.frames) * kSecond / static_cast<double>(to.elapsed - from.elapsed);
}

void IsoSink::recordTo(const std::filesystem::path& path)
{
    // The file is opened with the first packet: the stream sets the endpoint's format and
    // rate when it starts, which may be after recording was asked for.
    recorder_.reset();
    recordPath_ = path;
}

void IsoSink::consume(std::span<const uint8_t> packet, int64_t duration)
{
    const unsigned frameBytes = format_.frameBytes();
    const uint64_t frames = frameBytes == 0 ? 0 : packet.size() / frameBytes;
    ++stats_.packets;
    ++stats_.packetFrames[static_cast<uint32_t>(frames)];
    if (frameBytes == 0 || packet.size() % frameBytes != 0) {
        ++stats_.partialFrames;
    }
    for (uint64_t i = 0; i < frames; ++i) {
        checkFrame(packet.data() + i * frameBytes);
    }
    stats_.framesReceived += frames;
    std::atomic_ref(framesArrived_).fetch_add(frames, std::memory_order_relaxed);
    if (!recordPath_.empty() && !recorder_ && frames != 0) {
        recorder_ = std::make_unique<WavWriter>(recordPath_, WavInfo{format_.channels, rate_, format_.subslotBytes, format_.bits});
    }
    if (recorder_) {
        recorder_->write(packet.first(frames * frameBytes));
    }

    // The device starts playing with the first data it gets and then plays at its clock.
    if (!playing_ && frames != 0) {
        playing_ = true;
        playedScaled_ = 0;
        elapsed_ = 0;
        stats_.minLevel = stats_.maxLevel = 0;
        levelBase_ = stats_.framesReceived - frames;
    }
    if (playing_) {
        const bool first = playedScaled_ == 0;
        playedScaled_ += static_cast<__int128>(rate_) * (1'000'000'000 + driftPpb_) * duration;
        const int64_t played = static_cast<int64_t>(playedScaled_ / kScale);
        level_ = static_cast<int64_t>(stats_.framesReceived - levelBase_) - played;
        if (first) {
            startLevel_ = level_;
            arrivals_ = {{0, levelBase_}};
        }
        elapsed_ += duration;
        if (elapsed_ - arrivals_.back().elapsed >= kSecond) {
            arrivals_.push_back({elapsed_, stats_.framesReceived});
            if (arrivals_.size() > kArrivalWindowSeconds + 1) {
                arrivals_.pop_front();
            }
        }
        stats_.minLevel = std::min(stats_.minLevel, level_);
        stats_.maxLevel = std::max(stats_.maxLevel, level_);
    }
}

void IsoSink::checkFrame(const uint8_t* frame)
{
    const unsigned channels = format_.channels;
    auto matches = [&](uint64_t index) {
        for (unsigned c = 0; c < channels; ++c) {
            if (readSample(frame + c * format_.subslotBytes, format_) != expectedSample(index, c)) {
                return false;
            }
        }
        return true;
    };
    // Until the stream's first sound arrives the device may be handed silence (a player
    // that primes its transfers with an empty buffer): that is no glitch. The check then
    // starts at the first sound of what was sent, so a file that itself begins with
    // silence lines up too.
    if (!heardSound_) {
        if (std::all_of(frame, frame + format_.frameBytes(), [](uint8_t b) { return b == 0; })) {
            ++stats_.leadingSilence;
            return;
        }
        heardSound_ = true;
        expected_ = firstExpectedSound();
    }
    if (matches(expected_)) {
        ++stats_.framesBitExact;
        ++expected_;
        return;
    }
    ++stats_.glitches;
    // A file's content cannot tell where a stream jumped to; the test signal can.
    const int64_t located = checkingPcm_ ? -1 : signal_.locate(readSample(frame, format_), expected_);
    if (located >= 0 && matches(static_cast<uint64_t>(located))) {
        ++(located > static_cast<int64_t>(expected_) ? stats_.gaps : stats_.repeats);
        expected_ = static_cast<uint64_t>(located) + 1;
    } else {
        ++stats_.wrongSamples;
        ++expected_;
    }
}

void IsoSink::expectPcm(std::vector<uint8_t> pcm)
{
    expectedPcm_ = std::move(pcm);
    checkingPcm_ = true;
    restart();
}

uint64_t IsoSink::firstExpectedSound() const
{
    if (!checkingPcm_) {
        return 0;  // the test signal is never silent
    }
    const std::size_t frameBytes = format_.frameBytes();
    for (std::size_t at = 0; at + frameBytes <= expectedPcm_.size(); at += frameBytes) {
        if (std::any_of(expectedPcm_.begin() + at, expectedPcm_.begin() + at + frameBytes, [](uint8_t b) { return b != 0; })) {
            return at / frameBytes;
        }
    }
    return 0;
}

int32_t IsoSink::expectedSample(uint64_t frame, unsigned channel) const
{
    if (!checkingPcm_) {
        return signal_.sample(frame, channel);
    }
    const std::size_t at = frame * format_.frameBytes() + channel * format_.subslotBytes;
    return at + format_.subslotBytes <= expectedPcm_.size() ? readSample(expectedPcm_.data() + at, format_) : 0;
}

} // namespace sim
