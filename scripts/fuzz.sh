#!/usr/bin/env bash
# The coverage-guided fuzzer of the private interface (libFuzzer, clang), built with the
# sanitizers and run from the corpus kept in the repository for a bounded time. What it
# finds goes to build-fuzz/fuzz-asio-corpus; a crash, a sanitizer report or a verifier
# report (leak, IRQL misuse) fails the run and leaves the input as crash-* beside it.
#   FUZZ_SECONDS  how long the search runs (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
# The warning policy is enforced by the GCC builds; clang's extra diagnostics do not stop
# this one.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRV_FUZZ=ON -DTRV_SANITIZE=ON -DTRV_BENCH=OFF -DTRV_WERROR=OFF
cmake --build build-fuzz -j "$(nproc)" --target asio_ioctl_fuzzer
mkdir -p build-fuzz/fuzz-asio-corpus
cd build-fuzz
# The driver's memory is pool, which the target checks after every input; LeakSanitizer's
# own check after each input would cut the rate twentyfold for nothing more. The ASan test
# build covers the rest of the process's memory.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  tests/asio_ioctl_fuzzer -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  fuzz-asio-corpus ../tests/fuzz/corpus_asio
