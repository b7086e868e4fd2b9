#include "sim/streaming/iso_sink.h"

#include <algorithm>
#include <exception>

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
    firstSound_.reset();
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
        checkFrame(packet.data() + i * frameBytes, stats_.framesReceived + i);
    }
    stats_.framesReceived += frames;
    std::atomic_ref(framesArrived_).fetch_add(frames, std::memory_order_relaxed);
    if (!recordPath_.empty() && !recorder_ && frames != 0) {
        // Packets arrive on the bus's thread: a file that cannot be created ends the
        // recording with a reason instead of the process.
        try {
            recorder_ = std::make_unique<WavWriter>(recordPath_,
                                                    WavInfo{format_.channels, rate_, format_.subslotBytes, format_.bits});
        } catch (const std::exception& error) {
            recordError_ = error.what();
            recordPath_.clear();
        }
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

void IsoSink::checkFrame(const uint8_t* frame, uint64_t index)
{
    const unsigned channels = format_.channels;
    const bool silent = isSilentFrame(frame, format_);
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
    // silence lines up too, and that silence counts as delivered. Content that is silent
    // throughout has no sound to line up on: there, silence is the content.
    if (!heardSound_) {
        const std::optional<uint64_t> firstSound = firstExpectedSound();
        if (silent) {
            if (firstSound) {
                ++stats_.leadingSilence;
            } else {
                ++stats_.framesBitExact;
                ++expected_;
            }
            return;
        }
        heardSound_ = true;
        if (firstSound) {
            const uint64_t delivered = std::min(stats_.leadingSilence, *firstSound);
            stats_.framesBitExact += delivered;
            stats_.leadingSilence -= delivered;
            expected_ = *firstSound;
        }
    }
    if (matches(expected_)) {
        ++stats_.framesBitExact;
        ++expected_;
        return;
    }
    if (silent) {
        // Silence in place of the frame (a muted stream): the signal goes on behind it.
        noteSilence(index);
        ++expected_;
        if (!silenceIntended_) {
            ++stats_.glitches;
            ++stats_.wrongSamples;
        }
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

void IsoSink::noteSilence(uint64_t index)
{
    if (!stats_.silentSpans.empty() && stats_.silentSpans.back().toFrame == index) {
        stats_.silentSpans.back().toFrame = index + 1;
    } else {
        stats_.silentSpans.push_back({index, index + 1});
    }
}

void IsoSink::expectPcm(PcmData pcm)
{
    expectedPcm_ = std::move(pcm);
    firstSound_.reset();
    checkingPcm_ = true;
    restart();
}

std::optional<uint64_t> IsoSink::firstExpectedSound()
{
    if (!checkingPcm_) {
        return 0;  // the test signal is never silent
    }
    if (!firstSound_) {
        firstSound_ = std::optional<uint64_t>();
        const std::size_t frameBytes = format_.frameBytes();
        std::vector<uint8_t> block(frameBytes * 4096);
        for (uint64_t at = 0; frameBytes != 0 && at < expectedPcm_.size() && !*firstSound_; at += block.size()) {
            expectedPcm_.read(at, block);
            const std::size_t valid = static_cast<std::size_t>(std::min<uint64_t>(block.size(), expectedPcm_.size() - at));
            for (std::size_t i = 0; i + frameBytes <= valid; i += frameBytes) {
                if (std::any_of(block.begin() + static_cast<std::ptrdiff_t>(i),
                                block.begin() + static_cast<std::ptrdiff_t>(i + frameBytes), [](uint8_t b) { return b != 0; })) {
                    *firstSound_ = (at + i) / frameBytes;
                    break;
                }
            }
        }
    }
    return *firstSound_;
}

int32_t IsoSink::expectedSample(uint64_t frame, unsigned channel) const
{
    if (!checkingPcm_) {
        return signal_.sample(frame, channel);
    }
    const uint64_t at = frame * format_.frameBytes() + channel * format_.subslotBytes;
    uint8_t sample[4] = {};
    expectedPcm_.read(at, {sample, std::min<std::size_t>(format_.subslotBytes, sizeof(sample))});  // silence past the end
    return readSample(sample, format_);
}

} // namespace sim
