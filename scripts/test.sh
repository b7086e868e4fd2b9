#!/usr/bin/env bash
# Builds and runs every test twice, in a normal build and a sanitizer (ASan + UBSan) build,
# and the concurrent tests a third time under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# The benchmarks run once, briefly, so they keep working; their figures are read from a
# Release build, never asserted.
if [ -x build/trv_bench ]; then
  build/trv_bench --benchmark_min_time=0.01
fi
ctest --test-dir build --output-on-failure -j "$jobs"
# The soak: 200 seeds of random fault plans over a minute of playback each, every run
# replayable from its seed (the normal run above takes 20 of them).
TRV_SOAK_SEEDS=200 build/tests/trv_tests --gtest_filter='Scenario.RandomFaultPlansEndCleanAndReplayFromTheirSeed'
# The ASIO driver as a real Windows DLL, where the MinGW-w64 compilers are installed.
if command -v i686-w64-mingw32-g++ >/dev/null && command -v x86_64-w64-mingw32-g++ >/dev/null; then
  scripts/windows_checks.sh
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_SANITIZE=ON -DTRV_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
# ThreadSanitizer over the concurrent tests, the machine's threads running freely.
scripts/tsan.sh
# The private interface's coverage-guided fuzzer, for a bounded time.
scripts/fuzz.sh
