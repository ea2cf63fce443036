#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that Android.bp builds what the matching CMake targets build, for the device.

check_android_bp.py ANDROID_BP FACTS...

Each FACTS file is written by CMake from one target's own properties, one "key: value" a
line: module (the module type and name in Android.bp), source (a file relative to the source
tree), include (a folder relative to the source tree), library (the device library name of
each shared library it links), header_library (the module name of each header-only library of
this tree it uses), define (a compile definition given on the command line), version_script,
and flag (a CMake target that the module's code comes from, and one of its compile flags). The
module must name the same sources, libraries, header libraries, definitions (as -D cflags) and
version script, and between its local and exported include folders the same include folders;
a shared library exports one folder alone, include/ or the include/ of its own folder
(follow/include). A module built from globs has cover lines instead of
source lines (every file that a CMake target of it compiles), and only they and the flags are
compared.

Flags. Of each CMake target, the flags that decide what compiles must be those of the module
as the device build compiles it: exceptions and run-time type information (off on the device
unless the module asks for them), the C++ standard (cpp_std), hidden visibility, and the
warnings that -Werror turns into errors. -Wthread-safety is left out: a host build with GCC
cannot have it, and the device's compiler always does.

The rest concerns Android.bp and the files beside it (and any Android.bp below it), whatever
CMake builds: every module that compiles code is 64-bit only (the handle record's layout is
fixed for LP64, and the product is 64-bit Arm only); the package names a licence module that
exists, whose kinds cover the SPDX identifiers of the sources and whose texts exist; the
internal modules (headers, defaults, licences) carry a visibility of rules that Soong accepts
and that lets their users in this tree see them; TEST_MAPPING puts every cc_test module in
presubmit and names nothing else.
"""
import glob
import json
import os
import re
import sys

STRING = r'"(?:[^"\\]|\\.)*"'
COMPILING = ("cc_library_shared", "cc_library_static", "cc_library", "cc_binary", "cc_test")
INTERNAL = ("cc_library_headers", "cc_defaults", "license")
# Properties whose values name other modules.
REFERENCES = ("defaults", "header_libs", "shared_libs", "static_libs", "whole_static_libs",
              "licenses", "default_applicable_licenses")
# References that must name a module of this tree.
LOCAL_REFERENCES = ("defaults", "licenses", "default_applicable_licenses")
FLAGS = ("-fno-exceptions", "-fno-rtti", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
         "-Wall", "-Wextra", "-Werror")
SPECIAL_VISIBILITY = ("//visibility:public", "//visibility:private", "//visibility:override",
                      "//visibility:any_partition")
VISIBILITY_RULE = re.compile(r"^(//[A-Za-z0-9_.+/-]*)?:(__pkg__|__subpackages__)$")


def strip_comments(text):
    """The text with its // and /* */ comments blanked, strings left whole."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text[i] == '"':
            m = re.match(STRING, text[i:])
            end = i + (m.end() if m else 1)
            out.append(text[i:end])
            i = end
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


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


def unquote(token):
    return re.sub(r"\\(.)", r"\1", token[1:-1])


def prop(body, key):
    """A property of a module body: a list of strings, a string, a boolean, or None."""
    m = re.search(r"(?:^|[\s,{])" + re.escape(key) + r"\s*:\s*(\[(?:" + STRING + r"|[^\]\"])*\]|" +
                  STRING + r"|true\b|false\b)", body)
    if m is None:
        return None
    value = m.group(1)
    if value in ("true", "false"):
        return value == "true"
    if value.startswith("["):
        return [unquote(t) for t in re.findall(STRING, value)]
    return unquote(value)


class Module:
    def __init__(self, kind, body, package):
        self.kind, self.body, self.package = kind, body, package
        self.name = prop(body, "name")


class Tree:
    """The modules of every Android.bp: {package folder relative to the root: text}."""

    def __init__(self, texts):
        self.modules = []
        for package, text in sorted(texts.items()):
            for kind, body in modules(strip_comments(text)):
                self.modules.append(Module(kind, body, package))
        self.by_name = {m.name: m for m in self.modules if m.name is not None}

    def resolved(self, module, key, seen=()):
        """A property with the module's defaults applied: lists add up (the defaults' first),
        the module's own scalar wins over theirs."""
        own = prop(module.body, key)
        inherited = []
        for name in prop(module.body, "defaults") or []:
            d = self.by_name.get(name)
            if d is not None and name not in seen:
                inherited.append(self.resolved(d, key, seen + (name,)))
        if isinstance(own, list) or any(isinstance(v, list) for v in inherited):
            return [x for v in inherited if isinstance(v, list) for x in v] + (own or [])
        if own is not None:
            return own
        return next((v for v in inherited if v is not None), None)

    def device_flags(self, module):
        """The flags of FLAGS, and the standard, as the device build compiles the module."""
        given = (self.resolved(module, "cflags") or []) + (self.resolved(module, "cppflags") or [])
        exceptions = False
        rtti = self.resolved(module, "rtti") is True
        for f in given:
            exceptions = {"-fexceptions": True, "-fno-exceptions": False}.get(f, exceptions)
            rtti = {"-frtti": True, "-fno-rtti": False}.get(f, rtti)
        flags = {f for f in given if f in FLAGS} - {"-fno-exceptions", "-fno-rtti"}
        if not exceptions:
            flags.add("-fno-exceptions")
        if not rtti:
            flags.add("-fno-rtti")
        std = self.resolved(module, "cpp_std")
        flags.add("-std=" + std if std else "-std=(the build system's default)")
        return flags


def relevant(flags):
    return {f for f in flags if f in FLAGS or f.startswith("-std=")}


def check_facts(tree, facts, root):
    """The problems of one module against its CMake facts, as lines of text."""
    kind, _, name = facts["module"][0].partition(" ")
    found = [m for m in tree.modules if m.kind == kind and m.name == name]
    if len(found) != 1:
        return ["expected one %s named %s, found %d" % (kind, name, len(found))]
    module = found[0]
    body = module.body
    problems = []

    def same(what, bp_list, cmake_list):
        bp_set, cmake_set = set(bp_list or []), set(cmake_list or [])
        for item in sorted(cmake_set - bp_set):
            problems.append("%s %s: %s is in the CMake build but not in Android.bp" %
                            (name, what, item))
        for item in sorted(bp_set - cmake_set):
            problems.append("%s %s: %s is in Android.bp but not in the CMake build" %
                            (name, what, item))

    device = tree.device_flags(module)
    per_target = {}
    for line in facts.get("flag", []):
        target, _, flag = line.partition(" ")
        per_target.setdefault(target, set()).add(flag)
    for target, flags in sorted(per_target.items()):
        mine = relevant(flags)
        for f in sorted(mine - device):
            problems.append("%s flags: CMake target %s compiles with %s, the device build "
                            "does not" % (name, target, f))
        for f in sorted(device - mine):
            problems.append("%s flags: the device build compiles with %s, CMake target %s "
                            "does not" % (name, f, target))

    if "cover" in facts:
        srcs = set()
        for pattern in prop(body, "srcs") or []:
            srcs |= {os.path.relpath(p, root) for p in glob.glob(os.path.join(root, pattern))}
        for item in sorted(set(facts["cover"]) - srcs):
            problems.append("%s srcs: %s is compiled by the CMake build but not in Android.bp" %
                            (name, item))
        return problems

    same("srcs", prop(body, "srcs"), facts.get("source"))
    same("shared_libs", prop(body, "shared_libs"), facts.get("library"))
    same("header_libs", prop(body, "header_libs"), facts.get("header_library"))
    same("include dirs", (prop(body, "local_include_dirs") or []) +
         (prop(body, "export_include_dirs") or []), facts.get("include"))
    same("definitions", [f[2:] for f in prop(body, "cflags") or [] if f.startswith("-D")],
         facts.get("define"))
    exported = prop(body, "export_include_dirs") or []
    if kind == "cc_library_shared" and (len(exported) != 1 or
                                        re.fullmatch(r"([a-z_]+/)?include", exported[0]) is None):
        problems.append("%s export_include_dirs: only its include/ is public" % name)
    script = (facts.get("version_script") or [None])[0]
    if prop(body, "version_script") != script:
        problems.append("%s version_script: Android.bp has %s, CMake links with %s" %
                        (name, prop(body, "version_script"), script))
    return problems


def spdx_ids(root, paths):
    ids = set()
    for path in paths:
        try:
            with open(os.path.join(root, path)) as f:
                head = f.read(400)
        except OSError:
            continue
        ids |= set(re.findall(r"SPDX-License-Identifier:\s*([A-Za-z0-9.+-]+)", head))
    return ids


def sees(module, user):
    """Whether user (a module) may use module, by module's visibility."""
    rules = prop(module.body, "visibility")
    if rules is None or "//visibility:public" in rules:
        return True
    for rule in rules:
        if rule == "//visibility:private" or rule == ":__pkg__":
            if user.package == module.package:
                return True
        elif rule == ":__subpackages__":
            if module.package in ("", user.package) or \
                    (user.package + "/").startswith(module.package + "/"):
                return True
    return False


def check_tree(tree, mapping_text, root, sources):
    """The problems of Android.bp and TEST_MAPPING that no CMake fact decides."""
    problems = []
    for m in tree.modules:
        if m.kind in COMPILING and tree.resolved(m, "compile_multilib") != "64":
            problems.append('%s compile_multilib: is %s, must be "64": the handle record\'s layout '
                            "is fixed for 64-bit and the product is 64-bit Arm only" %
                            (m.name, tree.resolved(m, "compile_multilib")))

    # Licences.
    packages = [m for m in tree.modules if m.kind == "package" and m.package == ""]
    if len(packages) != 1:
        problems.append("package: expected one package module, found %d" % len(packages))
    else:
        licences = prop(packages[0].body, "default_applicable_licenses") or []
        if not licences:
            problems.append("package: default_applicable_licenses names no licence")
        ids = spdx_ids(root, sources)
        for name in licences:
            lic = tree.by_name.get(name)
            if lic is None or lic.kind != "license":
                problems.append("package: default_applicable_licenses names %s, which is no "
                                "license module here" % name)
                continue
            kinds = set(prop(lic.body, "license_kinds") or [])
            for i in sorted(ids):
                if "SPDX-license-identifier-" + i not in kinds:
                    problems.append("%s license_kinds: the sources are under %s, which it does "
                                    "not name" % (name, i))
            texts = prop(lic.body, "license_text") or []
            if not texts:
                problems.append("%s license_text: names no file" % name)
            for t in texts:
                if not os.path.isfile(os.path.join(root, lic.package, t)):
                    problems.append("%s license_text: %s does not exist" % (name, t))

    # Visibility and references.
    for m in tree.modules:
        rules = prop(m.body, "visibility")
        if rules is None:
            if m.kind in INTERNAL:
                problems.append("%s visibility: an internal module must say who may use it" %
                                m.name)
            continue
        for rule in rules:
            if rule not in SPECIAL_VISIBILITY and not VISIBILITY_RULE.match(rule):
                problems.append("%s visibility: %s is not a visibility rule" % (m.name, rule))
        for alone in ("//visibility:public", "//visibility:private"):
            if alone in rules and len(rules) > 1:
                problems.append("%s visibility: %s must stand alone" % (m.name, alone))
    for m in tree.modules:
        for key in REFERENCES:
            for name in prop(m.body, key) or []:
                used = tree.by_name.get(name)
                if used is None:
                    if key in LOCAL_REFERENCES:
                        problems.append("%s %s: %s is no module here" % (m.name or m.kind, key,
                                                                          name))
                elif not sees(used, m):
                    problems.append("%s %s: %s is not visible to it" % (m.name or m.kind, key,
                                                                         name))

    # Presubmit.
    tests = {m.name: m for m in tree.modules if m.kind == "cc_test"}
    if mapping_text is None:
        return problems + ["TEST_MAPPING: missing beside Android.bp"]
    try:
        mapping = json.loads(re.sub(r"(?m)^\s*//.*$", "", mapping_text))
    except ValueError as e:
        return problems + ["TEST_MAPPING: not JSON (%s)" % e]
    presubmit = set()
    for group, entries in mapping.items():
        if group == "imports":
            continue
        for entry in entries if isinstance(entries, list) else []:
            name = entry.get("name") if isinstance(entry, dict) else None
            if name not in tests:
                problems.append("TEST_MAPPING %s: %s is no cc_test module of Android.bp" %
                                (group, name))
            elif not prop(tests[name].body, "test_suites"):
                problems.append("TEST_MAPPING %s: %s has no test_suites" % (group, name))
            if group == "presubmit":
                presubmit.add(name)
    for name in sorted(set(tests) - presubmit):
        problems.append("TEST_MAPPING presubmit: the device test %s is not in it" % name)
    return problems


def read_facts(path):
    facts = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(": ")
            if key:
                facts.setdefault(key, []).append(value)
    return facts


def blueprints(root):
    """{package folder: text} of the Android.bp at root and of every one below it."""
    texts = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        if "Android.bp" in files:
            rel = os.path.relpath(folder, root)
            with open(os.path.join(folder, "Android.bp")) as f:
                texts["" if rel == "." else rel] = f.read()
    return texts


def problems(texts, mapping_text, all_facts, root):
    """Every problem, and a line per module that matches its CMake target."""
    tree = Tree(texts)
    found, matched = [], []
    sources = []
    for facts in all_facts:
        module_problems = check_facts(tree, facts, root)
        found += module_problems
        sources += facts.get("source", []) + facts.get("cover", [])
        if not module_problems:
            matched.append("%s matches its CMake target (%d sources, %d libraries)" % (
                facts["module"][0], len(set(facts.get("source", facts.get("cover", [])))),
                len(facts.get("library", []))))
    return found + check_tree(tree, mapping_text, root, sources), matched


def main():
    bp_path = sys.argv[1]
    root = os.path.dirname(os.path.abspath(bp_path))
    texts = blueprints(root)
    mapping_path = os.path.join(root, "TEST_MAPPING")
    mapping = None
    if os.path.isfile(mapping_path):
        with open(mapping_path) as f:
            mapping = f.read()
    found, matched = problems(texts, mapping, [read_facts(p) for p in sys.argv[2:]], root)
    for line in matched:
        print("Android.bp: " + line)
    for p in found:
        print("Android.bp: " + p)
    if found:
        sys.exit(1)
    print("Android.bp: 64-bit only, licence, visibility and TEST_MAPPING as they must be")


if __name__ == "__main__":
    main()
