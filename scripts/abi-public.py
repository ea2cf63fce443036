#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Cuts the library's private part out of an ABI description written by abidw.

abi-public.py IN.xml OUT.xml

The handle record vesk_handle is public up to and including its field crash_thread; what the
library keeps after it is its own and may change in any way. Every description of the record
loses the data members after crash_thread, and its size becomes the end of crash_thread, so
that abidiff compares the public fields alone whatever the private part's type or size. The
rest of the description (functions, variables, other types) is left as abidw wrote it.
"""
import sys
import xml.etree.ElementTree as ET

RECORD = "vesk_handle"
LAST_PUBLIC = "crash_thread"


def size_of(type_id, by_id):
    """The size in bits of a type, through typedefs and qualifiers."""
    seen = set()
    while type_id not in seen:
        seen.add(type_id)
        node = by_id.get(type_id)
        if node is None:
            break
        if node.get("size-in-bits"):
            return int(node.get("size-in-bits"))
        type_id = node.get("type-id")
    sys.exit("abi-public: no size for the type %s of %s" % (type_id, LAST_PUBLIC))


def main():
    tree = ET.parse(sys.argv[1])
    root = tree.getroot()
    by_id = {n.get("id"): n for n in root.iter() if n.get("id")}
    cut = 0
    for record in root.iter("class-decl"):
        if record.get("name") != RECORD or record.get("is-declaration-only") == "yes":
            continue
        members = [m for m in record if m.tag == "data-member"]
        names = [m.find("var-decl").get("name") for m in members]
        if LAST_PUBLIC not in names:
            sys.exit("abi-public: %s has no field %s" % (RECORD, LAST_PUBLIC))
        last = members[names.index(LAST_PUBLIC)]
        end = int(last.get("layout-offset-in-bits")) + size_of(
            last.find("var-decl").get("type-id"), by_id)
        for m in members[names.index(LAST_PUBLIC) + 1:]:
            record.remove(m)
        record.set("size-in-bits", str(end))
        cut += 1
    if cut == 0:
        sys.exit("abi-public: no definition of %s" % RECORD)
    tree.write(sys.argv[2], encoding="unicode")


if __name__ == "__main__":
    main()
