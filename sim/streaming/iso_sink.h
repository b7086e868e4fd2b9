// What a streaming OUT endpoint does with the packets it receives: it plays them at
// the device's own clock (which may drift from the bus by a set number of ppm),
// checks every sample against the test signal, counts packets by size and can keep
// what it received in a WAV file.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "sim/streaming/stream_format.h"
#include "sim/streaming/test_signal.h"
#include "sim/streaming/wav_file.h"

namespace sim {

// A run of silent frames that arrived where the signal should have been, in frames
// received since the stream began: [fromFrame, toFrame).
struct SilentSpan {
    uint64_t fromFrame = 0;
    uint64_t toFrame = 0;
};

struct SinkStats {
    uint64_t packets = 0;
    uint64_t framesReceived = 0;
    uint64_t framesBitExact = 0;  // frames equal to the signal at their place in order
    uint64_t glitches = 0;        // gaps, repeats and wrong samples
    uint64_t gaps = 0;
    uint64_t repeats = 0;
    uint64_t wrongSamples = 0;
    uint64_t partialFrames = 0;   // packets whose length is not whole frames
    uint64_t leadingSilence = 0;  // silent frames before the stream's first sound, not counted bit-exact
    // Silence in place of the signal after its first sound. The signal goes on behind it:
    // the frame after a span is checked against the signal's frame at that place. Such
    // silence counts as glitches unless the sink was told that silence is intended.
    std::vector<SilentSpan> silentSpans;
    std::map<uint32_t, uint64_t> packetFrames;  // frames per packet -> packets seen
    // The device's playback buffer against its own clock, in frames: what arrived minus
    // what the device played since the first packet. Its range shows drift and jitter.
    int64_t minLevel = 0;
    int64_t maxLevel = 0;
};

class IsoSink {
public:
    IsoSink(StreamFormat format, uint32_t rate);

    // A different format starts a new stream: the signal check starts again at frame 0.
    void setFormat(const StreamFormat& format);
    void setRate(uint32_t rate) { rate_ = rate; }
    uint32_t rate() const { return rate_; }
    const StreamFormat& format() const { return format_; }
    void setDriftPpm(int32_t ppm) { driftPpb_ = int64_t{ppm} * 1000; }
    void setDriftPpb(int64_t ppb) { driftPpb_ = ppb; }
    // A muted stream delivers silence in place of the signal; with this set, that silence
    // is recorded as silent spans only, not as glitches.
    void setSilenceIntended(bool intended) { silenceIntended_ = intended; }

    // The signal check restarts at frame 0 (a new stream of the test signal).
    void restart();
    // From now on the stream is checked against this PCM (in the endpoint's format; frames
    // past its end are expected silent) instead of the test signal.
    void expectPcm(PcmData pcm);

    // One packet of one (micro)frame lasting `duration` (100 ns units).
    void consume(std::span<const uint8_t> packet, int64_t duration);

    void recordTo(const std::filesystem::path& path);  // from now on, everything received
    void stopRecording()
    {
        recorder_.reset();
        recordPath_.clear();
    }
    // Why recording stopped early (the file could not be created); empty when it did not.
    const std::string& recordError() const { return recordError_; }

    const SinkStats& stats() const { return stats_; }
    // The playback buffer now (frames arrived minus frames played since the first data),
    // and once playing, where it stood after the first packet: what the device keeps it at.
    bool playing() const { return playing_; }
    int64_t level() const { return level_; }
    int64_t startLevel() const { return startLevel_; }
    // The rate the host has been sending at over the last ten seconds of the device's time
    // (less at the start of a stream), in frames per second; 0 before a full second passed.
    double arrivalRate() const;
    // Frames received so far; safe to read without the device's lock (position checks
    // read it from the host's service routine while the bus runs).
    uint64_t framesArrived() const
    {
        return std::atomic_ref(const_cast<uint64_t&>(framesArrived_)).load(std::memory_order_relaxed);
    }

private:
    void checkFrame(const uint8_t* frame, uint64_t index);
    void noteSilence(uint64_t index);
    int32_t expectedSample(uint64_t frame, unsigned channel) const;
    std::optional<uint64_t> firstExpectedSound();

    StreamFormat format_;
    uint32_t rate_;
    int64_t driftPpb_ = 0;
    TestSignal signal_;
    uint64_t expected_ = 0;
    SinkStats stats_;
    bool playing_ = false;
    // Device-clock consumption in frames × 10^16 (rate × (10^9 + ppb) × 100 ns).
    __int128 playedScaled_ = 0;
    uint64_t levelBase_ = 0;
    int64_t level_ = 0;
    int64_t startLevel_ = 0;
    struct ArrivalMark {
        int64_t elapsed;
        uint64_t frames;
    };
    int64_t elapsed_ = 0;              // device time since the stream's first data
    std::deque<ArrivalMark> arrivals_; // one a second, the last ten seconds
    std::unique_ptr<WavWriter> recorder_;
    std::filesystem::path recordPath_;
    std::string recordError_;
    PcmData expectedPcm_;
    std::optional<std::optional<uint64_t>> firstSound_;  // found once: the content's first non-silent frame
    alignas(8) uint64_t framesArrived_ = 0;  // accessed through std::atomic_ref
    bool checkingPcm_ = false;
    bool heardSound_ = false;
    bool silenceIntended_ = false;
};

} // namespace sim
