#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer programs (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in a
# build directory of their own and fuzzes each target for a bounded time, one after the other,
# starting from its committed seeds and regressions. A crash, a sanitizer report, a failed check
# or a hang fails the script; the input that caused it is kept in <build>/artifacts/. What the
# fuzzers find is written to a scratch directory, never into the committed corpus.
#
# Usage: fuzz/ci.sh [seconds per target]   (default 30, or VESK_FUZZ_SECONDS)
# VESK_FUZZ_BUILD_DIR overrides the build directory (default build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-${VESK_FUZZ_SECONDS:-30}}
build=${VESK_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(codec indication client_frames service_frames)

# clang, its sanitizer and fuzzer runtimes, CMake and Ninja come with the set-up packages.
"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVESK_SANITIZE=address -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
artifacts=$build/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
for t in "${targets[@]}"; do
  inputs=("$root/fuzz/corpus/$t")
  if [[ -d $root/fuzz/regressions/$t ]]; then
    inputs+=("$root/fuzz/regressions/$t")
  fi
  mkdir -p "$scratch/$t"
  log=$build/fuzz-$t.log
  # Address randomisation off: the sanitizers' memory layout needs it on kernels with many
  # mmap random bits. The time-out is longer than the targets' own waits (10 s). Inputs stay
  # within 1 KiB: that is dozens of frames, and longer ones only slow the frame readers down.
  if setarch "$(uname -m)" -R "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=30 \
    -max_len=1024 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$scratch/$t" "${inputs[@]}" \
    >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t: ${runs:-?} executions in ${seconds} s, no fault"
  else
    echo "fuzz: $t: FAILED; the end of $log:"
    tail -n 40 "$log"
    failed=1
  fi
done
exit "$failed"
