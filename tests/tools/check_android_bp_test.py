#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Each kind of drift between Android.bp, TEST_MAPPING and the CMake build fails the check.

check_android_bp_test.py ROOT FACTS...

The tree's own files, as they are, pass. Then each scratch change of the table (to Android.bp,
to TEST_MAPPING, or to what CMake says of a target) is made to a copy in memory, and the check
must name the problem it brings.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_android_bp as bp  # noqa: E402

ROOT = None
FACTS = []

# (why, where, old text, new text, a part of the problem it must bring). where is Android.bp,
# TEST_MAPPING, or a module name whose CMake facts change (old and new are fact lines then;
# an empty new drops the line).
CASES = [
    ("32-bit variant again", "Android.bp", '    compile_multilib: "64",\n', "",
     'compile_multilib: is None, must be "64"'),
    ("both ABIs", "Android.bp", 'compile_multilib: "64"', 'compile_multilib: "both"',
     'compile_multilib: is both'),
    ("exceptions on the device", "Android.bp", '    name: "libvesk",\n',
     '    name: "libvesk",\n    cppflags: ["-fexceptions"],\n',
     "libvesk flags: CMake target vesk compiles with -fno-exceptions, the device build does "
     "not"),
    ("RTTI on the device", "Android.bp", '    name: "vesk-watch",\n',
     '    name: "vesk-watch",\n    rtti: true,\n', "vesk-watch flags: CMake target vesk-watch "
     "compiles with -fno-rtti, the device build does not"),
    ("another C++ standard", "Android.bp", 'cpp_std: "c++17"', 'cpp_std: "c++20"',
     "CMake target vesk compiles with -std=c++17"),
    ("the library's CMake target with RTTI", "libvesk", "flag: vesk -fno-rtti", "",
     "the device build compiles with -fno-rtti, CMake target vesk does not"),
    ("the interface definition with exceptions", "libvesk", "flag: vesk_idl -fno-exceptions", "",
     "CMake target vesk_idl does not"),
    ("a device test's CMake target with exceptions", "libvesk_test",
     "flag: vesk_handle_test -fno-exceptions", "", "CMake target vesk_handle_test does not"),
    ("a unit test source outside the globs", "Android.bp",
     '        "src/link.cc",\n        "tests/vesk/*_test.cc",', '        "tests/vesk/*_test.cc",',
     "libvesk_test srcs: src/link.cc is compiled by the CMake build"),
    ("no package licence", "Android.bp", 'default_applicable_licenses: ["libvesk_license"]',
     "default_applicable_licenses: []", "default_applicable_licenses names no licence"),
    ("a licence that is not there", "Android.bp",
     'default_applicable_licenses: ["libvesk_license"]',
     'default_applicable_licenses: ["vesk_license"]', "names vesk_license, which is no license"),
    ("the wrong licence kind", "Android.bp", '"SPDX-license-identifier-Apache-2.0"',
     '"SPDX-license-identifier-MIT"', "the sources are under Apache-2.0"),
    ("a licence text that is not there", "Android.bp", 'license_text: ["LICENSE"]',
     'license_text: ["COPYING"]', "COPYING does not exist"),
    ("an internal module open to all", "Android.bp",
     '    name: "libvesk_sync_headers",\n    visibility: [":__subpackages__"],\n',
     '    name: "libvesk_sync_headers",\n', "libvesk_sync_headers visibility: an internal module"),
    ("a visibility rule Soong refuses", "Android.bp",
     '    name: "libvesk_defaults",\n    visibility: [":__subpackages__"],',
     '    name: "libvesk_defaults",\n    visibility: ["//visibility:nobody"],',
     "//visibility:nobody is not a visibility rule"),
    ("private beside another rule", "Android.bp",
     '    name: "libvesk_defaults",\n    visibility: [":__subpackages__"],',
     '    name: "libvesk_defaults",\n    visibility: ["//visibility:private", ":__pkg__"],',
     "//visibility:private must stand alone"),
    ("headers its users may not see", "Android.bp",
     '    name: "libvesk_sync_headers",\n    visibility: [":__subpackages__"],',
     '    name: "libvesk_sync_headers",\n    visibility: ["//vendor/other:__pkg__"],',
     "libvesk header_libs: libvesk_sync_headers is not visible to it"),
    ("defaults that are not there", "Android.bp",
     'name: "vesk-watch",\n    defaults: ["libvesk_defaults"],',
     'name: "vesk-watch",\n    defaults: ["vesk_defaults"],',
     "vesk-watch defaults: vesk_defaults is no module here"),
    ("a presubmit test that does not exist", "TEST_MAPPING", '"libvesk_c_api_test"',
     '"libvesk_c_test"', "libvesk_c_test is no cc_test module"),
    ("a device test left out of presubmit", "TEST_MAPPING",
     ',\n    {\n      "name": "libvesk_c_api_test"\n    }', "",
     "the device test libvesk_c_api_test is not in it"),
    ("a presubmit test in no suite", "Android.bp", '    test_suites: ["device-tests"],\n}\n\n//',
     "}\n\n//", "libvesk_test has no test_suites"),
    ("TEST_MAPPING that is not JSON", "TEST_MAPPING", "]\n}", "]\n", "TEST_MAPPING: not JSON"),
]


def read(name):
    with open(os.path.join(ROOT, name)) as f:
        return f.read()


class AndroidBpCheck(unittest.TestCase):
    def run_check(self, bp_text, mapping, facts):
        found, _ = bp.problems({"": bp_text}, mapping, facts, ROOT)
        return found

    def test_tree_as_it_is_passes(self):
        facts = [bp.read_facts(p) for p in FACTS]
        self.assertEqual(self.run_check(read("Android.bp"), read("TEST_MAPPING"), facts), [])

    def test_each_drift_fails(self):
        for why, where, old, new, expected in CASES:
            with self.subTest(why):
                texts = {"Android.bp": read("Android.bp"), "TEST_MAPPING": read("TEST_MAPPING")}
                facts = [bp.read_facts(p) for p in FACTS]
                if where in texts:
                    self.assertIn(old, texts[where], "the scratch change no longer applies")
                    texts[where] = texts[where].replace(old, new, 1)
                else:
                    module = [f for f in facts if f["module"][0].endswith(" " + where)][0]
                    key, _, value = old.partition(": ")
                    self.assertIn(value, module[key], "the scratch change no longer applies")
                    module[key].remove(value)
                found = self.run_check(texts["Android.bp"], texts["TEST_MAPPING"], facts)
                self.assertTrue(any(expected in p for p in found),
                                "expected a problem with %r, got %r" % (expected, found))


if __name__ == "__main__":
    ROOT = sys.argv[1]
    FACTS = sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=1)
