// Times a benchmark body against memcpy of the same number of bytes, fairly under load.
//
// Each benchmark iteration runs one batch of memcpy calls and one batch of body calls back
// to back, so a burst of load from other processes falls on both sides alike; the figure
// reported for each side is the median of its per-call batch times. vs_memcpy is the
// memcpy median divided by the body median (1.0 = as fast as memcpy).
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A batch long enough for the clock's resolution and short enough that a preemption
// rarely lands inside it.
inline constexpr double kTargetBatchNanos = 20000.0;

template <typename Body>
double NanosPerCall(Body& body, int calls)
{
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        body();
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

inline double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0.0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct PairedResult {
    double bodyNanos = 0.0;    // median per call
    double memcpyNanos = 0.0;  // median per call
};

// Runs the body and memcpy of memcpyBytes alternately for the benchmark's iterations.
// Sets items_per_second from `items` per body call, the manual iteration time (the body's
// batch), and the counters ns_per_call and vs_memcpy.
template <typename Body>
PairedResult MeasureAgainstMemcpy(benchmark::State& state, std::size_t items, std::size_t memcpyBytes, Body body)
{
    // memcpy's speed depends on where its buffers lie: both cache-line aligned, and apart
    // by a distance that is not a multiple of 4 KiB (which would make every load wait on
    // the store before it), give it its best case, the one to compare against.
    const std::size_t distance = (memcpyBytes + 4095) / 4096 * 4096 + 1024;
    std::vector<std::uint8_t> block(distance + memcpyBytes + 64, 0x5A);
    std::uint8_t* source = block.data() + (64 - reinterpret_cast<std::uintptr_t>(block.data()) % 64) % 64;
    std::uint8_t* destination = source + distance;
    auto copy = [&] {
        benchmark::DoNotOptimize(source);
        std::memcpy(destination, source, memcpyBytes);
        benchmark::DoNotOptimize(destination);
    };

    // Warm caches and branch predictors, then size both batches from the slower side.
    NanosPerCall(body, 8);
    NanosPerCall(copy, 8);
    const double estimate = std::max(NanosPerCall(body, 16), NanosPerCall(copy, 16));
    const int calls = std::clamp(static_cast<int>(kTargetBatchNanos / std::max(estimate, 1.0)), 1, 100000);

    std::vector<double> bodyBatches;
    std::vector<double> copyBatches;
    for (auto _ : state) {
        copyBatches.push_back(NanosPerCall(copy, calls));
        const double bodyNanos = NanosPerCall(body, calls);
        bodyBatches.push_back(bodyNanos);
        state.SetIterationTime(bodyNanos * calls * 1e-9);
    }

    PairedResult result{Median(bodyBatches), Median(copyBatches)};
    state.SetItemsProcessed(state.iterations() * calls * static_cast<std::int64_t>(items));
    state.counters["ns_per_call"] = result.bodyNanos;
    state.counters["vs_memcpy"] = result.bodyNanos > 0.0 ? result.memcpyNanos / result.bodyNanos : 0.0;
    return result;
}

} // namespace bench
