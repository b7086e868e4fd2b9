// Helpers shared by the sample conversion and processing pass tests.
#pragma once
#include <dsp/SampleConversion.h>

#include <xmmintrin.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace dsptest {

// MXCSR bits the pass controls.
constexpr unsigned kFlushToZero = 0x8000;
// Standard MXCSR layout: flush-to-zero is bit 15 and denormals-are-zero bit 6.
constexpr unsigned kDenormalsAreZero = 0x0040;
// Rounding control occupies bits 13 and 14: 00 is to nearest, 10 is up, 11 is toward zero.
constexpr unsigned kRoundingMask = 0x6000;
constexpr unsigned kRoundUp = 0x4000;
constexpr unsigned kRoundTowardZero = 0x6000;
// 0x1F80 sets the six exception mask bits, 7 through 12, and nothing else.
constexpr unsigned kDefaultMxcsr = 0x1F80;  // all exceptions masked, nearest, no FTZ/DAZ

// Floating-point control states a caller may run the primitives under.
struct FpuMode {
    const char* name;
    unsigned mxcsr;
};
inline const std::vector<FpuMode>& FpuModes()
{
    // Built once on first call and shared by every test that iterates the modes.
    static const std::vector<FpuMode> modes = {
        {"default", kDefaultMxcsr},
        {"pass", kDefaultMxcsr | kFlushToZero | kDenormalsAreZero},
        {"round-up", kDefaultMxcsr | kRoundUp},
        {"toward-zero+ftz", kDefaultMxcsr | kRoundTowardZero | kFlushToZero},
    };
    return modes;
}

// Sets MXCSR for a scope and writes back the saved value on exit, which also clears any status
// flags raised in between.
class ScopedMxcsr {
public:
    explicit ScopedMxcsr(unsigned mxcsr) : saved_(_mm_getcsr()) { _mm_setcsr(mxcsr); }
    ~ScopedMxcsr() { _mm_setcsr(saved_); }
    ScopedMxcsr(const ScopedMxcsr&) = delete;
    ScopedMxcsr& operator=(const ScopedMxcsr&) = delete;

private:
    unsigned saved_;
};

// The selection is process-wide, so restoring it on scope exit keeps it from leaking into later
// tests.
class ScopedImplementation {
public:
    explicit ScopedImplementation(DSP_IMPLEMENTATION impl) : saved_(DspGetImplementation())
    {
        DspSelectImplementation(impl);
    }
    ~ScopedImplementation() { DspSelectImplementation(saved_); }
    ScopedImplementation(const ScopedImplementation&) = delete;
    ScopedImplementation& operator=(const ScopedImplementation&) = delete;

private:
    DSP_IMPLEMENTATION saved_;
};

inline const char* Name(DSP_IMPLEMENTATION impl)
{
    switch (impl) {
    case DspImplementationReference: return "reference";
    case DspImplementationSse2: return "sse2";
    case DspImplementationAvx2: return "avx2";
    case DspImplementationAvx512: return "avx512";
    }
    // Reached only for a value that matches none of the enumerators.
    return "?";
}

// The vector implementations this processor can run.
inline std::vector<DSP_IMPLEMENTATION> VectorImplementations()
{
    std::vector<DSP_IMPLEMENTATION> impls;
    for (DSP_IMPLEMENTATION impl : {DspImplementationSse2, DspImplementationAvx2, DspImplementationAvx512}) {
        if (DspIsImplementationAvailable(impl)) {
            impls.push_back(impl);
        }
    }
    return impls;
}

inline std::vector<DSP_IMPLEMENTATION> AllImplementations()
{
    std::vector<DSP_IMPLEMENTATION> impls = VectorImplementations();
    // The reference implementation comes first, followed by the vector ones this processor
    // supports.
    impls.insert(impls.begin(), DspImplementationReference);
    return impls;
}

inline std::uint32_t Bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

inline void Put24(std::uint8_t* dst, std::int32_t value)
{
    // Stores the low three bytes, least significant first: -1 gives FF FF FF.
    dst[0] = static_cast<std::uint8_t>(value);
    dst[1] = static_cast<std::uint8_t>(value >> 8);
    dst[2] = static_cast<std::uint8_t>(value >> 16);
}

inline std::int32_t Get24(const std::uint8_t* src)
{
    std::uint32_t raw = src[0] | (src[1] << 8) | (static_cast<std::uint32_t>(src[2]) << 16);
    // Shifting left by 8 puts bit 23 in the sign bit, and the arithmetic shift back sign-extends:
    // FF FF FF becomes 0xFFFFFF00, then -1.
    return static_cast<std::int32_t>(raw << 8) >> 8;
}

} // namespace dsptest
