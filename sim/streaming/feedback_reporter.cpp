/*
 * Turns the sink's play rate, corrected by the clock offset and trimmed by buffer excess, into the
 * feedback value the chip sends. value takes trimmedRate, swaps in the chip's fixed values near
 * 44.1 kHz-family rates, and otherwise scales by packets per second. write encodes that value and
 * adds its rate to the stats.
 */
#include "sim/streaming/feedback_reporter.h"

#include <algorithm>
#include <cmath>

#include "sim/streaming/iso_sink.h"

namespace sim {
namespace {

// The values the chip's divider gives at the 44.1 kHz family's rates, by nominal Hz.
struct InexactValue {
    uint32_t rate;
    uint32_t highSpeed;  // 16.16 per microframe
    uint32_t fullSpeed;  // 10.14 per frame
};
// A rate within 0.5 Hz of a row's rate sends that row's value instead of the computed one.
constexpr InexactValue kInexactValues[] = {
    {43600, 0x57380, 0xAE640},   {44100, 0x58380, 0xB0640},   {44600, 0x59380, 0xB2640},
    {87700, 0xAF640, 0x15ECC0},  {88200, 0xB0640, 0x160CC0},  {88700, 0xB1640, 0x162CC0},
    {175900, 0x15FC60, 0x2BF980}, {176400, 0x160C60, 0x2C1980}, {176900, 0x161C60, 0x2C3980},
};

// How hard the chip leans on the host once its buffer leaves the band: Hz per frame of
// excess, and at most this fraction of the nominal rate.
constexpr double kTrimHzPerFrame = 1.0;
constexpr double kTrimLimit = 1.0 / 2000;

} // namespace

// Zero packets per second falls back to 1000, so value and rateOf never divide by zero.
FeedbackReporter::FeedbackReporter(bool highSpeed, uint32_t dataPacketsPerSecond)
    : highSpeed_(highSpeed), packetsPerSecond_(dataPacketsPerSecond == 0 ? 1000 : dataPacketsPerSecond)
{
}

double FeedbackReporter::trimmedRate(const IsoSink& sink, int64_t ppb) const
{
    const double nominal = sink.rate();
    const double measured = nominal * (1.0 + static_cast<double>(ppb) / 1e9);
    // Not playing: no trim, only the clock-corrected rate.
    if (!sink.playing()) {
        return measured;
    }
    // Band is one millisecond of frames, e.g. 48 at 48 kHz; an excess of 60 frames trims by -12
    // Hz, capped at ±24 Hz.
    const double band = nominal / 1000;
    const double excess = static_cast<double>(sink.level() - sink.startLevel());
    double trim = 0;
    if (excess > band) {
        trim = -(excess - band) * kTrimHzPerFrame;
    } else if (excess < -band) {
        trim = (-band - excess) * kTrimHzPerFrame;
    }
    const double limit = nominal * kTrimLimit;
    return measured + std::clamp(trim, -limit, limit);
}

uint32_t FeedbackReporter::value(const IsoSink& sink, int64_t ppb) const
{
    const double rate = trimmedRate(sink, ppb);
    for (const InexactValue& inexact : kInexactValues) {
        if (std::abs(rate - inexact.rate) < 0.5) {
            return highSpeed_ ? inexact.highSpeed : inexact.fullSpeed;
        }
    }
    const double scale = highSpeed_ ? 65536.0 : 16384.0;
    // E.g. 48 kHz at high speed with 8000 packets: 48000*65536/8000 = 393216, which is 6.0 in
    // 16.16.
    return static_cast<uint32_t>(std::llround(rate * scale / packetsPerSecond_));
}

double FeedbackReporter::rateOf(uint32_t value) const
{
    const double scale = highSpeed_ ? 65536.0 : 16384.0;
    return value * static_cast<double>(packetsPerSecond_) / scale;
}

std::size_t FeedbackReporter::write(std::span<uint8_t> room, const IsoSink& sink, int64_t ppb)
{
    const std::size_t bytes = valueBytes();
    if (room.size() < bytes) {
        return 0;
    }
    const uint32_t v = value(sink, ppb);
    // Low byte first; at full speed only the low 3 bytes go out.
    for (std::size_t i = 0; i < bytes; ++i) {
        room[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    const double hz = rateOf(v);
    ++stats_.values;
    stats_.minHz = std::min(stats_.minHz, hz);
    stats_.maxHz = std::max(stats_.maxHz, hz);
    stats_.sumHz += hz;
    return bytes;
}

} // namespace sim
