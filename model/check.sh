#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Model-checks the handle's link (model/link.pml) with spin: the transition names against
# src/link.h, an exhaustive safety search (assertions and invalid end states) of each
# configuration below, the liveness search of the recovery under weak fairness, and each planted
# fault, which must be caught. Prints each configuration with its state count, the trail of any
# violation (spin -t -p), and each fault's counterexample length; exits non-zero on any failure.
#
#   model/check.sh            everything (VESK_MODEL_JOBS searches at a time, default 2)
#   model/check.sh names      the name check alone
#
# Work files go to VESK_MODEL_DIR (default build-model/ in the repository).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
model=$root/model/link.pml
header=${VESK_MODEL_HEADER:-$root/src/link.h}
work=${VESK_MODEL_DIR:-$root/build-model}
jobs=${VESK_MODEL_JOBS:-2}

# Configurations: NAME|-D defines (see the configuration block of model/link.pml). Each keeps
# one service death and return (a failing attempt while it is gone), and the user's callback may
# free or deregister its handle once; "-kept" ones end with the handle still allocated, so that
# the end state shows the last state heard, through the callback too, and the recovery's outcome
# (RETURNS: the service may come back in a state other than UP).
safety=(
  "recovery|-DCLIENTS=2 -DREREGISTER=0 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=1 -DFLIPS=1 -DXFAILS=1 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=1"
  "recovery-kept|-DCLIENTS=2 -DREREGISTER=0 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=1 -DFLIPS=1 -DXFAILS=1 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=0 -DRETURNS=1"
  "deregister|-DCLIENTS=4 -DREREGISTER=1 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=1 -DFLIPS=0 -DXFAILS=0 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=1"
  "indications|-DCLIENTS=3 -DREREGISTER=1 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=0 -DFLIPS=1 -DXFAILS=0 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=1"
  "indications-kept|-DCLIENTS=3 -DREREGISTER=1 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=0 -DFLIPS=1 -DXFAILS=1 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=0"
  "restart|-DCLIENTS=3 -DREREGISTER=0 -DRESTART=1 -DKILLS=1 -DSINGLE_LOSSES=0 -DFLIPS=1 -DXFAILS=1 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=1"
  "threads|-DCLIENTS=3 -DREREGISTER=1 -DRESTART=0 -DKILLS=0 -DSINGLE_LOSSES=1 -DFLIPS=0 -DXFAILS=0 -DUCB_ACTS=1 -DTHREAD_FAILS=1 -DFREE=1"
  "threads-kept|-DCLIENTS=3 -DREREGISTER=1 -DRESTART=0 -DKILLS=0 -DSINGLE_LOSSES=1 -DFLIPS=1 -DXFAILS=0 -DUCB_ACTS=1 -DTHREAD_FAILS=1 -DFREE=0"
  "threads-recovery|-DCLIENTS=2 -DREREGISTER=0 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=0 -DFLIPS=1 -DXFAILS=1 -DUCB_ACTS=1 -DTHREAD_FAILS=1 -DFREE=1"
  "losses-kept|-DCLIENTS=3 -DREREGISTER=1 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=1 -DFLIPS=0 -DXFAILS=0 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=0 -DRETURNS=1"
)
liveness=(
  "recovery|-DCLIENTS=2 -DREREGISTER=0 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=1 -DFLIPS=1 -DXFAILS=1 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=1"
  "deregister|-DCLIENTS=4 -DREREGISTER=1 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=1 -DFLIPS=0 -DXFAILS=0 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=1"
  "threads-recovery|-DCLIENTS=2 -DREREGISTER=0 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=0 -DFLIPS=1 -DXFAILS=1 -DUCB_ACTS=1 -DTHREAD_FAILS=1 -DFREE=1"
  "losses-kept|-DCLIENTS=3 -DREREGISTER=1 -DRESTART=0 -DKILLS=1 -DSINGLE_LOSSES=1 -DFLIPS=0 -DXFAILS=0 -DUCB_ACTS=1 -DTHREAD_FAILS=0 -DFREE=0 -DRETURNS=1"
)
# Planted faults: FAULT|configuration it is searched in. The first five are races the protocol
# once had; then a vesk_free that returns before its deregistration went out on a healthy client,
# a caller's register that ends an outage with no report, a recovery that reports only UP, a
# handle left without a recovery after a failed thread start, and a down report made on the
# caller's thread.
faults=(
  "FAILED_REG_RECOVERS|recovery"
  "DETACH_HEALTHY|deregister"
  "LOSS_UNDOES_DEREG|deregister"
  "ATTEMPT_AFTER_STOP|deregister"
  "STALE_UP|recovery-kept"
  "FREE_HANDS_OFF|recovery"
  "REG_NO_REPORT|indications-kept"
  "UP_ONLY|recovery-kept"
  "NO_RETRY|threads-kept"
  "CALLER_REPORT|threads"
)

# The transition names: the member functions of vesk::Link whose declaration ends with
# "// transition", and the names of the model's "transition: NAME" marks.
names_check() {
  python3 - "$header" "$model" <<'EOF'
import re
import sys

header, model = sys.argv[1], sys.argv[2]
lines = open(header).read().split("\n")
code = set()
for i, line in enumerate(lines):
    if not line.rstrip().endswith("// transition"):
        continue
    decl, j = line, i
    while "(" not in decl and j > 0:  # a declaration over several lines
        j -= 1
        decl = lines[j] + " " + decl
    m = re.search(r"([A-Za-z_]\w*)\s*\(", decl)
    if m:
        code.add(m.group(1))
marked = set(re.findall(r"/\* transition: (\w+) \*/", open(model).read()))
print("names: %d transitions in src/link.h, %d in model/link.pml" % (len(code), len(marked)))
ok = True
for n in sorted(code - marked):
    print("names: %s is a transition of src/link.h but not of the model" % n)
    ok = False
for n in sorted(marked - code):
    print("names: %s is a transition of the model but not of src/link.h" % n)
    ok = False
sys.exit(0 if ok else 1)
EOF
}

defines_of() {
  local entry
  for entry in "${safety[@]}"; do
    if [[ ${entry%%|*} == "$1" ]]; then
      echo "${entry#*|}"
      return
    fi
  done
  echo "check: no configuration $1" >&2
  return 1
}

# run_one KIND NAME DEFINES...: generates, compiles and runs one verifier in its own folder and
# writes its result there: "ok STATES", "violation DEPTH" or "broken" (the search could not be
# completed). KIND is safety, liveness or fault.
run_one() {
  local kind=$1 name=$2
  shift 2
  local dir=$work/$kind-$name cc_flags=(-O0 -DCOLLAPSE -DMEMLIM=3000) pan_flags=(-m2000000 -w24)
  rm -rf "$dir"
  mkdir -p "$dir"
  cd "$dir"
  cp "$model" link.pml
  printf '%s\n' "$@" >defines
  if [[ $kind == liveness ]]; then
    set -- -DLIVENESS "$@"
    cc_flags+=(-DNFAIR=4)
    pan_flags+=(-a -f)
  else
    cc_flags+=(-DSAFETY)
  fi
  if ! spin -a "$@" link.pml >spin.out 2>&1 || ! cc "${cc_flags[@]}" -o pan pan.c >cc.out 2>&1; then
    echo broken >result
    return 0
  fi
  ./pan "${pan_flags[@]}" >pan.out 2>&1 || true
  local errors states depth
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.out | tail -1)
  states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' pan.out | tail -1)
  if [[ -z $errors ]]; then
    echo broken >result
  elif ((errors > 0)); then
    depth=$(sed -n 's/.*(at depth \([0-9]*\)).*/\1/p' pan.out | head -1)
    echo "violation ${depth:-?} $states" >result
  elif grep -qE 'max search depth too small|out of memory|Search not completed' pan.out; then
    echo broken >result
  else
    echo "ok $states" >result
  fi
}

if [[ ${1:-} == --one ]]; then
  shift
  run_one "$@"
  exit 0
fi

if ! command -v spin >/dev/null 2>&1; then
  echo "check: spin not found; scripts/setup.sh installs it" >&2
  exit 1
fi

failed=0
start=$SECONDS
if names_check; then
  echo "names: the same set"
else
  failed=1
fi
[[ ${1:-} == names ]] && exit "$failed"

mkdir -p "$work"
tasks=()
for entry in "${safety[@]}"; do tasks+=("safety ${entry%%|*} ${entry#*|}"); done
for entry in "${liveness[@]}"; do tasks+=("liveness ${entry%%|*} ${entry#*|}"); done
for entry in "${faults[@]}"; do
  fault=${entry%%|*}
  tasks+=("fault $fault $(defines_of "${entry#*|}") -DFAULT_$fault")
done
printf '%s\n' "${tasks[@]}" | xargs -P "$jobs" -L 1 "$0" --one

# trail DIR: the counterexample, replayed by spin.
trail() {
  local d=$1
  echo "--- trail of $(basename "$d") (spin -t -p)"
  (cd "$d" && mapfile -t defs <defines && spin -t -p "${defs[@]}" link.pml) || true
  grep -E 'violated|acceptance cycle|invalid end state' "$d/pan.out" | head -3 || true
}

report() {
  local kind=$1 name=$2 d=$work/$1-$2 result
  result=$(cat "$d/result" 2>/dev/null || echo broken)
  local defs
  defs=$(tr '\n' ' ' <"$d/defines")
  case $kind:${result%% *} in
    safety:ok | liveness:ok)
      printf 'check: %-8s %-18s passed, %s states   [%s]\n' "$kind" "$name" "${result#ok }" "$defs"
      ;;
    fault:violation)
      set -- $result
      printf 'check: fault    %-18s caught, counterexample of %s steps (%s states searched)\n' \
        "$name" "$2" "$3"
      ;;
    fault:ok)
      printf 'check: fault    %-18s NOT CAUGHT (%s states)   [%s]\n' "$name" "${result#ok }" "$defs"
      failed=1
      ;;
    *:violation)
      printf 'check: %-8s %-18s VIOLATION at depth %s   [%s]\n' "$kind" "$name" \
        "$(echo "$result" | cut -d' ' -f2)" "$defs"
      trail "$d"
      failed=1
      ;;
    *)
      printf 'check: %-8s %-18s the search did not complete (see %s)\n' "$kind" "$name" "$d"
      tail -5 "$d/pan.out" 2>/dev/null || cat "$d/spin.out" "$d/cc.out" 2>/dev/null || true
      failed=1
      ;;
  esac
}

for entry in "${safety[@]}"; do report safety "${entry%%|*}"; done
for entry in "${liveness[@]}"; do report liveness "${entry%%|*}"; done
for entry in "${faults[@]}"; do report fault "${entry%%|*}"; done

echo "check: $((SECONDS - start)) s"
if ((failed)); then
  echo "check: FAILED"
  exit 1
fi
echo "check: passed"
