#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: installs what is missing (as root), builds the simulator and the watcher if
# they are missing or stale, then plays a service's life in a private runtime directory:
# registration, state changes with their acknowledgements, a restart accepted and one refused,
# a crash of the remote side and the library's recovery, and a clean shutdown. Ends with a
# timeline and the acknowledgement count. Everything it starts it stops, also on Ctrl-C.
#
# VESK_BUILD_DIR names another build folder than build/; VESK_DEMO_KEEP=1 keeps the logs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VESK_BUILD_DIR:-$root/build}
service=demo/audio_pd
instance=1
deadline_s=15 # for each wait; only a failure reaches it

"$root/scripts/setup.sh" >/dev/null

sim_pid=
watch_pid=
sim_fd=
work=
build_log=
interrupted=0

# stop PID: SIGTERM, and SIGKILL for a process that has not ended a few seconds later (the
# watcher, stopped while the remote side is away, waits for the library's reconnection
# attempt; a second signal ends it at once).
stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 40; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    if ((i == 10)); then kill -TERM "$pid" 2>/dev/null || true; fi
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $sim_fd ]]; then exec {sim_fd}>&-; fi
  for pid in $watch_pid $sim_pid; do stop "$pid"; done
  [[ -n $build_log ]] && rm -f "$build_log"
  if [[ -z $work ]]; then
    :
  elif [[ ${VESK_DEMO_KEEP:-0} == 1 ]] || ((status != 0 && !interrupted)); then
    echo "demo: logs kept in $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'interrupted=1; echo; echo "demo: interrupted; everything it started is stopped"; exit 130' INT TERM
# A simulator that has gone makes the next command fail (and the demo say so) rather than end
# the script by SIGPIPE.
trap : PIPE

echo "demo: building vesk-sim and vesk-watch in $build_dir"
build_log=$(mktemp "${TMPDIR:-/tmp}/vesk-demo-build.XXXXXX")
# In a subshell, so that an interruption is reported on the terminal, not in the build log.
if ! (
  if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build_dir" --target vesk-sim vesk-watch -j "$(nproc)"
) >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "demo: the build failed (whole log: $build_log)" >&2
  build_log=
  exit 1
fi
rm -f "$build_log"
build_log=
sim_bin=$build_dir/tools/vesk-sim
watch_bin=$build_dir/tools/vesk-watch

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
chmod 0700 "$work"
export ZARN_RUNTIME_DIR=$work/run
mkdir -m 0700 "$ZARN_RUNTIME_DIR"

now() { date +%s.%N; }
start=$(now)
elapsed() { awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%6.3f", n - s }'; }
say() { echo "[$(elapsed)s] $*"; }
mark() { echo "$1 $(now)" >>"$work/marks"; }

fail() {
  echo "demo: $*" >&2
  for f in "$work"/sim*.log "$work"/watch.jsonl "$work"/watch.err; do
    [[ -f $f ]] && { echo "--- ${f##*/}" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

# count FILE PATTERN: the number of lines of FILE that match the extended regex PATTERN. Both
# tools write JSON lines here, whose members come in a fixed order.
count() { grep -cE -- "$2" "$1" 2>/dev/null || true; }

# wait_for FILE PATTERN N: waits until N lines of FILE match PATTERN.
wait_for() {
  local file=$1 pattern=$2 n=$3 end=$((SECONDS + deadline_s))
  local gone
  while (($(count "$file" "$pattern") < n)); do
    if ((SECONDS >= end)); then fail "waited in vain for $n lines /$pattern/ in ${file##*/}"; fi
    gone=
    if [[ -n $watch_pid ]] && ! kill -0 "$watch_pid" 2>/dev/null; then gone=vesk-watch; fi
    if [[ -n $sim_pid ]] && ! kill -0 "$sim_pid" 2>/dev/null; then gone=vesk-sim; fi
    # A process that has ended may have written the line just before it did.
    if [[ -n $gone ]] && (($(count "$file" "$pattern") < n)); then
      fail "$gone ended before ${file##*/} had $n lines /$pattern/"
    fi
    sleep 0.01
  done
}

# start_sim N: starts simulator run N, which takes its commands from a pipe and writes JSON
# lines.
start_sim() {
  local fifo=$work/sim$1.in
  sim_log=$work/sim$1.log
  mkfifo -m 0600 "$fifo"
  "$sim_bin" --json --instance "$instance" --state "$service=up" <"$fifo" >"$sim_log" 2>&1 &
  sim_pid=$!
  exec {sim_fd}>"$fifo"
  wait_for "$sim_log" '"event":"ready"' 1
}

sim() {
  echo "$*" 1>&"$sim_fd" 2>/dev/null || fail "vesk-sim has gone: it took no command '$*'"
  wait_for "$sim_log" "\"event\":\"command\",.*\"text\":\"$*\"" 1
}

# The watcher's state reports (JSON lines) so far.
changes() { count "$work/watch.jsonl" '"event":"change"'; }
acks() { count "$sim_log" '"event":"ack",.*"matched":true'; }

# expect_change N STATE: waits for the watcher's Nth change and checks its state.
expect_change() {
  wait_for "$work/watch.jsonl" '"event":"change"' "$1"
  local line
  line=$(grep -E '"event":"change"' "$work/watch.jsonl" | sed -n "$1p")
  [[ $line == *"\"state\":\"$2\""* ]] || fail "report $1 is not $2: $line"
}

echo "demo: runtime directory $ZARN_RUNTIME_DIR (private, mode 0700)"
echo

mark start
start_sim 1
say "vesk-sim serves $service on instance $instance, state UP"
sim "restart-delay 300"

"$watch_bin" --json --client vesk-demo --instance "$instance" "$service" \
  >"$work/watch.jsonl" 2>"$work/watch.err" &
watch_pid=$!
wait_for "$work/watch.jsonl" '"event":"current"' 1
wait_for "$sim_log" '"event":"register"' 1
say "vesk-watch registered; the answer gave the current state: UP"

n=0
for state in DOWN UP UNINIT UP; do
  n=$((n + 1))
  sim "state $service ${state,,}"
  expect_change "$n" "$state"
  wait_for "$sim_log" '"event":"ack",.*"matched":true' "$n"
  say "simulator announced $state; vesk-watch reported $state; acknowledgement $n matched"
done

if "$watch_bin" --restart --instance "$instance" "$service" >/dev/null 2>&1; then
  rc=0
else
  rc=$?
fi
((rc == 0)) || fail "restart with policy accept: exit status $rc, not 0"
say "restart requested: accepted (vesk-watch --restart exit status 0)"
expect_change 5 DOWN
expect_change 6 UP
wait_for "$sim_log" '"event":"ack",.*"matched":true' 6
say "the restarted domain went DOWN and came UP again; both reported and acknowledged"

sim "policy $service disabled"
if "$watch_bin" --restart --instance "$instance" "$service" >/dev/null 2>&1; then
  rc=0
else
  rc=$?
fi
((rc == 1)) || fail "restart with policy disabled: exit status $rc, not 1"
wait_for "$sim_log" '"event":"restart",.*"result":"refused","error":69' 1
say "restart requested again: refused as disabled, error 69 (exit status 1)"

mark crash
kill -KILL "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=
exec {sim_fd}>&-
sim_fd=
say "crash: vesk-sim killed with SIGKILL"
expect_change 7 DOWN
say "vesk-watch reported DOWN: the library saw the remote side go"

# The remote side stays away for a moment; the library keeps trying meanwhile.
sleep 1
sim1_log=$sim_log
start_sim 2
say "vesk-sim started again"
expect_change 8 UP
wait_for "$sim_log" '"event":"register"' 1
say "the library registered again by itself; vesk-watch reported UP"

kill -TERM "$watch_pid"
if wait "$watch_pid"; then rc=0; else rc=$?; fi
watch_pid=
((rc == 143)) || fail "vesk-watch ended with status $rc after SIGTERM, not 143 (128+15)"
wait_for "$sim_log" '"event":"deregister"' 1
say "vesk-watch stopped by SIGTERM: deregistered, freed, then died by the signal (status 143)"
sim quit
wait "$sim_pid" || fail "vesk-sim did not end cleanly"
sim_pid=
exec {sim_fd}>&-
sim_fd=
mark end
say "vesk-sim closed"
echo

python3 "$root/scripts/demo_report.py" \
  "$work/marks" "$sim1_log" "$sim_log" "$work/watch.jsonl" "$service"
