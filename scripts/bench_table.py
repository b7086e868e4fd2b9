#!/usr/bin/env python3
"""Runs trv_bench and prints its figures as the Markdown tables of the README.

Usage: scripts/bench_table.py [path/to/trv_bench] [RUNS]   (default: build-release/trv_bench, 1 run)
With RUNS > 1 the program runs that many times and every figure is the median of its runs,
which steadies the ratios on a machine shared with other work.
Build it first as a Release build in its own folder:
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target trv_bench
"""
import json
import statistics
import subprocess
import sys

IMPLEMENTATIONS = ["reference", "SSE2", "AVX2", "AVX-512"]


COUNTERS = ("vs_memcpy", "us_per_ms_audio", "p999_us", "max_us", "raw_max_us", "pool_allocations")


def run_once(binary):
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration" and "error_occurred" not in b]


def run(binary, runs):
    """The first run's benchmarks with each counter replaced by its median over all runs
    (the maximum for pool allocations: one allocation in any run is a finding)."""
    results = [run_once(binary) for _ in range(runs)]
    merged = results[0]
    for bench in merged:
        same = [b for result in results for b in result if b["name"] == bench["name"]]
        for counter in COUNTERS:
            if counter in bench:
                values = [b[counter] for b in same]
                bench[counter] = max(values) if counter == "pool_allocations" else statistics.median(values)
    return merged


def args_of(bench):
    parts = bench["name"].split("/")
    return parts[0][len("BM_"):], [int(p) for p in parts[1:] if p.isdigit()]


def cell(bench, counter, digits=2):
    if bench is None:
        return "n/a"
    text = f"{bench[counter]:.{digits}f}"
    return f"**{text}**" if "(chosen)" in bench.get("label", "") else text


def conversions(benches):
    rows = {}
    for b in benches:
        name, args = args_of(b)
        if name in ("Deinterleave", "Interleave"):
            frames, impl, channels = args
        elif name in ("ZeroFloats", "PowerVector", "PowerTable", "ProcessingPass", "RenderTransferPath"):
            continue
        else:
            if len(args) == 3 and args[2] != 0:
                continue  # rounding modes other than the pass's truncation
            frames, impl, channels = 512, args[1], args[0] // 512
        rows.setdefault((name, channels), [None] * len(IMPLEMENTATIONS))[impl] = b
    print("| Primitive | 512 frames of | " + " | ".join(IMPLEMENTATIONS) + " |")
    print("|---|---|" + "---|" * len(IMPLEMENTATIONS))
    for (name, channels), by_impl in rows.items():
        print(f"| {name} | {channels} ch | " + " | ".join(cell(b, "vs_memcpy") for b in by_impl) + " |")


def processing_pass(benches):
    rows = {}
    for b in benches:
        name, args = args_of(b)
        if name == "ProcessingPass":
            bits, channels, frames, impl = args
            rows.setdefault((bits, channels, frames), [None] * len(IMPLEMENTATIONS))[impl] = b
    print("| Format | frames per call | " + " | ".join(IMPLEMENTATIONS) + " |")
    print("|---|---|" + "---|" * len(IMPLEMENTATIONS))
    for (bits, channels, frames), by_impl in rows.items():
        print(f"| {bits}-bit {channels} ch | {frames} | " +
              " | ".join(cell(b, "us_per_ms_audio", 3) for b in by_impl) + " |")


def transfer(benches):
    print("| Stream | µs per ms of audio | p99.9 µs | max µs | raw max µs | pool allocations |")
    print("|---|---|---|---|---|---|")
    for b in benches:
        name, _ = args_of(b)
        if name == "RenderTransferPath":
            print(f"| {b['label']} | {b['us_per_ms_audio']:.3f} | {b['p999_us']:.2f} | {b['max_us']:.2f} | "
                  f"{b['raw_max_us']:.1f} | {b['pool_allocations']:.0f} |")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-release/trv_bench"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    benches = run(binary, runs)
    print("Conversions, vs_memcpy (bold: the implementation the driver picks here):\n")
    conversions(benches)
    print("\nProcessing pass with one gain, µs of one core per ms of 48 kHz audio:\n")
    processing_pass(benches)
    print("\nRender transfer path, one URB completion with its fill and resubmission:\n")
    transfer(benches)


if __name__ == "__main__":
    main()
