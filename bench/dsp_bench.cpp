// Throughput of the sample conversion primitives and of the processing pass.
//
// Every benchmark reports items_per_second (elements, or frames for the pass), ns_per_call
// and vs_memcpy (see paired_timing.h): memcpy of the same number of bytes, timed in
// alternation with the body, divided by the body (1.0 = as fast as memcpy). "The same
// bytes" is the float side of a conversion (4 bytes per element), the buffer of an
// in-place primitive, and the stream buffer for the pass. The primitives run at the sizes
// the pass gives them: one chunk of 512 frames of 2 or 8 channels (1,024 or 4,096
// samples), all cache-resident. The implementation argument is 0 reference, 1 SSE2,
// 2 AVX2, 3 AVX-512; the label marks the one the driver picks on this processor with "(chosen)".
#include <benchmark/benchmark.h>

#include <dsp/ProcessingPass.h>
#include <dsp/SampleConversion.h>
#include <platform/machine.h>

#include <random>
#include <string>
#include <vector>

#include "paired_timing.h"

namespace {

// Batches per benchmark: enough for a stable median, few enough to keep the run short.
constexpr benchmark::IterationCount kBatches = 301;

// The pass converts at most this many frames at a time.
constexpr LONG kChunkFrames = 512;

// Selects the implementation before any buffer is built; if this processor lacks it, the case is
// reported as skipped and the caller returns without timing.
bool UseImplementation(benchmark::State& state, int64_t arg)
{
    auto impl = static_cast<DSP_IMPLEMENTATION>(arg);
    if (DspSelectImplementation(impl) != STATUS_SUCCESS) {
        state.SkipWithError("implementation not available on this processor");
        return false;
    }
    return true;
}

std::string ImplementationLabel(int64_t arg)
{
    // Indexed directly by the argument, so the argument must be 0 to 3, as every registration
    // below passes.
    static const char* const s_names[] = {"reference", "sse2", "avx2", "avx512"};
    std::string label = s_names[arg];
    // Compares against the implementation the driver would pick on this processor.
    if (static_cast<DSP_IMPLEMENTATION>(arg) == DspGetBestImplementation()) {
        label += " (chosen)";
    }
    return label;
}

// Derives the channel count from the sample count, so 4,096 samples gives a label like "avx2
// 512x8ch".
std::string ChunkLabel(int64_t arg, LONG samples)
{
    return ImplementationLabel(arg) + " " + std::to_string(kChunkFrames) + "x" +
           std::to_string(samples / kChunkFrames) + "ch";
}

std::vector<float> AudioFloats(size_t count)
{
    // A fixed seed gives every case the same input, values drawn from [-1, 1).
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) {
        v = dist(rng);
    }
    return values;
}

// ---- primitives ----

void BM_Int16ToFloatScaled(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    // A constant source is enough here; only the output buffer is written.
    std::vector<SHORT> src(n, 1234);
    std::vector<float> dst(n);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { Int16ToFloatScaled(src.data(), dst.data(), n, 15); });
    state.SetLabel(ChunkLabel(state.range(1), n));
}

void BM_FloatToInt16Scaled(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    std::vector<float> src = AudioFloats(n);
    std::vector<SHORT> dst(n);
    // The third argument, 0 or 1, comes from SizesAndRounding and is passed to the conversion and
    // shown in the label.
    const LONG rounding = static_cast<LONG>(state.range(2));
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { FloatToInt16Scaled(src.data(), dst.data(), n, rounding, -15); });
    state.SetLabel(ChunkLabel(state.range(1), n) + " rounding " + std::to_string(rounding));
}

void BM_Int24ToFloat(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    // Packed 24-bit input takes three bytes per sample, so 1,024 samples read 3,072 bytes while
    // the memcpy reference still copies 4,096.
    std::vector<UCHAR> src(3 * n, 0x5A);
    std::vector<float> dst(n);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { Int24ToFloat(src.data(), dst.data(), n); });
    state.SetLabel(ChunkLabel(state.range(1), n));
}

void BM_FloatToInt24Scaled(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    std::vector<float> src = AudioFloats(n);
    // The destination is packed at three bytes per sample.
    std::vector<UCHAR> dst(3 * n);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { FloatToInt24Scaled(src.data(), dst.data(), n, -23); });
    state.SetLabel(ChunkLabel(state.range(1), n));
}

void BM_Int32ToFloatScaled(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    std::vector<LONG> src(n, 123456789);
    std::vector<float> dst(n);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { Int32ToFloatScaled(src.data(), dst.data(), n, 31); });
    state.SetLabel(ChunkLabel(state.range(1), n));
}

void BM_Int32ToFloat(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    std::vector<LONG> src(n, 123456789);
    std::vector<float> dst(n);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { Int32ToFloat(src.data(), dst.data(), n); });
    state.SetLabel(ChunkLabel(state.range(1), n));
}

void BM_FloatToInt32Scaled(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    std::vector<float> src = AudioFloats(n);
    std::vector<LONG> dst(n);
    const LONG rounding = static_cast<LONG>(state.range(2));
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { FloatToInt32Scaled(src.data(), dst.data(), n, rounding, -31); });
    state.SetLabel(ChunkLabel(state.range(1), n) + " rounding " + std::to_string(rounding));
}

void BM_DivideByConstant(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    std::vector<float> buffer = AudioFloats(n);
    // The buffer is changed in place on every call; a divisor this close to 1 keeps the values
    // changing slowly over the hundreds of thousands of calls.
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { DivideByConstant(1.0000001f, buffer.data(), n); });
    state.SetLabel(ChunkLabel(state.range(1), n));
}

void BM_MultiplyByConstant(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    std::vector<float> buffer = AudioFloats(n);
    // Same reason as for division: a factor just below 1 keeps the in-place values shrinking
    // slowly.
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { MultiplyByConstant(0.9999999f, buffer.data(), n); });
    state.SetLabel(ChunkLabel(state.range(1), n));
}

void BM_ZeroFloats(benchmark::State& state)
{
    // Takes no implementation argument and sets no label; it is registered with the element count
    // alone.
    const LONG n = static_cast<LONG>(state.range(0));
    std::vector<float> buffer(n, 1.0f);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { ZeroFloats(buffer.data(), n); });
}

void BM_Deinterleave(benchmark::State& state)
{
    const LONG frames = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    const LONG channels = static_cast<LONG>(state.range(2));
    std::vector<float> src = AudioFloats(frames * channels);
    // One plane per channel, each the length of one chunk; dst holds the plane pointers the
    // primitive writes through.
    std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
    std::vector<float*> dst;
    for (auto& p : planes) dst.push_back(p.data());
    // Items and bytes cover every sample of every channel: 512 frames of 8 channels are 4,096
    // items and 16,384 bytes.
    bench::MeasureAgainstMemcpy(state, frames * channels, frames * channels * sizeof(float),
            [&] { Deinterleave(src.data(), channels, frames, dst.data()); });
    state.SetLabel(ImplementationLabel(state.range(1)) + " " + std::to_string(frames) + "x" + std::to_string(channels) + "ch");
}

void BM_Interleave(benchmark::State& state)
{
    const LONG frames = static_cast<LONG>(state.range(0));
    if (!UseImplementation(state, state.range(1))) return;
    const LONG channels = static_cast<LONG>(state.range(2));
    // Each plane is a copy of the same random sequence.
    std::vector<std::vector<float>> planes(channels, AudioFloats(frames));
    std::vector<float*> src;
    for (auto& p : planes) src.push_back(p.data());
    std::vector<float> dst(frames * channels);
    bench::MeasureAgainstMemcpy(state, frames * channels, frames * channels * sizeof(float),
            [&] { Interleave(src.data(), channels, frames, dst.data()); });
    state.SetLabel(ImplementationLabel(state.range(1)) + " " + std::to_string(frames) + "x" + std::to_string(channels) + "ch");
}

void BM_PowerVector(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    // Every base is 10 and the exponents lie in [-1, 1).
    std::vector<float> bases(n, 10.0f);
    std::vector<float> exponents = AudioFloats(n);
    std::vector<float> dst(n);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] { PowerVector(bases.data(), exponents.data(), dst.data(), n); });
}

void BM_PowerTable(benchmark::State& state)
{
    const LONG n = static_cast<LONG>(state.range(0));
    std::vector<float> exponents = AudioFloats(n);
    std::vector<float> dst(n);
    bench::MeasureAgainstMemcpy(state, n, n * sizeof(float), [&] {
        // PowerTable takes one value at a time, so the loop is part of the timed body; exponents
        // are scaled by 4 into [-4, 4).
        for (LONG i = 0; i < n; ++i) dst[i] = PowerTable(10.0f, exponents[i] * 4.0f);
    });
}

// Arguments: elements (one chunk of 2 or 8 channels), implementation.
void Sizes(benchmark::internal::Benchmark* b)
{
    // Manual time is needed because MeasureAgainstMemcpy reports each batch's time itself; the
    // iteration count fixes the number of batches.
    b->UseManualTime()->Iterations(kBatches);
    // 1,024 and 4,096 elements times four implementations give eight cases.
    for (int64_t n : {2 * kChunkFrames, 8 * kChunkFrames}) {
        for (int64_t impl : {0, 1, 2, 3}) {
            b->Args({n, impl});
        }
    }
}

void SizesAndRounding(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Iterations(kBatches);
    for (int64_t n : {2 * kChunkFrames, 8 * kChunkFrames}) {
        for (int64_t impl : {0, 1, 2, 3}) {
            // Each size and implementation runs with both rounding arguments, sixteen cases in
            // all.
            for (int64_t rounding : {0, 1}) {
                b->Args({n, impl, rounding});
            }
        }
    }
}

void FramesAndChannels(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Iterations(kBatches);
    for (int64_t impl : {0, 1, 2, 3}) {
        for (int64_t channels : {2, 8}) {
            // Argument order is frames, implementation, channels, matching the range indices
            // BM_Deinterleave and BM_Interleave read.
            b->Args({kChunkFrames, impl, channels});
        }
    }
}

BENCHMARK(BM_Int16ToFloatScaled)->Apply(Sizes);
BENCHMARK(BM_FloatToInt16Scaled)->Apply(SizesAndRounding);
BENCHMARK(BM_Int24ToFloat)->Apply(Sizes);
BENCHMARK(BM_FloatToInt24Scaled)->Apply(Sizes);
BENCHMARK(BM_Int32ToFloatScaled)->Apply(Sizes);
BENCHMARK(BM_Int32ToFloat)->Apply(Sizes);
BENCHMARK(BM_FloatToInt32Scaled)->Apply(SizesAndRounding);
BENCHMARK(BM_DivideByConstant)->Apply(Sizes);
BENCHMARK(BM_MultiplyByConstant)->Apply(Sizes);
// These three cases take no implementation argument, so they register their sizes directly instead
// of through Sizes.
BENCHMARK(BM_ZeroFloats)->Arg(2 * kChunkFrames)->Arg(8 * kChunkFrames)->UseManualTime()->Iterations(kBatches);
BENCHMARK(BM_Deinterleave)->Apply(FramesAndChannels);
BENCHMARK(BM_Interleave)->Apply(FramesAndChannels);
BENCHMARK(BM_PowerVector)->Arg(2 * kChunkFrames)->UseManualTime()->Iterations(kBatches);
BENCHMARK(BM_PowerTable)->Arg(2 * kChunkFrames)->UseManualTime()->Iterations(kBatches);

// ---- the whole pass ----

// The engine side with one software volume: every channel buffer times a gain.
class OneGain : public IProcessingEntities {
public:
    ULONG GetProcessingEntityCount() override { return 1; }
    NTSTATUS ProcessEntity(ULONG, const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override
    {
        // The data arrives as an array of channel pointers, one float buffer per channel.
        FLOAT** channels = static_cast<FLOAT**>(data);
        for (WORD c = 0; c < format->Format.nChannels; ++c) {
            // Scales each channel's frames samples by the same constant gain.
            MultiplyByConstant(0.70710677f, channels[c], static_cast<LONG>(frames));
        }
        return STATUS_SUCCESS;
    }
    // Reports FALSE for every entity and format.
    BOOLEAN EntityPassesThrough(ULONG, const WAVEFORMATEXTENSIBLE*) override { return FALSE; }
};

// Arguments: bits, channels, frames per call (48 = 1 ms at 48 kHz), implementation.
void BM_ProcessingPass(benchmark::State& state)
{
    // Argument order follows PassCases: bits, channels, frames, implementation.
    const WORD bits = static_cast<WORD>(state.range(0));
    const WORD channels = static_cast<WORD>(state.range(1));
    const ULONG frames = static_cast<ULONG>(state.range(2));
    if (!UseImplementation(state, state.range(3))) return;

    platform::Machine machine;
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_PCM;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = bits;
    // One frame holds every channel's sample: 8 channels of 24 bits give 24 bytes, and 48,000 of
    // them give 1,152,000 bytes per second.
    format.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.Format.nAvgBytesPerSec = 48000u * format.Format.nBlockAlign;

    OneGain entities;
    // The stream buffer, e.g. 480 frames at 24 bytes are 11,520 bytes; the memcpy reference copies
    // this many.
    const ULONG bytes = frames * format.Format.nBlockAlign;
    std::vector<std::uint8_t> buffer(bytes);
    std::mt19937 rng(9);
    // Seeded random bytes fill the buffer with arbitrary sample values at every bit depth.
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
    {
        CSampleProcessor processor;
        // Prepare must succeed with the same entities before Process is called; if it fails, the
        // case is skipped.
        if (processor.Prepare(&entities) != STATUS_SUCCESS) {
            state.SkipWithError("Prepare failed");
            return;
        }
        // Items are frames, so items_per_second counts frames. frames / 48 is the milliseconds of
        // audio per call: 480 frames are 10 ms, so a 20,000 ns median gives 2 microseconds per
        // millisecond.
        const double nanos = bench::MeasureAgainstMemcpy(state, frames, bytes, [&] {
                                 processor.Process(&format, &entities, buffer.data(), bytes);
                             }).bodyNanos;
        // Core time per millisecond of 48 kHz audio.
        state.counters["us_per_ms_audio"] = nanos / 1000.0 / (frames / 48.0);
    }
    // A label such as "sse2 16-bit 2ch 48 frames".
    state.SetLabel(ImplementationLabel(state.range(3)) + " " + std::to_string(bits) + "-bit " +
                   std::to_string(channels) + "ch " + std::to_string(frames) + " frames");
}

void PassCases(benchmark::internal::Benchmark* b)
{
    // Four implementations, three bit depths, two channel counts and two call sizes give 48 cases,
    // each run for kBatches batches.
    b->UseManualTime()->Iterations(kBatches);
    for (int64_t impl : {0, 1, 2, 3}) {
        for (int64_t bits : {16, 24, 32}) {
            for (int64_t channels : {2, 8}) {
                for (int64_t frames : {48, 480}) {
                    b->Args({bits, channels, frames, impl});
                }
            }
        }
    }
}
BENCHMARK(BM_ProcessingPass)->Apply(PassCases);

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
