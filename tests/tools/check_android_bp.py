#!/usr/bin/env python3
"""Checks that the libvesk module of Android.bp builds what the CMake target vesk builds.

check_android_bp.py ANDROID_BP FACTS

FACTS is written by CMake from the target's own properties, one "key: value" a line: source
(a file relative to the source tree), include (a folder relative to the source tree), library
(the device library name of each shared library it links) and version_script. The module must
name the same sources, the same libraries, the same version script, and between its local and
exported include folders the same include folders, with include/ exported.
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


def prop(body, key):
    """A property of a module body at its top level: a list of strings, a string, or None."""
    m = re.search(r"(?:^|[\s,{])" + re.escape(key) + r"\s*:\s*(\[[^\]]*\]|\"[^\"]*\")", body)
    if m is None:
        return None
    value = m.group(1)
    if value.startswith("["):
        return re.findall(r"\"([^\"]*)\"", value)
    return value[1:-1]


def main():
    bp_path, facts_path = sys.argv[1:3]
    facts = {}
    for line in open(facts_path):
        key, _, value = line.strip().partition(": ")
        if key:
            facts.setdefault(key, []).append(value)

    text = strip_comments(open(bp_path).read())
    found = [body for kind, body in modules(text)
             if kind == "cc_library_shared" and prop(body, "name") == "libvesk"]
    if len(found) != 1:
        sys.exit("Android.bp: expected one cc_library_shared named libvesk, found %d" % len(found))
    body = found[0]

    problems = []

    def same(what, bp_list, cmake_list):
        bp_set, cmake_set = set(bp_list or []), set(cmake_list or [])
        for name in sorted(cmake_set - bp_set):
            problems.append("%s: %s is built by CMake but missing from Android.bp" % (what, name))
        for name in sorted(bp_set - cmake_set):
            problems.append("%s: %s is in Android.bp but not in the CMake build" % (what, name))

    same("srcs", prop(body, "srcs"), facts.get("source"))
    same("shared_libs", prop(body, "shared_libs"), facts.get("library"))
    same("include dirs", (prop(body, "local_include_dirs") or []) +
         (prop(body, "export_include_dirs") or []), facts.get("include"))
    if prop(body, "export_include_dirs") != ["include"]:
        problems.append("export_include_dirs: only include/ is public")
    if prop(body, "version_script") != facts.get("version_script", [None])[0]:
        problems.append("version_script: Android.bp has %s, CMake links with %s" %
                        (prop(body, "version_script"), facts.get("version_script")))

    for p in problems:
        print("Android.bp: " + p)
    if problems:
        sys.exit(1)
    print("Android.bp: libvesk matches the CMake target (%d sources, %d libraries)" %
          (len(facts.get("source", [])), len(facts.get("library", []))))


if __name__ == "__main__":
    main()
