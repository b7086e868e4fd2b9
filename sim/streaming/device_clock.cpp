/*
 * Gives the clock's offset in ppb: the fixed ppm plus, when drifting, a sine swing repeating every
 * drift period.
 */
#include "sim/streaming/device_clock.h"

#include <cmath>
#include <numbers>

namespace sim {

int64_t DeviceClock::ppbAt(int64_t elapsed) const
{
    double ppm = offsetPpm_;
    if (drifts_) {
        const double phase = 2 * std::numbers::pi * static_cast<double>(elapsed % kDriftPeriod) / kDriftPeriod;
        ppm += kDriftAmplitudePpm * std::sin(phase);
    }
    return std::llround(ppm * 1000.0);
}

} // namespace sim
