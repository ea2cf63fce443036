#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns the benchmark programs' tables and samples into REPORT.md and latency.png.

Reads RAW/<program>.tsv (figure, value, unit, baseline, baseline_value, ratio, target, met),
RAW/<series>.samples (one latency in microseconds a line) and RAW/programs.tsv (how long each
program ran). Writes OUT/REPORT.md and, with gnuplot, OUT/latency.png.
"""
import argparse
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys

# The chart's panels: (title, x label, series, scale of the samples to the axis unit).
PANELS = [
    ("Round trip (register / method call)", "microseconds", ["lib-rtt", "raw-rtt", "dbus-rtt"], 1.0),
    ("Send to callback (indication / signal)", "microseconds", ["lib-ind", "raw-ind", "dbus-ind"], 1.0),
    ("Recovery: service back to the up report", "milliseconds",
     ["recovery-within", "recovery-after"], 1e-3),
]

SERIES_TEXT = {
    "lib-rtt": "libvesk: vesk_register round trip",
    "raw-rtt": "raw SOCK_SEQPACKET ping-pong",
    "dbus-rtt": "D-Bus method call",
    "lib-ind": "libvesk: indication send to callback",
    "raw-ind": "raw stream: send to reader",
    "dbus-ind": "D-Bus signal send to handler",
    "recovery-within": "recovery, back within the connect time-out",
    "recovery-after": "recovery, back after the connect time-out",
    "follow-direct-ind": "libvesk: send to callback, beside the follower",
    "follow-ind": "libvesk_follow: send to the consumer's read",
    "recovery-follow-appear": "libvesk_follow: one of eleven absent services appears, to its up read",
}

# What a figure measures: "library" for libvesk (run over the framework stand-in, so its
# absolute values include the stand-in's share), "stand-in" for the host-only framework stand-in
# alone (its codec, its connect, its reader threads and their stacks and descriptors, its
# allocations), which a device does not run. By program, then by the start of the figure; the
# first rule that matches wins, and a figure no rule names is the library's.
MEASURES = [
    ("codec_bench", "", "stand-in"),
    ("callgrind", "", "stand-in"),
    ("connect_bench", "", "stand-in"),
    ("exchange_bench", "raw ping-pong through a reader-thread hand-off", "stand-in"),
    ("alloc_bench", "heap allocations per indication, by libzarn", "stand-in"),
    ("alloc_bench", "heap allocations per register exchange, by libzarn", "stand-in"),
    ("scale_bench", "threads per registered handle", "stand-in"),
    ("scale_bench", "kernel stack per registered handle", "stand-in"),
    ("scale_bench", "descriptors per registered handle", "stand-in"),
]

# The latency series that are baselines rather than a figure of this tree.
BASELINE_SERIES = {"raw-rtt", "dbus-rtt", "raw-ind", "dbus-ind"}


def measures(prog, figure):
    for p, prefix, what in MEASURES:
        if p == prog and figure.startswith(prefix):
            return what
    return "library"


# Why a target is missed, by program and the start of its figure: what in the design holds it
# back. Shown only for figures that missed their target in this run; programs that keep their
# own notes (in their log) are not listed.
WHY = [
    ("encode register request", "callgrind",
     "The interpreter runs as a client runs it, from the checked form that the client built "
     "when it was set up. A message of mandatory integers and one text, as this one is, has a "
     "program there: its integers' TLV headers as they go out and its text's place and room, so "
     "a call finds its message among the few of its kind, measures the text with memchr, checks "
     "the room and writes, without another look at the definition. Nothing may be written "
     "before the text is measured, so what the hand-written encoder does not pay for is the "
     "lookup, the argument checks and the state kept across memchr and memcpy. The row below it "
     "is the same encoding by the functions that check the definition on every call. See the "
     "breakdown below."),
    ("decode state-change indication", "callgrind",
     "The decoder runs the checked form's plan: one pass over the TLVs, each found through the "
     "message's index (a table from TLV type to field, as long as its highest type), bit sets "
     "for repeated and mandatory TLVs, and a record zeroed before any field is written; the "
     "hand-written decoder knows its three TLVs. What remains is the lookup and the dispatch "
     "per TLV."),
    ("register round trip", "exchange_bench",
     "Compare the hand-off rows: the raw ping-pong whose answer a reader thread receives and "
     "passes to the waiting caller through a mutex and a condition variable. The caller reads "
     "its own answer (it takes the client's reading token), and it kicks the idle reader thread "
     "off the socket when it sends, so the answer wakes only the caller; but the reader thread "
     "still sleeps twice per round trip (parked by the kick, woken to poll again when the "
     "caller is done: the context switches row), and those wake-ups, the eventfd write and the "
     "client's mutex compete with the caller. One thread has to watch the socket while no "
     "caller waits, so a reader thread per client costs at least one wake-up per call; a "
     "client without a reader thread of its own (callers and a shared event thread reading "
     "through one epoll set) would be the next step."),
    ("send-to-callback latency", "indication_bench",
     "The reader thread waits in poll() and then reads without waiting, up to 16 frames, "
     "running each callback from the receive buffer with no copy or queue; the library takes "
     "the handle's mutex twice (visit, user callback) before calling the user and then encodes "
     "and sends the acknowledgement. The raw reader blocks in recv() and calls straight on: "
     "one poll() and the library's bookkeeping are the difference."),
    ("indications per second", "indication_bench",
     "Compare the CPU rows: both sides spend a little more CPU per indication than the raw "
     "peers (the poll() before reading, the acknowledgement's encoding and its one allocation "
     "for the pending answer)."),
    ("handles registered", "scale_bench",
     "A registration failed within the count that the descriptor limit leaves room for (each "
     "handle has a framework client with descriptors of its own: see the descriptors row); "
     "the row of what broke says how."),
    ("register time per handle", "scale_bench",
     "The service side keeps an epoll set and finds a connection by id in a hash table, so its "
     "cost per registration should not grow with the connections already there; compare the "
     "CPU rows of both processes to see which side grew in this run."),
    ("one state change to every callback", "scale_bench",
     "One state change to n listeners is n sends on the service side and n reader threads "
     "waking on this side, one per handle."),
    ("resident memory per", "scale_bench",
     "Each handle owns a reader thread: its stack pages, its share of the C library's arenas "
     "and the handle and client records."),
    ("recovery of", "recovery_bench",
     "The handles wait without polling (see the CPU row) and all wake when the socket appears; "
     "each recovery then makes a new framework client (a connect, accepted a few per turn by "
     "the service's one thread, and a reader thread on a stack the process kept) and registers "
     "on it, while the handles' library threads stay until the wave is over. What is left is "
     "CPU: a thousand clients' set-up and registrations on this process's and the service's "
     "cores, so a machine with fewer or busier cores than this run's takes longer."),
    ("connect with a", "connect_bench",
     "The connect's wait for room in a full backlog is bounded by the socket's send time-out, "
     "which the kernel counts in scheduler ticks; on a loaded machine the thread that waited "
     "also has to be scheduled again."),
    ("send-to-read latency through the follower", "follow_bench",
     "Through the follower a report takes the callback's path, then the follower's lock, the "
     "eventfd's write, the consumer thread's wake-up from poll() and the follower's lock again "
     "in vesk_follow_next(), which reads the eventfd back once nothing is pending. The baseline "
     "adds the median of a raw hand-off, measured between two threads of their own with nothing "
     "else between; on a loaded machine a second wake-up per report costs more than its median "
     "alone."),
    ("heap allocations per indication, by libvesk", "alloc_bench",
     "libvesk.so itself should not allocate per indication."),
]


def read_tsv(path):
    rows = []
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            cells = line.split("\t")
            cells += ["-"] * (len(header) - len(cells))
            rows.append(dict(zip(header, cells)))
    return rows


def read_samples(path):
    values = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                try:
                    values.append(float(line))
                except ValueError:
                    pass
    return values


def quantile(sorted_values, q):
    if not sorted_values:
        return 0.0
    rank = max(1, min(len(sorted_values), int(-(-q * len(sorted_values) // 1))))
    return sorted_values[rank - 1]


def run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def machine(raw):
    lines = []
    model = ""
    for line in run(["lscpu"]).splitlines():
        if line.startswith("Model name:"):
            model = line.split(":", 1)[1].strip()
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    except OSError:
        pass
    lines.append("- CPU: %s, %d logical CPUs" % (model or platform.processor(), os.cpu_count()))
    lines.append("- Memory: %s" % mem)
    lines.append("- Kernel: %s %s" % (platform.system(), platform.release()))
    distro = ""
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    distro = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    lines.append("- System: %s; compiler: %s" % (distro, run(["c++", "--version"]).split("\n")[0]))
    for name, what in (("load-before.txt", "before"), ("load-after.txt", "after")):
        p = os.path.join(raw, name)
        if os.path.exists(p):
            with open(p) as f:
                load = f.read().strip()
            if "load average:" in load:
                load = load.split("load average:", 1)[1].strip()
            lines.append("- Load average %s the programs ran: %s" % (what, load))
    source = os.path.join(raw, "source.txt")
    if os.path.exists(source):
        with open(source) as f:
            names = [l.strip() for l in f if l.strip()]
        if names:
            lines.append("- Commit: %s" % names[0])
        if names[1:]:
            lines.append("- Built from a work tree with changes not in that commit: %s" %
                         ", ".join(names[1:]))
    return lines


def esc(text):
    return text.replace("|", "\\|")


def chart(out, raw, samples):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return "gnuplot is not installed (Debian: gnuplot-nox): no chart."
    panels = [(t, x, [s for s in series if s in samples], scale)
              for t, x, series, scale in PANELS]
    panels = [p for p in panels if p[2]]
    if not panels:
        return "no latency samples: no chart."
    data_dir = raw
    # One file per series: the sorted samples and their cumulative fraction.
    for name, values in samples.items():
        v = sorted(values)
        with open(os.path.join(data_dir, name + ".cdf"), "w") as f:
            n = len(v)
            step = max(1, n // 2000)  # enough points for the curve
            for i in range(0, n, step):
                f.write("%.3f %.5f\n" % (v[i], (i + 1) / n))
            f.write("%.3f 1.0\n" % v[-1])
    terminals = run([gnuplot, "-e", "set terminal"])
    term = "pngcairo size 1400,%d font ',10'" if "pngcairo" in terminals else "png size 1400,%d"
    script = ["set terminal " + term % (420 * len(panels)),
              "set output '%s'" % os.path.join(out, "latency.png"),
              "set multiplot layout %d,1" % len(panels),
              "set termoption noenhanced", "set logscale x", "set grid", "set key right bottom",
              "set ylabel 'fraction of samples'", "set yrange [0:1]"]
    for title, xlabel, series, scale in panels:
        # The rare outliers of a shared machine would squeeze the curves: the axis stops a
        # little past the largest 99.9th percentile (the table gives every maximum).
        xmax = max(quantile(sorted(samples[s]), 0.999) for s in series) * scale * 1.5
        script.append("set xrange [*:%g]" % xmax)
        script.append("set title '%s (cumulative distribution, up to the 99.9th percentile)'"
                      % title)
        script.append("set xlabel '%s, log scale'" % xlabel)
        plots = ["'%s' using ($1*%g):2 with lines linewidth 2 title '%s'"
                 % (os.path.join(data_dir, s + ".cdf"), scale, SERIES_TEXT.get(s, s))
                 for s in series]
        script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    r = subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True, capture_output=True,
                       errors="replace")
    if r.returncode != 0:
        return "gnuplot failed: " + r.stderr.strip()
    return ""


def breakdown(raw):
    """The interpreter's instructions per call by function, from callgrind_annotate."""
    md = []
    for case, what in (("interp_encode", "encoding the register request"),
                       ("interp_decode", "decoding the state-change indication")):
        path = os.path.join(raw, "callgrind-%s.txt" % case)
        if not os.path.exists(path):
            continue
        calls = 0
        rows = []
        with open(path) as f:
            for line in f:
                m = re.search(r"--calls (\d+)", line)
                if line.startswith("Profiled target") and m:
                    calls = int(m.group(1))
                m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line)
                if not m or "PROGRAM TOTALS" in line:
                    continue
                rest = m.group(3)
                obj = re.search(r"\[([^\]]*)\]\s*$", rest)
                obj = os.path.basename(obj.group(1)) if obj else "-"
                fn = re.sub(r"\s*\[[^\]]*\]\s*$", "", rest)
                fn = re.sub(r"^(\?\?\?|[^ :]*\.[A-Za-z]+):", "", fn)
                fn = fn.replace("(anonymous namespace)::", "")
                fn = re.sub(r"^(int|void|bool|unsigned|long|char)\s+", "", fn.split("(", 1)[0])
                if "<" in fn:
                    fn = fn.split("<", 1)[0] + "<...>"
                rows.append((fn, obj, int(m.group(1).replace(",", "")), m.group(2)))
        if not calls or not rows:
            continue
        if not md:
            md += ["## Where the interpreter's instructions go", "",
                   "The framework stand-in's codec (stand-in). Each function's own instructions "
                   "(callees not included), per call, from callgrind over %d calls (the first "
                   "call's lazy binding included)." % calls, ""]
        md += ["%s:" % what.capitalize(), "", "| Function | Object | Instructions per call | Share |",
               "|---|---|---|---|"]
        for fn, obj, ir, share in rows:
            if ir / calls >= 1:
                md.append("| %s | %s | %.0f | %s%% |" % (esc(fn), obj, ir / calls, share))
        md.append("")
    return md


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--programs", required=True)
    ap.add_argument("--build-seconds", type=int, default=0)
    ap.add_argument("--total-seconds", type=int, default=0)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    with open(a.programs) as f:
        programs = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    order = []
    for p in programs:
        order.append(p)
        if p == "codec_bench":
            order.append("callgrind")
    for name in sorted(os.listdir(a.raw)):
        if name.endswith(".tsv") and name[:-4] not in order and name != "programs.tsv":
            order.append(name[:-4])
    durations = {}
    ptsv = os.path.join(a.raw, "programs.tsv")
    if os.path.exists(ptsv):
        for r in read_tsv(ptsv):
            durations[r["program"]] = (r["seconds"], r["status"])

    md = ["# Benchmark report", ""]
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    md.append("Made by `bench/run`%s on %s. Every ratio compares two figures measured in this "
              "one run, on this machine; figures from another run are not comparable." %
              (" --quick (a smoke run: few iterations, numbers not meaningful)" if a.quick else "",
               when))
    md += ["", "## Machine", ""] + machine(a.raw) + [""]

    md += ["## Figures", "",
           "Measures: *library* is libvesk, run over the framework stand-in (so its absolute "
           "values include the stand-in's share); *stand-in* is the host-only framework stand-in "
           "alone (platform/), which a device does not run: tuning it is no gain on a device.", "",
           "| Figure | Measures | Value | Baseline | Baseline value | Ratio | Target | Met |",
           "|---|---|---|---|---|---|---|---|"]
    missed = []
    for prog in order:
        path = os.path.join(a.raw, prog + ".tsv")
        if not os.path.exists(path):
            status = durations.get(prog, ("-", "not run"))[1]
            md.append("| **%s**: no figures (exit status %s) | | | | | | | |" % (prog, status))
            missed.append({"figure": prog + ": no figures", "program": prog})
            continue
        md.append("| **%s** | | | | | | | |" % prog)
        for r in read_tsv(path):
            if "figure" not in r or "value" not in r:
                continue
            unit = r.get("unit", "-")
            value = r["value"] + ("" if unit in ("-", "") else " " + unit)
            base_value = r["baseline_value"]
            if base_value not in ("-", "") and unit not in ("-", ""):
                base_value += " " + unit
            ratio = r["ratio"] if r["ratio"] in ("-", "") else r["ratio"] + "x"
            met = {"yes": "yes", "no": "**no**", "error": "**error**"}.get(r["met"], r["met"])
            md.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % tuple(
                esc(x) for x in (r["figure"], measures(prog, r["figure"]), value, r["baseline"],
                                 base_value, ratio, r["target"], met)))
            if r["met"] in ("no", "error"):
                r["program"] = prog
                missed.append(r)
    md.append("")

    samples = {}
    for name in sorted(os.listdir(a.raw)):
        if name.endswith(".samples"):
            values = read_samples(os.path.join(a.raw, name))
            if values:
                samples[name[:-8]] = values
    if samples:
        md += ["## Latency distributions", "",
               "| Series | What | Measures | Samples | Median | 95th percentile | Maximum |",
               "|---|---|---|---|---|---|---|"]
        known = [s for _, _, series, _ in PANELS for s in series]
        for name in known + sorted(set(samples) - set(known)):
            if name not in samples:
                continue
            v = sorted(samples[name])
            ms = name.startswith("recovery")
            unit, k = ("ms", 1e-3) if ms else ("us", 1.0)
            what = "library's baseline" if name in BASELINE_SERIES else "library"
            md.append("| %s | %s | %s | %d | %.1f %s | %.1f %s | %.1f %s |" % (
                name, SERIES_TEXT.get(name, "-"), what, len(v), quantile(v, 0.5) * k, unit,
                quantile(v, 0.95) * k, unit, v[-1] * k, unit))
        md.append("")
        problem = chart(a.out, a.raw, samples)
        md.append("![latency distributions](latency.png)" if not problem else problem)
        md.append("")

    md += ["## Targets missed and what holds them back", ""]
    if not missed:
        md.append("Every target is met in this run.")
    causes = []  # (text, [figures]) in order of first appearance
    for r in missed:
        why = "See the program's log in raw/."
        for prefix, prog, text in WHY:
            if r.get("program") == prog and r["figure"].startswith(prefix):
                why = text
                break
        shown = "%s: %s (target %s)" % (
            r["figure"], r["ratio"] + "x" if r.get("ratio", "-") != "-" else r.get("value", "-"),
            r.get("target", "-"))
        for text, figures in causes:
            if text == why:
                figures.append(shown)
                break
        else:
            causes.append((why, [shown]))
    for text, figures in causes:
        md.append("- **%s**. %s" % (esc("; ".join(figures)), text))
    md.append("")
    md += breakdown(a.raw)

    md += ["## Run", "",
           "| Program | Seconds | Exit status |", "|---|---|---|"]
    for prog, (secs, status) in durations.items():
        md.append("| %s | %s | %s |" % (prog, secs, status))
    md.append("")
    md.append("Build %d s; whole run %d s." % (a.build_seconds, a.total_seconds))
    md.append("")
    with open(os.path.join(a.out, "REPORT.md"), "w") as f:
        f.write("\n".join(md))
    return 0


if __name__ == "__main__":
    sys.exit(main())
