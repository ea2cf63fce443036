#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Exact instructions per call of each codec, counted by callgrind: codec_bench runs one case
# N times inside run_calls(), and only run_calls() is counted. Two runs, of N and 2N calls, are
# subtracted, so what is left is N calls in the steady state, without the first call's lazy
# binding. Writes DIR/callgrind.tsv in the benchmark table format: the interpreter as a client
# runs it (from the checked form) against the hand-written codec and its target, then the
# functions that check the definition on every call, for comparison. For the checked form's
# cases it writes DIR/callgrind-<case>.txt too: callgrind_annotate of the 2N run, each
# function's own instructions, which the report breaks down per call.
#
# usage: bench/callgrind.sh CODEC_BENCH DIR [N]
set -euo pipefail

prog=$1
dir=$2
n=${3:-2000}
mkdir -p "$dir"
if ! command -v valgrind >/dev/null 2>&1; then
  echo "callgrind: valgrind is not installed (Debian package valgrind)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# instructions CASE CALLS: the instructions counted inside run_calls().
instructions() {
  local out=$work/$1.$2.out
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect='*run_calls*' "$prog" --calls "$2" --case "$1" >/dev/null 2>"$work/log" || {
    cat "$work/log" >&2
    return 1
  }
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

# per_call CASE: instructions of one call in the steady state.
per_call() {
  local a b
  a=$(instructions "$1" "$n")
  b=$(instructions "$1" "$((2 * n))")
  awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.1f", (b - a) / n }'
}

{
  printf 'figure\tvalue\tunit\tbaseline\tbaseline_value\tratio\ttarget\tmet\n'
  for what in encode decode; do
    if [[ $what == encode ]]; then
      label="encode register request (63-char name), instructions per call"
    else
      label="decode state-change indication (64-char name), instructions per call"
    fi
    interp=$(per_call "interp_$what")
    hand=$(per_call "hand_$what")
    checking=$(per_call "checking_$what")
    awk -v l="$label" -v i="$interp" -v h="$hand" -v c="$checking" 'BEGIN {
      r = i / h
      printf "%s\t%s\tinstr\thand-written codec\t%s\t%.3g\t<= 2x\t%s\n", l, i, h, r, (r <= 2 ? "yes" : "no")
      printf "%s, checking the definition on every call\t%s\tinstr\thand-written codec\t%s\t%.3g\t-\t-\n", l, c, h, c / h
    }'
  done
} >"$dir/callgrind.tsv"

# The functions of the interpreter's 2N runs by their own instructions, for the report.
for c in interp_encode interp_decode; do
  callgrind_annotate --threshold=99 "$work/$c.$((2 * n)).out" >"$dir/callgrind-$c.txt" 2>/dev/null
done
column -t -s $'\t' "$dir/callgrind.tsv"
