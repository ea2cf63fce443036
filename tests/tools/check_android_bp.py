#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that modules of Android.bp build what the matching CMake targets build.

check_android_bp.py ANDROID_BP FACTS...

Each FACTS file is written by CMake from one target's own properties, one "key: value" a
line: module (the module type and name in Android.bp), source (a file relative to the source
tree), include (a folder relative to the source tree), library (the device library name of
each shared library it links), header_library (the module name of each header-only library of
this tree it uses), define (a compile definition given on the command line) and
version_script. The module must name the same sources, libraries, header libraries,
definitions (as -D cflags) and version script, and between its local and exported include
folders the same include folders; a shared library exports include/ alone.
"""
import re
import sys


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def modules(text):
    """Yields (type, body) for every top-level module block."""
    for m in re.finditer(r"([A-Za-z_][A-Za-z0-9_]*)\s*\{", text):
        if m.start() > 0 and text[: m.start()].count("{") != text[: m.start()].count("}"):
            continue  # not at the top level
        depth, i = 0, m.end() - 1
        while i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            if depth == 0:
                break
            i += 1
        yield m.group(1), text[m.end() : i]


STRING = r'"(?:[^"\\]|\\.)*"'


def unquote(token):
    return re.sub(r"\\(.)", r"\1", token[1:-1])


def prop(body, key):
    """A property of a module body at its top level: a list of strings, a string, or None."""
    m = re.search(r"(?:^|[\s,{])" + re.escape(key) + r"\s*:\s*(\[(?:" + STRING + r"|[^\]\"])*\]|" +
                  STRING + ")", body)
    if m is None:
        return None
    value = m.group(1)
    if value.startswith("["):
        return [unquote(t) for t in re.findall(STRING, value)]
    return unquote(value)


def check(text, facts):
    """The problems of one module, as lines of text."""
    kind, _, name = facts["module"][0].partition(" ")
    found = [body for k, body in modules(text) if k == kind and prop(body, "name") == name]
    if len(found) != 1:
        return ["expected one %s named %s, found %d" % (kind, name, len(found))]
    body = found[0]
    problems = []

    def same(what, bp_list, cmake_list):
        bp_set, cmake_set = set(bp_list or []), set(cmake_list or [])
        for item in sorted(cmake_set - bp_set):
            problems.append("%s %s: %s is in the CMake build but not in Android.bp" %
                            (name, what, item))
        for item in sorted(bp_set - cmake_set):
            problems.append("%s %s: %s is in Android.bp but not in the CMake build" %
                            (name, what, item))

    same("srcs", prop(body, "srcs"), facts.get("source"))
    same("shared_libs", prop(body, "shared_libs"), facts.get("library"))
    same("header_libs", prop(body, "header_libs"), facts.get("header_library"))
    same("include dirs", (prop(body, "local_include_dirs") or []) +
         (prop(body, "export_include_dirs") or []), facts.get("include"))
    same("definitions", [f[2:] for f in prop(body, "cflags") or [] if f.startswith("-D")],
         facts.get("define"))
    if kind == "cc_library_shared" and prop(body, "export_include_dirs") != ["include"]:
        problems.append("%s export_include_dirs: only include/ is public" % name)
    script = (facts.get("version_script") or [None])[0]
    if prop(body, "version_script") != script:
        problems.append("%s version_script: Android.bp has %s, CMake links with %s" %
                        (name, prop(body, "version_script"), script))
    return problems


def main():
    bp_path = sys.argv[1]
    text = strip_comments(open(bp_path).read())
    problems = []
    for facts_path in sys.argv[2:]:
        facts = {}
        for line in open(facts_path):
            key, _, value = line.rstrip("\n").partition(": ")
            if key:
                facts.setdefault(key, []).append(value)
        module_problems = check(text, facts)
        problems += module_problems
        if not module_problems:
            print("Android.bp: %s matches its CMake target (%d sources, %d libraries)" % (
                facts["module"][0], len(facts.get("source", [])), len(facts.get("library", []))))
    for p in problems:
        print("Android.bp: " + p)
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
