#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compares the rounds of bench/ab: ab-compare.py ROUNDS_DIR ROUNDS REV PROGRAM...

Reads ROUNDS_DIR/{a,b}/<round>/<program>.tsv and prints, for every figure, each side's median
over the rounds with its spread (the lowest and the highest round), the ratio of the medians
and a two-sided Mann-Whitney U test of A's rounds against B's (scipy.stats.mannwhitneyu, exact
for these sample sizes).

Decision rule: B differs from A when p < 0.05; the difference is then named "higher" or
"lower" by the medians, and whether that is better depends on the figure. Otherwise there is
"no difference shown": the rounds do not tell the two apart, which does not prove them equal.
With n rounds a side the smallest p the test can give is 2 / C(2n, n) (0.0079 for 5 rounds).

Exits 1 when a figure cannot be compared: missing from a round or a side, failed, or not a
number; 0 otherwise, whatever the comparison found.
"""
import csv
import math
import os
import statistics
import sys

from scipy.stats import mannwhitneyu

ALPHA = 0.05


def read_side(rounds_dir, side, rounds, programs, problems):
    """{(program, figure, unit): [value per round]}; what cannot be read goes to problems."""
    out = {}
    for i in range(1, rounds + 1):
        for p in programs:
            path = os.path.join(rounds_dir, side, str(i), p + ".tsv")
            try:
                with open(path) as f:
                    rows = list(csv.DictReader(f, delimiter="\t"))
            except FileNotFoundError:
                problems.append("%s: no table in round %d of side %s" % (p, i, side.upper()))
                continue
            for row in rows:
                text = row.get("value", "")
                try:
                    value = float(text)
                except ValueError:
                    value = math.nan
                    if not text.startswith(("failed:", "error:")):
                        continue  # a fact in words
                if not value >= 0:  # failed, impossible or not a number
                    problems.append("%s: %s in round %d of side %s: %s" %
                                    (p, row["figure"], i, side.upper(), text))
                    continue
                out.setdefault((p, row["figure"], row["unit"]), []).append(value)
    return out


def main():
    rounds_dir, rounds, rev, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    problems = []
    a = read_side(rounds_dir, "a", rounds, programs, problems)
    b = read_side(rounds_dir, "b", rounds, programs, problems)
    for key in sorted(set(a) ^ set(b)):
        problems.append("%s: %s only on side %s" % (key[0], key[1], "A" if key in a else "B"))

    print("| program | figure | unit | A (%s): median (lowest-highest) | "
          "B (this tree): median (lowest-highest) | B/A | U | p | decision |" % rev)
    print("|---|---|---|---|---|---|---|---|---|")
    counts = {"higher": 0, "lower": 0, "no difference shown": 0}
    for key in sorted(set(a) & set(b)):
        va, vb = a[key], b[key]
        if len(va) != rounds or len(vb) != rounds:
            problems.append("%s: %s measured in %d and %d of %d rounds" %
                            (key[0], key[1], len(va), len(vb), rounds))
            continue
        ma, mb = statistics.median(va), statistics.median(vb)
        ratio = "%.3f" % (mb / ma) if ma else "-"
        if va == vb or len(set(va + vb)) == 1:
            u, p = float(len(va) * len(vb)) / 2, 1.0  # nothing to rank apart
        else:
            u, p = mannwhitneyu(vb, va, alternative="two-sided")
        if p < ALPHA:
            decision = "higher" if mb > ma else "lower"
        else:
            decision = "no difference shown"
        counts[decision] += 1
        print("| %s | %s | %s | %.4g (%.4g-%.4g) | %.4g (%.4g-%.4g) | %s | %.1f | %.3g | %s |" %
              (key[0], key[1], key[2], ma, min(va), max(va), mb, min(vb), max(vb), ratio, u, p,
               decision))
    print("\n%d rounds a side, A and B in turns. U counts the pairs of rounds in which B's figure "
          "is above A's (ties count half). Decision rule: B differs from A when the two-sided "
          "Mann-Whitney U test gives p < %.2f (the smallest p possible here is %.2g); otherwise "
          "no difference is shown. Higher: %d, lower: %d, no difference shown: %d." %
          (rounds, ALPHA, 2 / math.comb(2 * rounds, rounds), counts["higher"], counts["lower"],
           counts["no difference shown"]))
    if problems:
        print("\nab: figures that could not be compared:", file=sys.stderr)
        for line in problems:
            print("  " + line, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
