#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The demo's closing timeline: each event's time, the latency from the simulator's send to
the watcher's report, each acknowledgement's delay and count, and the recovery time.

Called by scripts/demo.sh with the marks file, the two simulators' logs, the watcher's JSON
lines and the service name; exits 1 when an indication was not acknowledged exactly once.
"""
import json
import re
import signal
import sys
from datetime import datetime

signal.signal(signal.SIGINT, signal.SIG_DFL)

marks_path, sim1_path, sim2_path, watch_path, service = sys.argv[1:]

def epoch(iso):
    return datetime.fromisoformat(iso.replace("Z", "+00:00")).timestamp()

marks = {}
for line in open(marks_path):
    name, t = line.split()
    marks[name] = float(t)
t0 = marks["start"]

def sim_lines(path):
    out = []
    for line in open(path):
        m = re.match(r"(\S+Z) (\S+)(.*)", line.rstrip("\n"))
        if m:
            out.append((epoch(m.group(1)), m.group(2), m.group(3)))
    return out

sim1, sim2 = sim_lines(sim1_path), sim_lines(sim2_path)
watch = [json.loads(l) for l in open(watch_path) if l.strip()]
changes = [(epoch(w["time"]), w["state"]) for w in watch if w["event"] == "change"]
current = [(epoch(w["time"]), w["state"]) for w in watch if w["event"] == "current"]
stopped = [(epoch(w["time"]), w["state"]) for w in watch if w["event"] == "stopped"]

def first(lines, word, pattern=""):
    for t, w, rest in lines:
        if w == word and re.search(pattern, rest):
            return t
    return None

def state_of(rest):
    m = re.search(r"state=([A-Z0-9x]+)", rest)
    return m.group(1) if m else "?"

rows = []  # (time, event, sent, reported, acknowledged)
rows.append((first(sim1, "ready"), "simulator ready, %s UP" % service, None, None, None))
reg = first(sim1, "register")
rows.append((reg, "registration answered: current state " + current[0][1], reg, current[0][0],
             None))

def txn_of(rest):
    m = re.search(r" txn=(\d+)", rest)
    return m.group(1) if m else None

inds = [(t, state_of(rest), txn_of(rest)) for t, w, rest in sim1 if w == "indication"]
acked_at = {txn_of(rest): t for t, w, rest in sim1 if w == "ack" and " matched" in rest}
restarts = [(t, rest) for t, w, rest in sim1 if w == "restart"]
for i, (t, st, txn) in enumerate(inds):
    if i == 4:
        rows.append((restarts[0][0], "restart request accepted", None, None, None))
    label = "announced %s" % st
    if i in (4, 5):
        label += " (restart)"
    rows.append((t, label, t, changes[i][0], acked_at.get(txn)))
    if changes[i][1] != st:
        sys.exit("demo: report %d is %s, the simulator sent %s" % (i + 1, changes[i][1], st))
rows.append((restarts[1][0], "restart request refused (error 69, disabled)", None, None, None))
n = len(inds)
rows.append((marks["crash"], "simulator killed; reported as DOWN", marks["crash"], changes[n][0],
             None))
ready2 = first(sim2, "ready")
rows.append((ready2, "simulator ready again", None, None, None))
reg2 = first(sim2, "register")
rows.append((reg2, "re-registration answered UP, reported as UP", reg2, changes[n + 1][0],
             None))
dereg = first(sim2, "deregister")
rows.append((dereg, "watcher stopped: deregistered", None, None, None))
rows.append((first(sim2, "exit"), "simulator closed", None, None, None))

print("Timeline (seconds since the start; latency: from the simulator's send, or the kill, to")
print("the watcher's report; ack: from the send to the acknowledgement, #: acknowledgements")
print("so far)")
print("  %8s  %-48s %11s %11s %3s" % ("time", "event", "latency", "ack", "#"))
acks_so_far = 0
for t, label, sent, reported, acked in rows:
    lat = "" if sent is None else "%8.2f ms" % ((reported - sent) * 1000)
    ack = ""
    if acked is not None:
        acks_so_far += 1
        ack = "%8.2f ms %3d" % ((acked - sent) * 1000, acks_so_far)
    elif label.startswith("announced"):
        ack = "%11s %3d" % ("none", acks_so_far)
    print(("  %8.3f  %-48s %11s %s" % (t - t0, label, lat, ack)).rstrip())

def ack_record(lines):
    sent = [(m.group(1), m.group(2)) for _, w, rest in lines if w == "indication"
            for m in [re.search(r"service=(\S+) .*txn=(\d+)", rest)]]
    acked = [(m.group(1), m.group(2)) for _, w, rest in lines if w == "ack"
             for m in [re.search(r"service=(\S+) txn=(\d+) matched", rest)] if m]
    stray = sum(1 for _, w, rest in lines if w == "ack" and " stray" in rest)
    once = sorted(sent) == sorted(acked) and len(set(acked)) == len(acked)
    return len(sent), len(acked), stray, once

s1, a1, x1, o1 = ack_record(sim1)
s2, a2, x2, o2 = ack_record(sim2)
print()
print("Acknowledgements: %d of %d indications acknowledged, %s; %d stray" % (
    a1 + a2, s1 + s2, "each exactly once" if o1 and o2 else "NOT each exactly once", x1 + x2))
print("Recovery: DOWN reported %.1f ms after the kill; UP reported %.1f ms after the simulator"
      " was ready again" % ((changes[n][0] - marks["crash"]) * 1000,
                           (changes[n + 1][0] - ready2) * 1000))
print("Demo scenario took %.1f s." % (marks["end"] - t0))
if not (o1 and o2) or x1 + x2 != 0:
    sys.exit(1)
