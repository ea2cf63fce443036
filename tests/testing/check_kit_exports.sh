#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: check_kit_exports.sh LIB [NM]
#
# Checks that the test kit's library exports its C++ interface (names in vesk::testing) and
# nothing else: no libstdc++ template or helper of its own. Prints every other name. Exits 0
# when there is none, 1 when there are, 2 when the check cannot be made.
set -euo pipefail

lib=${1:?usage: check_kit_exports.sh LIB [NM]}
nm=${2:-nm}
export LC_ALL=C
[[ -r $lib ]] || {
  echo "check_kit_exports: cannot read $lib" >&2
  exit 2
}
# nm of LLVM prints a version node as name@@NODE, which it then cannot demangle; the node
# itself is listed as a symbol.
names=$("$nm" -D --defined-only "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //; s/@@?[A-Z_0-9]+$//' |
  c++filt)
[[ -n $names ]] || {
  echo "check_kit_exports: no symbols in $lib" >&2
  exit 2
}
others=$(grep -v -E '^(vesk::testing::|VESK_TESTING_0$)' <<<"$names" || true)
if [[ -n $others ]]; then
  echo "check_kit_exports: $lib exports names outside vesk::testing:"
  echo "$others"
  exit 1
fi
grep -q '^vesk::testing::RemoteSide::RemoteSide' <<<"$names" || {
  echo "check_kit_exports: $lib does not export vesk::testing::RemoteSide"
  exit 1
}
