#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The demo's closing timeline: each event's time, the latency from the simulator's send to
the watcher's report, each acknowledgement's delay and count, and the recovery time.

Called by scripts/demo.sh with the marks file, the two simulators' logs and the watcher's
output (JSON lines, each with its time in microseconds since the epoch) and the service name; exits 1 when an indication was not acknowledged exactly once.
"""
import json
import signal
import sys

signal.signal(signal.SIGINT, signal.SIG_DFL)

marks_path, sim1_path, sim2_path, watch_path, service = sys.argv[1:]

marks = {}
for line in open(marks_path):
    name, t = line.split()
    marks[name] = float(t)
t0 = marks["start"]


def json_lines(path):
    """The JSON lines of a log, each with its time in seconds since the epoch as "t"."""
    out = []
    for line in open(path):
        if line.startswith("{"):
            record = json.loads(line)
            record["t"] = record["time_us"] / 1e6
            out.append(record)
    return out


sim1, sim2 = json_lines(sim1_path), json_lines(sim2_path)
watch = json_lines(watch_path)
changes = [(w["t"], w["state"]) for w in watch if w["event"] == "change"]
current = [(w["t"], w["state"]) for w in watch if w["event"] == "current"]


def first(lines, event):
    for r in lines:
        if r["event"] == event:
            return r["t"]
    return None


rows = []  # (time, event, sent, reported, acknowledged)
rows.append((first(sim1, "ready"), "simulator ready, %s UP" % service, None, None, None))
reg = first(sim1, "register")
rows.append((reg, "registration answered: current state " + current[0][1], reg, current[0][0],
             None))

inds = [r for r in sim1 if r["event"] == "indication"]
acked_at = {r["txn"]: r["t"] for r in sim1 if r["event"] == "ack" and r["matched"]}
restarts = [r for r in sim1 if r["event"] == "restart"]
for i, ind in enumerate(inds):
    if i == 4:
        rows.append((restarts[0]["t"], "restart request accepted", None, None, None))
    label = "announced %s" % ind["state"]
    if i in (4, 5):
        label += " (restart)"
    rows.append((ind["t"], label, ind["t"], changes[i][0], acked_at.get(ind["txn"])))
    if changes[i][1] != ind["state"]:
        sys.exit("demo: report %d is %s, the simulator sent %s" % (i + 1, changes[i][1],
                                                                 ind["state"]))
refused = restarts[1]
rows.append((refused["t"], "restart request refused (error %d, %s)" % (refused["error"],
                                                                       refused["reason"]),
             None, None, None))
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
    sent = [(r["service"], r["txn"]) for r in lines if r["event"] == "indication"]
    acked = [(r["service"], r["txn"]) for r in lines if r["event"] == "ack" and r["matched"]]
    stray = sum(1 for r in lines if r["event"] == "ack" and not r["matched"])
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
