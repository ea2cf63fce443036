#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds everything with Ninja in build/ (or VESK_BUILD_DIR). Arguments go to the
# configure step. The build is optimised, with debug information and with assertions kept.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VESK_BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  "$@"
cmake --build "$build_dir" -j "$(nproc)"
