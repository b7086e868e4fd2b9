// The signal the streaming tests and the CLI send and expect: per channel a ramp that
// wraps at the sample width, offset per channel, so a received sample tells which
// frame it belongs to (modulo the width) and gaps, repeats and wrong samples show.
#pragma once
#include <cstdint>

namespace sim {

struct StreamFormat;

class TestSignal {
public:
    // bits: the valid bits of a sample (8..32).
    explicit TestSignal(unsigned bits) : bits_(bits) {}

    // The sample of one channel of frame `frame`, right-aligned in `bits` bits, signed.
    int32_t sample(uint64_t frame, unsigned channel) const
    {
        // Odd step: every value occurs. The origin keeps frame 0 from being silence, so a
        // stream that starts with silence is told apart from one that starts with the signal.
        const uint64_t raw = frame * 7 + channel * 0x1357u + kOrigin;
        return signExtend(static_cast<uint32_t>(raw));
    }

    // The frame nearest `expected` whose channel-0 sample is `value`: how far a
    // stream jumped when a sample was not the expected one.
    int64_t locate(int32_t value, uint64_t expected) const
    {
        // frame * 7 == value (mod 2^bits); 7 is odd, so invert it modulo 2^bits.
        const uint64_t mask = bits_ >= 64 ? ~0ull : ((1ull << bits_) - 1);
        uint64_t inverse = 1;
        for (int i = 0; i < 6; ++i) {
            inverse = (inverse * (2 - 7 * inverse)) & mask;  // Newton step doubles the correct bits
        }
        const uint64_t residue = ((static_cast<uint64_t>(static_cast<uint32_t>(value)) - kOrigin) * inverse) & mask;
        const int64_t delta = static_cast<int64_t>(((residue - expected) & mask) << (64 - bits_)) >> (64 - bits_);
        return static_cast<int64_t>(expected) + delta;
    }

    unsigned bits() const { return bits_; }

private:
    int32_t signExtend(uint32_t raw) const
    {
        const unsigned shift = 32 - bits_;
        return static_cast<int32_t>(raw << shift) >> shift;
    }

    static constexpr uint64_t kOrigin = 0x31;
    unsigned bits_;
};

} // namespace sim
