// What a streaming IN endpoint sends: the test signal (or the PCM of a file) at the
// device's own clock, so each (micro)frame carries the frames that clock produced in
// it; on demand some packets come back empty, as a device that has nothing ready does.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/streaming/pcm_data.h"
#include "sim/streaming/stream_format.h"
#include "sim/streaming/test_signal.h"

namespace sim {

class IsoSource {
public:
    IsoSource(StreamFormat format, uint32_t rate);

    void setFormat(const StreamFormat& format);  // a different format restarts the signal
    void setRate(uint32_t rate) { rate_ = rate; }
    uint32_t rate() const { return rate_; }
    const StreamFormat& format() const { return format_; }
    void setDriftPpm(int32_t ppm) { driftPpb_ = int64_t{ppm} * 1000; }
    void setDriftPpb(int64_t ppb) { driftPpb_ = ppb; }
    void restart();

    // Plays this PCM (in the endpoint's format) once instead of the signal, then silence.
    void play(PcmData pcm);
    // The next `count` packets are empty.
    void sendEmptyPackets(uint64_t count) { emptyPackets_ += count; }

    // Fills one packet of a (micro)frame lasting `duration` (100 ns units) into `room`;
    // returns the bytes written. Frames that do not fit are dropped and counted.
    std::size_t produce(std::span<uint8_t> room, int64_t duration);

    // Safe to read without the device's lock (position checks read it while the bus runs).
    uint64_t framesProduced() const
    {
        return std::atomic_ref(const_cast<uint64_t&>(framesProduced_)).load(std::memory_order_relaxed);
    }
    uint64_t framesDropped() const { return framesDropped_; }
    uint64_t emptyPacketsSent() const { return emptyPacketsSent_; }

private:
    void writeFrame(uint8_t* at);

    StreamFormat format_;
    uint32_t rate_;
    int64_t driftPpb_ = 0;
    TestSignal signal_;
    uint64_t next_ = 0;
    __int128 clockScaled_ = 0;  // frames × 10^16 the device clock owes
    uint64_t emptyPackets_ = 0;
    alignas(8) uint64_t framesProduced_ = 0;  // written through std::atomic_ref
    uint64_t framesDropped_ = 0;
    uint64_t emptyPacketsSent_ = 0;
    PcmData pcm_;
    bool playingPcm_ = false;
};

} // namespace sim
