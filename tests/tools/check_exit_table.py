#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that vesk-watch's exit statuses stand in one table: the block "Exit status:" of its
--help, the same lines in README.md, and the same entries in its manual page when there is one.

check_exit_table.py README WATCH_PROGRAM [MANUAL_PAGE]
"""
import re
import subprocess
import sys


def help_table(program):
    text = subprocess.run([program, "--help"], check=True, capture_output=True, text=True).stdout
    lines = text.splitlines()
    start = lines.index("Exit status:")
    end = lines.index("", start)
    return lines[start:end]


def entries(lines):
    """(status, description words) of each entry of a table in the --help form."""
    out = []
    for line in lines:
        m = re.match(r"\s+(\d+)\s+(.*)", line)
        if m:
            out.append([m.group(1), m.group(2).split()])
        elif out:
            out[-1][1] += line.split()
    return [(code, " ".join(words)) for code, words in out]


def man_entries(path):
    text = open(path).read()
    m = re.search(r'^\.SS "Exit status:"\n(.*?)(?=^\.(?:PP|SH|SS)\b)', text, re.S | re.M)
    if m is None:
        return None
    out = []
    for item in re.split(r"^\.TP\n", m.group(1), flags=re.M)[1:]:
        code, _, desc = item.partition("\n")
        desc = re.sub(r"\\f[BIRP]|\\,|\\/", "", desc).replace("\\-", "-").replace("\\(aq", "'")
        out.append((code.strip(), " ".join(desc.split())))
    return out


def main():
    readme, program = sys.argv[1], sys.argv[2]
    table = help_table(program)
    problems = []
    if len(entries(table)) < 2:
        problems.append("--help has no exit status table")
    # The README shows the table as an indented block: the same lines, each behind the
    # indentation of its first line.
    readme_lines = [l.rstrip() for l in open(readme).read().splitlines()]
    found = False
    for i, line in enumerate(readme_lines):
        if line.strip() == table[0]:
            indent = line[: len(line) - len(line.lstrip())]
            found = found or readme_lines[i:i + len(table)] == [indent + t for t in table]
    if not found:
        problems.append("README.md does not hold the table of --help:\n  " + "\n  ".join(table))
    if len(sys.argv) > 3:
        man = man_entries(sys.argv[3])
        if man != entries(table):
            problems.append("the manual page's exit statuses %s differ from --help's %s" %
                            (man, entries(table)))
    for p in problems:
        print("exit table: " + p)
    if problems:
        sys.exit(1)
    print("exit table: --help, README.md%s agree on %d statuses" %
          (" and the manual page" if len(sys.argv) > 3 else "", len(entries(table))))


if __name__ == "__main__":
    main()
