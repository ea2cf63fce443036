#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the ABI of libvesk.so against the baseline tests/abi/libvesk.abi: the exported
# functions and their types, the exported service object and the handle record's fields up to
# crash_thread. The library is built for aarch64 (the device's architecture) with debug
# information in build-abi/ (or VESK_ABI_BUILD_DIR), described by abidw, cut to its public
# part (scripts/abi-public.py: the record's fields after crash_thread are the library's own)
# and compared by abidiff; any status but 0 fails. Run as root, it installs what is missing
# (abigail-tools, the cross compiler, qemu-user, android-liblog-dev:arm64).
#
#   scripts/abi.sh            check (CI runs this)
#   scripts/abi.sh --update   write the baseline anew, for an ABI change made on purpose
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VESK_ABI_BUILD_DIR:-$root/build-abi}
baseline=$root/tests/abi/libvesk.abi
update=0
case ${1:-} in
  "") ;;
  --update) update=1 ;;
  *)
    echo "usage: scripts/abi.sh [--update]" >&2
    exit 2
    ;;
esac

"$root/scripts/need-packages.sh" --no-recommends abi abigail-tools python3 cmake ninja-build \
  g++-aarch64-linux-gnu qemu-user android-liblog-dev:arm64

# The source paths in the debug information are made relative, so that the description does
# not depend on where the tree is.
cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g -ffile-prefix-map=$root/=" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -ffile-prefix-map=$root/=" \
  -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_MAN=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target vesk >/dev/null
library=$(find "$build_dir/src" -name 'libvesk.so.*.*' -type f | head -n 1)

abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash "$library" \
  >"$build_dir/libvesk.abi.full"
python3 "$root/scripts/abi-public.py" "$build_dir/libvesk.abi.full" "$build_dir/libvesk.abi"

if ((update)); then
  cp "$build_dir/libvesk.abi" "$baseline"
  echo "abi: baseline written to ${baseline#"$root"/}; commit it with the change it records"
  exit 0
fi
status=0
abidiff "$baseline" "$build_dir/libvesk.abi" || status=$?
if ((status != 0)); then
  echo "abi: libvesk.so differs from ${baseline#"$root"/} (abidiff status $status)." >&2
  echo "abi: a change made on purpose updates the baseline: scripts/abi.sh --update" >&2
  exit 1
fi
echo "abi: libvesk.so matches ${baseline#"$root"/}"
