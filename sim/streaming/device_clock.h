// The device's own audio clock against the host's: a fixed offset in ppm and, when it
// drifts, a slow wander around that offset, as a crystal's does while it warms up and
// the room changes. Every streaming endpoint of the device runs on it.
#pragma once
#include <cstdint>

namespace sim {

class DeviceClock {
public:
    // The wander: a deterministic swing of this many ppm over this period, so any run
    // repeats exactly.
    static constexpr double kDriftAmplitudePpm = 40.0;
    static constexpr int64_t kDriftPeriod = 600LL * 10'000'000;  // 10 minutes in 100 ns units

    void setOffsetPpm(double ppm) { offsetPpm_ = ppm; }
    void setDrift(bool drifts) { drifts_ = drifts; }
    double offsetPpm() const { return offsetPpm_; }
    bool drifts() const { return drifts_; }

    // The offset in parts per billion at `elapsed` (100 ns units) of device time.
    int64_t ppbAt(int64_t elapsed) const;

private:
    double offsetPpm_ = 0;
    bool drifts_ = false;
};

} // namespace sim
