// What the feedback endpoint of an asynchronous OUT endpoint sends: the rate at which
// the device's clock plays, in sample frames per data packet, encoded as the chip does
// (16.16 in 4 bytes at high speed, 10.14 in 3 bytes at full speed).
//
// The chip measures its clock against the bus and trims the value by its buffer: while
// the buffer stays within a millisecond of where it stood when playback began it reports
// the measured rate; beyond that it asks for a little more or less, so the host's
// schedule cannot walk the buffer away however the host rounds the rate. At the nominal
// rates of the 44.1 kHz family (and 500 Hz either side) the chip's divider yields
// slightly inexact values, which it sends as they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace sim {

class IsoSink;

struct FeedbackStats {
    uint64_t values = 0;
    double minHz = std::numeric_limits<double>::infinity();
    double maxHz = 0;
    double sumHz = 0;
    double meanHz() const { return values == 0 ? 0 : sumHz / static_cast<double>(values); }
};

class FeedbackReporter {
public:
    // dataPacketsPerSecond: how often the data endpoint is serviced (8000 at high speed
    // with bInterval 1, 1000 at full speed).
    FeedbackReporter(bool highSpeed, uint32_t dataPacketsPerSecond);

    std::size_t valueBytes() const { return highSpeed_ ? 4 : 3; }

    // The value the chip sends now for `sink` whose clock runs `ppb` away from the bus:
    // 16.16 at high speed, 10.14 at full speed, unshifted.
    uint32_t value(const IsoSink& sink, int64_t ppb) const;

    // Writes one value into `room` (nothing when it does not fit); returns the bytes.
    std::size_t write(std::span<uint8_t> room, const IsoSink& sink, int64_t ppb);

    // The rate a value says, in Hz.
    double rateOf(uint32_t value) const;

    const FeedbackStats& stats() const { return stats_; }
    void resetStats() { stats_ = {}; }

private:
    double trimmedRate(const IsoSink& sink, int64_t ppb) const;

    bool highSpeed_;
    uint32_t packetsPerSecond_;
    FeedbackStats stats_;
};

} // namespace sim
