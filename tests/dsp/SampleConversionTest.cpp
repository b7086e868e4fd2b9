// The sample conversion primitives: the vector kernels against the reference, bit for bit,
// and the reference against the defined results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <sys/mman.h>
#include <unistd.h>

#include "dsp/DspTestSupport.h"

using namespace dsptest;

namespace {

// Copies the raw object bytes of each element, so the comparisons below are bitwise: +0 and -0
// differ, as do NaNs with different sign or payload.
template <typename T>
std::vector<std::uint8_t> AsBytes(const std::vector<T>& values)
{
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Index of the first differing element of size elementSize, or -1.
long long FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, size_t elementSize)
{
    // A length mismatch is reported as element 0, so any size difference fails the caller's
    // expectation of -1.
    if (a.size() != b.size()) {
        return 0;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            // Converts the byte offset to an element index; with elementSize 3, a difference at
            // byte 7 reports element 2.
            return static_cast<long long>(i / elementSize);
        }
    }
    return -1;
}

// Runs produce() under the reference and under every vector implementation, in every
// floating-point control state a caller might leave behind, and expects identical bytes.
template <typename Produce>
void ExpectVectorMatchesReference(const std::string& what, size_t elementSize, Produce produce)
{
    // Both the reference run and every vector run happen under the same control state, so the
    // comparison is always like for like within one mode.
    for (const FpuMode& mode : FpuModes()) {
        ScopedMxcsr fpu(mode.mxcsr);
        std::vector<std::uint8_t> expected;
        {
            // The reference scope closes before the vector loop, so the vector implementations are
            // selected only after the expected bytes exist.
            ScopedImplementation ref(DspImplementationReference);
            expected = produce();
        }
        // Each vector implementation gets a fresh produce() call, so state left by one run cannot
        // leak into the next through the buffers the lambda creates.
        for (DSP_IMPLEMENTATION impl : VectorImplementations()) {
            ScopedImplementation use(impl);
            std::vector<std::uint8_t> got = produce();
            EXPECT_EQ(FirstDifference(expected, got, elementSize), -1)
                << what << " differs from the reference (" << Name(impl) << ", fpu " << mode.name << ")";
        }
    }
}

std::vector<float> InterestingFloats()
{
    const float inf = std::numeric_limits<float>::infinity();
    // Signed zeros, NaNs of both signs, infinities, extreme finite values, denormals, and values
    // on either side of the 16-, 24- and 32-bit limits, where saturation and rounding decide the
    // result.
    std::vector<float> values = {
        0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        inf, -inf, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(), -1e-40f, 1.17e-38f,
        1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, 0.50000006f,
        32766.5f, 32767.0f, 32767.5f, 32768.0f, -32768.5f, -32769.0f, 65535.5f,
        8388606.5f, 8388607.0f, 8388607.5f, 8388608.0f, -8388607.5f, -8388608.0f, -8388609.0f,
        2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 4294967296.0f,
    };
    // Halves and near-halves over the ranges where the rounding modes disagree.
    for (int k = -70000; k <= 70000; k += 997) {
        // With step 997 the loop runs 141 times, each adding an exact half such as 3.5 and the
        // float just below it toward zero, where truncation, ties-to-even and ties-away give
        // different integers.
        values.push_back(static_cast<float>(k) + 0.5f);
        values.push_back(std::nextafter(static_cast<float>(k) + 0.5f, 0.0f));
    }
    // Arbitrary bit patterns: every class of float at every exponent.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Reinterpreting raw 32-bit words reaches NaN payloads, denormals and every exponent,
        // which uniform real draws would not.
        values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
    }
    // Audio-like values near full scale.
    std::uniform_real_distribution<float> audio(-1.2f, 1.2f);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(audio(rng));
    }
    return values;
}

} // namespace

TEST(SampleConversionExactness, EverySixteenBitSampleMatchesTheReferenceAndComesBack)
{
    // One element of slack in front so that no buffer is 16-byte aligned, and a count that
    // leaves a tail for every vector width.
    std::vector<SHORT> input(1 + 65536);
    // Value v goes to index 1 + v + 32768, so -32768 lands at index 1, just past the slack
    // element.
    for (int v = -32768; v <= 32767; ++v) {
        input[1 + v + 32768] = static_cast<SHORT>(v);
    }
    const LONG count = 65536;

    // Scale 15 divides by 2^15, mapping the full 16-bit range onto [-1, 1).
    ExpectVectorMatchesReference("Int16ToFloatScaled(15)", sizeof(float), [&] {
        std::vector<float> f(1 + count);
        Int16ToFloatScaled(input.data() + 1, f.data() + 1, count, 15);
        return AsBytes(f);
    });
    // Gains 1.5 and -1 push samples past full scale (-32768 × -1 becomes +1.0), so saturation is
    // compared as well as rounding.
    for (float gain : {1.0f, 0.5f, 0.70710677f, 1.5f, -1.0f}) {
        for (LONG rounding : {0, 1, 2}) {
            ExpectVectorMatchesReference("16-bit through gain " + std::to_string(gain) + " rounding " +
                                             std::to_string(rounding), sizeof(SHORT), [&] {
                std::vector<float> f(1 + count);
                std::vector<SHORT> back(1 + count);
                Int16ToFloatScaled(input.data() + 1, f.data() + 1, count, 15);
                MultiplyByConstant(gain, f.data() + 1, count);
                // Count 65535 is odd, so every vector width finishes with a scalar tail; the last
                // slot of back stays zero in every run.
                FloatToInt16Scaled(f.data() + 1, back.data() + 1, count - 1, rounding, -15);
                return AsBytes(back);
            });
        }
    }

    // Every 16-bit value divided by 2^15 is exact in float and multiplying back by 2^15 is exact,
    // so truncation must return the input unchanged on every implementation.
    for (DSP_IMPLEMENTATION impl : AllImplementations()) {
        ScopedImplementation use(impl);
        std::vector<float> f(1 + count);
        std::vector<SHORT> back(1 + count);
        Int16ToFloatScaled(input.data() + 1, f.data() + 1, count, 15);
        FloatToInt16Scaled(f.data() + 1, back.data() + 1, count, DSP_ROUND_TOWARD_ZERO, -15);
        EXPECT_EQ(std::memcmp(back.data() + 1, input.data() + 1, count * sizeof(SHORT)), 0) << Name(impl);
    }
}

TEST(SampleConversionExactness, EveryTwentyFourBitSampleMatchesTheReferenceAndComesBack)
{
    // All 2^24 values, a block at a time so the buffers stay in cache.
    const LONG block = 1 << 14;
    // One packed 3-byte sample of slack in front, so src is never at the start of the allocation.
    std::vector<std::uint8_t> input(3 * (block + 1));
    const UCHAR* src = input.data() + 3;
    auto toFloat = [&] {
        std::vector<float> f(1 + block);
        Int24ToFloat(src, f.data() + 1, block);
        // Dividing by 2^23 maps the 24-bit range onto [-1, 1).
        DivideByConstant(8388608.0f, f.data() + 1, block);
        return f;
    };
    // The block loop covers 2^24 / 2^14 = 1024 blocks and stops after the first failure instead of
    // reporting every later block.
    for (LONG first = -(1 << 23); first < (1 << 23) && !::testing::Test::HasFailure(); first += block) {
        for (LONG i = 0; i < block; ++i) {
            // Element i of the block is written at slot i + 1, behind the slack sample.
            Put24(&input[3 * (i + 1)], first + i);
        }
        ExpectVectorMatchesReference("Int24ToFloat + DivideByConstant", sizeof(float), [&] { return AsBytes(toFloat()); });

        // The round trip at the end of this block runs with flush-to-zero and denormals-are-zero
        // set; the calls through ExpectVectorMatchesReference set each listed mode themselves.
        ScopedMxcsr fpu(kDefaultMxcsr | kFlushToZero | kDenormalsAreZero);
        for (float gain : {0.5f, 0.70710677f, -1.0f}) {
            ExpectVectorMatchesReference("24-bit through gain " + std::to_string(gain), 3, [&] {
                std::vector<float> f = toFloat();
                MultiplyByConstant(gain, f.data() + 1, block);
                std::vector<std::uint8_t> back(3 * (block + 1));
                // Writes block - 1 samples, an odd count, so the packing kernels end on a partial
                // vector.
                FloatToInt24Scaled(f.data() + 1, back.data() + 3, block - 1, -23);
                return back;
            });
        }
        for (DSP_IMPLEMENTATION impl : AllImplementations()) {
            ScopedImplementation use(impl);
            std::vector<float> f = toFloat();
            std::vector<std::uint8_t> back(3 * (block + 1));
            // Dividing by 2^23 and scaling back by 2^23 is exact for every 24-bit integer, so the
            // packed bytes must equal the source bytes.
            FloatToInt24Scaled(f.data() + 1, back.data() + 3, block, -23);
            EXPECT_EQ(std::memcmp(back.data() + 3, src, 3 * static_cast<size_t>(block)), 0)
                << Name(impl) << " block from " << first;
        }
    }
}

TEST(SampleConversionExactness, FloatToIntegerMatchesTheReferenceForAnyValueScaleAndRounding)
{
    const std::vector<float> values = InterestingFloats();
    const LONG count = static_cast<LONG>(values.size());
    // Scales far beyond the float exponent range and at the ±126/127 boundaries, where the kernels
    // must limit or apply the scale exactly as the reference does.
    for (LONG scale : {-1100, -200, -127, -126, -31, -23, -15, -1, 0, 1, 15, 126, 127, 200, 1100}) {
        // Rounding 9 is outside the three defined codes, so the kernels are also held to the
        // reference's handling of an unlisted code.
        for (LONG rounding : {0, 1, 2, 9}) {
            const std::string tag = " scale " + std::to_string(scale) + " rounding " + std::to_string(rounding);
            ExpectVectorMatchesReference("FloatToInt16Scaled" + tag, sizeof(SHORT), [&] {
                std::vector<SHORT> out(count);
                FloatToInt16Scaled(values.data(), out.data(), count, rounding, scale);
                return AsBytes(out);
            });
            ExpectVectorMatchesReference("FloatToInt32Scaled" + tag, sizeof(LONG), [&] {
                std::vector<LONG> out(count);
                FloatToInt32Scaled(values.data(), out.data(), count, rounding, scale);
                return AsBytes(out);
            });
        }
        // The 24-bit packer takes no rounding argument, so it is compared once per scale.
        ExpectVectorMatchesReference("FloatToInt24Scaled scale " + std::to_string(scale), 3, [&] {
            std::vector<std::uint8_t> out(3 * values.size());
            FloatToInt24Scaled(values.data(), out.data(), count, scale);
            return out;
        });
    }
}

// The vector kernels work in blocks, some with stores that run into the next block; at
// every count, each writes exactly the reference's bytes and not one past the last element.
TEST(SampleConversionExactness, EveryCountWritesItsElementsAndNothingBeyond)
{
    constexpr LONG kMaxCount = 80;
    constexpr size_t kGuardBytes = 64;
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> audio(-1.2f, 1.2f);
    // Room for eight planes of kMaxCount floats, used by the interleaving checks.
    std::vector<float> floats(kMaxCount * 8);
    // Random bytes serve as 16-bit, 32-bit and packed 24-bit sources alike.
    std::vector<std::uint8_t> ints(4 * kMaxCount * 8);
    for (float& f : floats) {
        f = audio(rng);
    }
    for (std::uint8_t& b : ints) {
        b = static_cast<std::uint8_t>(rng());
    }
    // Runs a primitive into a destination of `bytes` followed by a guard, all pre-set to a
    // pattern the primitive never writes by itself.
    auto into = [&](size_t bytes, auto write) {
        return [=] {
            // The whole destination, guard included, is returned, so bytes a vector kernel writes
            // past the end differ from the reference's untouched 0xA5 and fail the comparison.
            std::vector<std::uint8_t> out(bytes + kGuardBytes, 0xA5);
            write(out.data());
            return out;
        };
    };
    const auto* s16 = reinterpret_cast<const SHORT*>(ints.data());
    const auto* s32 = reinterpret_cast<const LONG*>(ints.data());
    // Counts 1 to 80 pass through every split between full vector blocks and tails for each vector
    // width.
    for (LONG n = 1; n <= kMaxCount; ++n) {
        const std::string count = " count " + std::to_string(n);
        const size_t nf = n * sizeof(float);
        // Element size 4 here and below only affects the index in the failure message; the
        // comparison itself is bytewise.
        ExpectVectorMatchesReference("Int16ToFloatScaled" + count, 4, into(nf, [&](std::uint8_t* d) {
            Int16ToFloatScaled(s16, reinterpret_cast<float*>(d), n, 15);
        }));
        ExpectVectorMatchesReference("Int24ToFloat" + count, 4, into(nf, [&](std::uint8_t* d) {
            Int24ToFloat(ints.data(), reinterpret_cast<float*>(d), n);
        }));
        ExpectVectorMatchesReference("Int32ToFloatScaled" + count, 4, into(nf, [&](std::uint8_t* d) {
            Int32ToFloatScaled(s32, reinterpret_cast<float*>(d), n, 31);
        }));
        ExpectVectorMatchesReference("FloatToInt16Scaled" + count, 2, into(2 * n, [&](std::uint8_t* d) {
            FloatToInt16Scaled(floats.data(), reinterpret_cast<SHORT*>(d), n, DSP_ROUND_TOWARD_ZERO, -15);
        }));
        ExpectVectorMatchesReference("FloatToInt24Scaled" + count, 3, into(3 * n, [&](std::uint8_t* d) {
            FloatToInt24Scaled(floats.data(), d, n, -23);
        }));
        ExpectVectorMatchesReference("FloatToInt32Scaled" + count, 4, into(nf, [&](std::uint8_t* d) {
            FloatToInt32Scaled(floats.data(), reinterpret_cast<LONG*>(d), n, DSP_ROUND_TOWARD_ZERO, -31);
        }));
        // Two channels and eight channels exercise different interleaving paths; the destination
        // holds n frames of every channel.
        for (LONG channels : {2, 8}) {
            const std::string layout = " " + std::to_string(channels) + "ch frames " + std::to_string(n);
            ExpectVectorMatchesReference("Interleave" + layout, 4, into(nf * channels, [&](std::uint8_t* d) {
                const float* planes[8];
                for (LONG c = 0; c < channels; ++c) {
                    // Source planes start kMaxCount floats apart inside floats.
                    planes[c] = floats.data() + c * kMaxCount;
                }
                Interleave(planes, channels, n, reinterpret_cast<float*>(d));
            }));
            ExpectVectorMatchesReference("Deinterleave" + layout, 4, into(nf * channels, [&](std::uint8_t* d) {
                // Planes back to back, each followed by the next one's start: a plane
                // written too far shows up in its neighbour or the guard.
                float* planes[8];
                for (LONG c = 0; c < channels; ++c) {
                    // Plane c covers floats c*n up to (c+1)*n of the destination, so the planes
                    // exactly fill the n*channels floats before the guard.
                    planes[c] = reinterpret_cast<float*>(d) + c * n;
                }
                Deinterleave(floats.data(), channels, n, planes);
            }));
        }
    }
}

TEST(SampleConversionExactness, IntegerToFloatMatchesTheReferenceForAnyScale)
{
    // Zero, ±1, the 32-bit extremes, and values such as 2^24 + 1 that lie between two floats, so
    // the integer-to-float rounding is compared.
    std::vector<LONG> ints = {0, 1, -1, 0x7FFFFFFF, static_cast<LONG>(0x80000000u), 16777217, -16777217, 0x7FFFFFC0};
    std::mt19937 rng(11);
    for (int i = 0; i < 50000; ++i) {
        ints.push_back(static_cast<LONG>(rng()));
    }
    std::vector<SHORT> shorts(ints.size());
    for (size_t i = 0; i < ints.size(); ++i) {
        // The same values truncated to 16 bits, so the 16-bit converter sees both signs and all
        // magnitudes.
        shorts[i] = static_cast<SHORT>(ints[i]);
    }
    const LONG count = static_cast<LONG>(ints.size());
    // ±300 lie beyond any scale limit; -112 and -96 sit exactly at the largest upward scale the
    // 16-bit and 32-bit converters allow.
    for (LONG scale : {-300, -112, -96, -31, 0, 15, 31, 126, 300}) {
        ExpectVectorMatchesReference("Int32ToFloatScaled scale " + std::to_string(scale), sizeof(float), [&] {
            std::vector<float> out(count);
            Int32ToFloatScaled(ints.data(), out.data(), count, scale);
            return AsBytes(out);
        });
        ExpectVectorMatchesReference("Int16ToFloatScaled scale " + std::to_string(scale), sizeof(float), [&] {
            std::vector<float> out(count);
            Int16ToFloatScaled(shorts.data(), out.data(), count, scale);
            return AsBytes(out);
        });
    }
    ExpectVectorMatchesReference("Int32ToFloat", sizeof(float), [&] {
        std::vector<float> out(count);
        Int32ToFloat(ints.data(), out.data(), count);
        return AsBytes(out);
    });
}

// The defined results, checked on every implementation.
TEST(SampleConversionResults, RoundingSaturationAndNaNFollowTheDefinition)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The scale multiplies by 2^-scale before rounding; expect16 and expect32 differ where the
    // 16-bit result saturates, e.g. 1.0 at scale -15 is 32768, which saturates to 32767 in 16 bits
    // but fits in 32.
    struct Case { float value; LONG rounding; LONG scale; LONG expect16; LONG expect32; };
    // Rounding 0 truncates (2.5 → 2), 1 rounds halves to even (1.5 → 2, 2.5 → 2, -0.5 → 0), 2
    // rounds halves away from zero (2.5 → 3, -0.5 → -1), and code 7 gives -3 for -2.5 like code 2;
    // NaN becomes 0 and infinities saturate.
    const Case cases[] = {
        {1.5f, 0, 0, 1, 1},        {1.5f, 1, 0, 2, 2},         {1.5f, 2, 0, 2, 2},
        {2.5f, 0, 0, 2, 2},        {2.5f, 1, 0, 2, 2},         {2.5f, 2, 0, 3, 3},
        {-2.5f, 0, 0, -2, -2},     {-2.5f, 1, 0, -2, -2},      {-2.5f, 7, 0, -3, -3},
        {-0.5f, 1, 0, 0, 0},       {-0.5f, 2, 0, -1, -1},      {0.49999997f, 2, 0, 0, 0},
        {0.75f, 0, -1, 1, 1},      {3.0f, 1, 1, 2, 2},         {3.0f, 2, 1, 2, 2},   // 1.5 after scaling
        {1.0f, 0, -15, 32767, 32768}, {-1.0f, 0, -15, -32768, -32768},
        {1.0f, 0, -31, 32767, 0x7FFFFFFF}, {-1.0f, 0, -31, -32768, static_cast<LONG>(0x80000000u)},
        {0.5f, 0, -31, 32767, 0x40000000},
        {32767.5f, 1, 0, 32767, 32768},  {-32768.5f, 2, 0, -32768, -32769},
        {2147483648.0f, 0, 0, 32767, 0x7FFFFFFF}, {-3e9f, 0, 0, -32768, static_cast<LONG>(0x80000000u)},
        {nan, 0, -15, 0, 0},       {nan, 1, 0, 0, 0},          {inf, 1, 0, 32767, 0x7FFFFFFF},
        {-inf, 2, 0, -32768, static_cast<LONG>(0x80000000u)},
        {1e-40f, 2, -200, 32767, 0x7FFFFFFF},    // a denormal scaled far up, outside the pass
    };
    for (DSP_IMPLEMENTATION impl : AllImplementations()) {
        ScopedImplementation use(impl);
        for (const Case& c : cases) {
            // Twenty copies so the vector loops, not only their scalar tails, see the value.
            std::vector<float> src(20, c.value);
            std::vector<SHORT> out16(20);
            std::vector<LONG> out32(20);
            FloatToInt16Scaled(src.data(), out16.data(), 20, c.rounding, c.scale);
            FloatToInt32Scaled(src.data(), out32.data(), 20, c.rounding, c.scale);
            // Only the first element is compared; the other nineteen copies are there so the same
            // value also passes through the vector loop.
            EXPECT_EQ(out16[0], c.expect16) << Name(impl) << " " << c.value << " r" << c.rounding << " s" << c.scale;
            EXPECT_EQ(out32[0], c.expect32) << Name(impl) << " " << c.value << " r" << c.rounding << " s" << c.scale;
        }
    }
}

TEST(SampleConversionResults, TwentyFourBitPackingRoundsToEvenAndSaturates)
{
    struct Case { float value; LONG scale; std::int32_t expect; };
    // Results round halves to even (2.5 → 2, 3.5 → 4, -3.5 → -4) and saturate to [-0x800000,
    // 0x7FFFFF]; 1.0 at scale -23 is 2^23, one past the top, so it saturates.
    const Case cases[] = {
        {1.0f, -23, 0x7FFFFF},  {-1.0f, -23, -0x800000}, {0.5f, -23, 0x400000},
        {2.5f, 0, 2},           {3.5f, 0, 4},            {-2.5f, 0, -2},       {-3.5f, 0, -4},
        {8388606.5f, 0, 8388606}, {8388607.5f, 0, 0x7FFFFF}, {-8388607.5f, 0, -8388608},
        {1e30f, 0, 0x7FFFFF},   {std::numeric_limits<float>::quiet_NaN(), -23, 0},
        {1.0f, -200, 0x7FFFFF},                      // scale limited to -127: 2^127
        {1.7014118e38f, 200, 1},                     // 2^127 * 2^-127, scale limited to 127
        {-1.7014118e38f, 127, -1},
    };
    for (DSP_IMPLEMENTATION impl : AllImplementations()) {
        ScopedImplementation use(impl);
        for (const Case& c : cases) {
            // Eleven samples leave a tail for the vector widths.
            std::vector<float> src(11, c.value);
            // One extra byte preset to 0xAB sits right after the 33 bytes of eleven samples;
            // out[33] still holding it shows nothing was stored past the last sample.
            std::vector<std::uint8_t> out(3 * 11 + 1, 0xAB);
            FloatToInt24Scaled(src.data(), out.data(), 11, c.scale);
            EXPECT_EQ(Get24(&out[0]), c.expect) << Name(impl) << " " << c.value << " s" << c.scale;
            // Byte 30 starts the eleventh and last sample, so a wrong tail shows here even when
            // the vector body is right.
            EXPECT_EQ(Get24(&out[30]), c.expect) << Name(impl) << " " << c.value << " s" << c.scale;
            EXPECT_EQ(out[33], 0xAB) << Name(impl) << ": wrote past the last sample";
        }
    }
}

TEST(SampleConversionResults, ScaleExponentsAreLimitedPerPrimitive)
{
    // With input 1 the output is exactly the applied power of two, so each limit can be read off
    // directly.
    for (DSP_IMPLEMENTATION impl : AllImplementations()) {
        ScopedImplementation use(impl);
        std::vector<SHORT> one16(9, 1);
        std::vector<LONG> one32(9, 1);
        std::vector<float> out(9);
        Int16ToFloatScaled(one16.data(), out.data(), 9, 1000);
        // Scale 1000 is limited to 126, giving 2^-126, the smallest normal float.
        EXPECT_EQ(out[0], std::ldexp(1.0f, -126)) << Name(impl);
        Int16ToFloatScaled(one16.data(), out.data(), 9, -1000);
        // The upward limits keep full-scale input finite: 2^15 × 2^112 and 2^31 × 2^96 are both
        // 2^127.
        EXPECT_EQ(out[8], std::ldexp(1.0f, 112)) << Name(impl);
        Int32ToFloatScaled(one32.data(), out.data(), 9, 1000);
        EXPECT_EQ(out[0], std::ldexp(1.0f, -126)) << Name(impl);
        Int32ToFloatScaled(one32.data(), out.data(), 9, -1000);
        EXPECT_EQ(out[8], std::ldexp(1.0f, 96)) << Name(impl);
        Int16ToFloatScaled(one16.data(), out.data(), 9, 0);
        EXPECT_EQ(out[0], 1.0f) << Name(impl);
    }
}

TEST(SampleConversionResults, StatusValues)
{
    float f[8] = {};
    SHORT s[8] = {};
    LONG l[8] = {};
    UCHAR b[24] = {};
    // Two channel pointers 4 floats apart inside f.
    float* channels[2] = {f, f + 4};
    struct Case { const char* what; DSPSTATUS got; DSPSTATUS expect; };
    // Every call runs while the array is initialised, before any check; each case passes a null
    // pointer, a count or channel count of 0 or less, or a zero divisor, and expects that reported
    // as its status.
    const Case cases[] = {
        {"Int16ToFloatScaled null", Int16ToFloatScaled(nullptr, f, 8, 0), DSP_STATUS_NULL_POINTER},
        {"Int16ToFloatScaled count 0", Int16ToFloatScaled(s, f, 0, 0), DSP_STATUS_BAD_COUNT},
        {"FloatToInt16Scaled null", FloatToInt16Scaled(f, nullptr, 8, 0, 0), DSP_STATUS_NULL_POINTER},
        {"FloatToInt16Scaled count -1", FloatToInt16Scaled(f, s, -1, 0, 0), DSP_STATUS_BAD_COUNT},
        {"Int32ToFloatScaled count 0", Int32ToFloatScaled(l, f, 0, 0), DSP_STATUS_BAD_COUNT},
        {"Int24ToFloat null", Int24ToFloat(nullptr, f, 8), DSP_STATUS_NULL_POINTER},
        {"FloatToInt32Scaled null", FloatToInt32Scaled(nullptr, l, 8, 0, 0), DSP_STATUS_NULL_POINTER},
        {"FloatToInt24Scaled count 0", FloatToInt24Scaled(f, b, 0, 0), DSP_STATUS_BAD_COUNT},
        {"DivideByConstant 0", DivideByConstant(0.0f, f, 8), DSP_STATUS_DIVIDE_BY_ZERO},
        {"DivideByConstant -0", DivideByConstant(-0.0f, f, 8), DSP_STATUS_DIVIDE_BY_ZERO},
        {"DivideByConstant null", DivideByConstant(2.0f, nullptr, 8), DSP_STATUS_NULL_POINTER},
        {"ZeroFloats count 0", ZeroFloats(f, 0), DSP_STATUS_BAD_COUNT},
        {"Int32ToFloat null", Int32ToFloat(l, nullptr, 8), DSP_STATUS_NULL_POINTER},
        {"MultiplyByConstant count 0", MultiplyByConstant(2.0f, f, 0), DSP_STATUS_BAD_COUNT},
        {"Deinterleave channels 0", Deinterleave(f, 0, 4, channels), DSP_STATUS_BAD_CHANNELS},
        {"Deinterleave frames 0", Deinterleave(f, 2, 0, channels), DSP_STATUS_BAD_COUNT},
        {"Interleave channels -1", Interleave(channels, -1, 4, f), DSP_STATUS_BAD_CHANNELS},
        {"Interleave null array", Interleave(nullptr, 2, 4, f), DSP_STATUS_NULL_POINTER},
        {"PowerVector count 0", PowerVector(f, f, f, 0), DSP_STATUS_BAD_COUNT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expect) << c.what;
    }
    // A null entry inside the channel array is reported as a null pointer, not only a null array.
    float* withNull[2] = {f, nullptr};
    EXPECT_EQ(Deinterleave(f, 2, 4, withNull), DSP_STATUS_NULL_POINTER);
}

TEST(SampleConversionResults, MultiplyByConstantLeavesOnesAloneAndClearsOnZero)
{
    // Flush-to-zero and denormals-are-zero are set, so an actual multiplication by 1 would turn
    // the denormal into zero.
    ScopedMxcsr fpu(kDefaultMxcsr | kFlushToZero | kDenormalsAreZero);
    const float inf = std::numeric_limits<float>::infinity();
    for (DSP_IMPLEMENTATION impl : AllImplementations()) {
        ScopedImplementation use(impl);
        // Factor 1 touches nothing: a denormal survives even with denormals treated as zero.
        std::vector<float> buffer(10, 1e-40f);
        EXPECT_EQ(MultiplyByConstant(1.0f, buffer.data(), 10), DSP_STATUS_SUCCESS);
        EXPECT_EQ(Bits(buffer[9]), Bits(1e-40f)) << Name(impl);
        // Factor 0 clears, where a multiplication would leave NaN for infinity.
        buffer.assign(10, inf);
        EXPECT_EQ(MultiplyByConstant(-0.0f, buffer.data(), 10), DSP_STATUS_SUCCESS);
        EXPECT_EQ(Bits(buffer[9]), 0u) << Name(impl);
        // Division goes through the single-precision reciprocal.
        buffer.assign(10, 3.0f);
        DivideByConstant(3.0f, buffer.data(), 10);
        // The expected value is computed the same way, from the single-precision reciprocal, so an
        // exact quotient only passes where the two happen to agree.
        EXPECT_EQ(buffer[9], 3.0f * (1.0f / 3.0f)) << Name(impl);
    }
}

TEST(SampleConversionLayout, InterleavingRoundTripsForEveryChannelCount)
{
    for (DSP_IMPLEMENTATION impl : AllImplementations()) {
        ScopedImplementation use(impl);
        for (LONG channels = 1; channels <= 8; ++channels) {
            for (LONG frames : {1, 3, 4, 7, 17, 512}) {
                // Static buffers sized for the largest case are reused across iterations; only the
                // first frames × channels entries are set and checked.
                alignas(16) static float interleaved[512 * 8];
                alignas(16) static float planes[8][512];
                alignas(16) static float again[512 * 8];
                // Entry i holds i, so frame i of plane c must hold i × channels + c; for 3
                // channels, planes[1][2] must be 7.
                for (LONG i = 0; i < frames * channels; ++i) {
                    interleaved[i] = static_cast<float>(i);
                }
                float* dst[8];
                // All eight pointers are set, so the array is complete whatever channel count is
                // in use.
                for (int c = 0; c < 8; ++c) {
                    dst[c] = planes[c];
                }
                ASSERT_EQ(Deinterleave(interleaved, channels, frames, dst), DSP_STATUS_SUCCESS);
                bool planesRight = true;
                for (LONG c = 0; c < channels; ++c) {
                    for (LONG i = 0; i < frames; ++i) {
                        planesRight = planesRight && planes[c][i] == static_cast<float>(i * channels + c);
                    }
                }
                EXPECT_TRUE(planesRight) << Name(impl) << " " << channels << "ch " << frames << " frames";
                ASSERT_EQ(Interleave(dst, channels, frames, again), DSP_STATUS_SUCCESS);
                // Interleaving the planes again must restore exactly the original entries.
                EXPECT_EQ(std::memcmp(again, interleaved, frames * channels * sizeof(float)), 0)
                    << Name(impl) << " " << channels << "ch " << frames << " frames";
            }
        }
    }
}

TEST(SampleConversionLayout, MisalignedBuffersAreReportedButStillProcessed)
{
    // Seventeen entries so that interleaved + 1 still has 16 floats behind it.
    alignas(16) float interleaved[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    alignas(16) float left[9];
    alignas(16) float right[9];
    float* aligned[2] = {left, right};
    float* shifted[2] = {left + 1, right};
    EXPECT_EQ(Deinterleave(interleaved, 2, 8, aligned), DSP_STATUS_SUCCESS);
    // A source one float off alignment is reported, yet the frames are still split: left frame 7
    // comes from interleaved[1 + 14], which is 15.
    EXPECT_EQ(Deinterleave(interleaved + 1, 2, 8, aligned), DSP_STATUS_MISALIGNED);
    EXPECT_EQ(left[7], 15.0f);
    // Destination left + 1 is misaligned; left[8] is frame 7 of the left channel, interleaved[14].
    EXPECT_EQ(Deinterleave(interleaved, 2, 8, shifted), DSP_STATUS_MISALIGNED);
    EXPECT_EQ(left[8], 14.0f);
    // Reads left + 1 and writes from interleaved + 1: frame 7's left sample, left[8] = 14, lands
    // at interleaved[1 + 2×7] = 15.
    EXPECT_EQ(Interleave(shifted, 2, 8, interleaved + 1), DSP_STATUS_MISALIGNED);
    EXPECT_EQ(interleaved[15], 14.0f);
}

TEST(PowerRoutines, PowerTableQuantisesAndRejectsWhatItCannotCompute)
{
    struct Case { float base; float exponent; float expect; float tolerance; };
    const float inf = std::numeric_limits<float>::infinity();
    // Base 10 works in exponent steps of 1/200; other bases besides 10 and 2 give 0, as do NaN
    // exponents and base-2 exponents that round outside 0 to 15; large base-10 exponents overflow
    // to infinity or underflow to 0.
    const Case cases[] = {
        {10.0f, 0.05f, 1.1220185f, 1e-6f},
        {10.0f, -1.5f, 0.0316228f, 1e-7f},
        {3.0f, 2.0f, 0.0f, 0.0f},
        {10.0f, 0.0f, 1.0f, 0.0f},
        {10.0f, 2.0f, 100.0f, 0.0f},
        {10.0f, -1.0f, 0.1f, 0.0f},
        {10.0f, 0.0249f, 1.0592537f, 1e-6f},      // 4.98/200 quantised to 5/200
        {10.0f, -0.3f, 0.50118723f, 1e-7f},       // floor -1, fraction 0.7
        {10.0f, 100.0f, inf, 0.0f},
        {10.0f, -100.0f, 0.0f, 0.0f},
        {10.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f},
        {2.0f, 0.0f, 1.0f, 0.0f},
        {2.0f, 15.0f, 32768.0f, 0.0f},
        {2.0f, 2.5f, 8.0f, 0.0f},                 // halves away from zero
        {2.0f, 0.49999997f, 1.0f, 0.0f},
        {2.0f, -0.4f, 1.0f, 0.0f},
        {2.0f, -0.5f, 0.0f, 0.0f},                // rounds to -1: outside the table
        {2.0f, 15.5f, 0.0f, 0.0f},                // rounds to 16
    };
    for (const Case& c : cases) {
        float got = PowerTable(c.base, c.exponent);
        // Exact results, including infinity, compare bitwise; the rest within the stated
        // tolerance.
        if (std::isinf(c.expect) || c.tolerance == 0.0f) {
            EXPECT_EQ(got, c.expect) << c.base << "^" << c.exponent;
        } else {
            EXPECT_NEAR(got, c.expect, c.tolerance) << c.base << "^" << c.exponent;
        }
    }
    // Every step of the base-10 table is the single nearest to 10^(k/200).
    for (int k = 0; k <= 200; ++k) {
        // 10^(k/200) is evaluated in long double and then rounded once to float, so each step must
        // be the correctly rounded value.
        float expect = static_cast<float>(std::pow(10.0L, k / 200.0L));
        EXPECT_EQ(PowerTable(10.0f, k / 200.0f), expect) << "k=" << k;
    }
}

TEST(PowerRoutines, PowerVectorIsFaithfulAndHandlesSpecialCases)
{
    std::vector<float> bases;
    std::vector<float> exponents;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> base(1e-3f, 1e3f);
    std::uniform_real_distribution<float> exponent(-12.0f, 12.0f);
    for (int i = 0; i < 20000; ++i) {
        bases.push_back(base(rng));
        exponents.push_back(exponent(rng));
    }
    std::vector<float> out(bases.size());
    // Twenty thousand random pairs, with bases across six decades and exponents in [-12, 12], so
    // results run from tiny to very large.
    ASSERT_EQ(PowerVector(bases.data(), exponents.data(), out.data(), static_cast<LONG>(out.size())),
              DSP_STATUS_SUCCESS);
    for (size_t i = 0; i < out.size(); ++i) {
        float expect = static_cast<float>(std::pow(static_cast<double>(bases[i]), static_cast<double>(exponents[i])));
        // Overflow to infinity and underflow to zero have no ulp distance, so they must match
        // exactly.
        if (std::isinf(expect) || expect == 0.0f) {
            EXPECT_EQ(out[i], expect);
        } else {
            // Within one sign, float bit patterns grow with magnitude, so the difference of the
            // bit patterns counts the floats between the two results.
            long long ulps = std::llabs(static_cast<long long>(Bits(out[i])) - static_cast<long long>(Bits(expect)));
            EXPECT_LE(ulps, 1) << bases[i] << "^" << exponents[i];
        }
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float base; float exponent; float expect; };
    const Case specials[] = {
        {-2.0f, 3.0f, -8.0f}, {-2.0f, 2.0f, 4.0f}, {0.0f, -1.0f, inf}, {-0.0f, -1.0f, -inf},
        {0.0f, 2.0f, 0.0f},   {5.0f, 0.0f, 1.0f},  {nan, 0.0f, 1.0f},  {1.0f, nan, 1.0f},
        {0.5f, inf, 0.0f},    {2.0f, -inf, 0.0f},  {inf, -1.0f, 0.0f}, {-1.0f, inf, 1.0f},
        {10.0f, 50.0f, inf},  {10.0f, -50.0f, 0.0f}, {2.0f, -149.0f, std::numeric_limits<float>::denorm_min()},
    };
    for (const Case& c : specials) {
        float got = 0.0f;
        PowerVector(&c.base, &c.exponent, &got, 1);
        // Comparing bits tells -inf from inf and -0 from +0.
        EXPECT_EQ(Bits(got), Bits(c.expect)) << c.base << "^" << c.exponent;
    }
    float got = 0.0f;
    const float minusTwo = -2.0f;
    const float half = 0.5f;
    // A negative base with a non-integer exponent has no real result and must give NaN.
    PowerVector(&minusTwo, &half, &got, 1);
    EXPECT_TRUE(std::isnan(got));
}

// Sources placed right before an inaccessible page: a vector kernel whose loads run past
// the last source element faults instead of reading a neighbour's bytes unnoticed.
TEST(SampleConversionExactness, EveryCountReadsNothingPastItsSource)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two pages: the first holds the sources, the second becomes inaccessible.
    void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* base = static_cast<std::uint8_t*>(mapping);
    // Any read past the first page now faults, so a kernel that over-reads crashes the test
    // instead of passing by chance.
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    std::mt19937 rng(29);
    // Random bytes fill the accessible page, so the converted samples take varied values.
    for (size_t i = 0; i < page; ++i) {
        base[i] = static_cast<std::uint8_t>(rng());
    }
    for (LONG n = 1; n <= 80; ++n) {
        // The n packed 24-bit samples end exactly at the page boundary; for n = 80 they start 240
        // bytes before it.
        const std::uint8_t* pucSrc = base + page - 3 * n;
        ExpectVectorMatchesReference("Int24ToFloat count " + std::to_string(n), 4, [&] {
            std::vector<float> out(n);
            Int24ToFloat(pucSrc, out.data(), n);
            return AsBytes(out);
        });
    }
    // Releases both pages after all counts are checked.
    munmap(mapping, 2 * page);
}
