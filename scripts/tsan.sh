#!/usr/bin/env bash
# ThreadSanitizer over the tests that run threads at the same time. The emulated machine
# runs free (TRV_FREE_RUNNING=1: no seeded scheduler handing the processor from one thread
# to the next), so the host interleaves the driver's threads as a multiprocessor would and
# ThreadSanitizer sees every access they share. Fails on any report, in the test binary
# or in a trv3e it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=build-tsan

# Optimised as the other builds are: at -O1 GCC's overflow warnings misfire on the
# instrumented standard library, and the tests run faster.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_TSAN=ON -DTRV_BENCH=OFF
# The test binary brings the driver, the ASIO driver and trv3e with it.
cmake --build "$build" -j "$jobs" --target trv_tests

# The concurrent tests: every test that starts the driver (its system threads, cyclic and
# status threads, DPCs, timers, the ASIO worker, power and idle handling, the bus's
# completions), a trv3e that does (the scenario fault matrix and soak), or threads of its
# own. Left out are the suites that never have a second thread: they work on data alone,
# on no machine or on a bare one with only the test's own thread (conversions, parsers,
# descriptor builders, the audio-control walks, the registry and file stores), and the
# serial scheduler's own tests, whose one-thread-at-a-time mode TRV_FREE_RUNNING turns off.
single_threaded=(
  'SampleConversion*' PowerRoutines ProcessingPass
  'AudioControlWalk*' Uac2Walk UsbStructures UsbdParse UsbdConfigurationRequest AudioStreamingParse
  DescriptorBuilder Profiles DescriptorFolder UsbDevice Uac2Device AsynchronousEndpoint FeedbackReporter
  IsoSink IsoSource StreamFormat WavFile IsochronousSchedule
  'IniImport*' 'Registry*' ZwFile ZwRegistry
  SerialSchedule
)
filter="-$(printf '%s.*:' "${single_threaded[@]}")"
filter=${filter%:}

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TRV_FREE_RUNNING=1
export TRV_SOAK_SEEDS=4
export TSAN_OPTIONS="log_path=$PWD/$reports/report second_deadlock_stack=1"

# One process per core, each running its share of the tests.
pids=()
for ((shard = 0; shard < jobs; shard++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard \
    "$build/tests/trv_tests" --gtest_filter="$filter" >"$reports/shard$shard.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((shard = 0; shard < jobs; shard++)); do
  if ! wait "${pids[$shard]}"; then
    echo "tsan: test shard $shard failed:"
    grep -E '^\[  FAILED  \]|^\[  PASSED  \]' "$reports/shard$shard.log" || tail -n 40 "$reports/shard$shard.log"
    failed=1
  fi
done
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "tsan: ThreadSanitizer reported in $(ls "$reports"/report.* | wc -l) process(es)"
  failed=1
fi
[ "$failed" = 0 ] && echo "tsan: clean"
exit "$failed"
