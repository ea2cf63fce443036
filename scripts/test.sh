#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing (as root), builds everything and runs every test. Arguments go to
# the configure step; VESK_BUILD_DIR names another build folder than build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VESK_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
VESK_BUILD_DIR=$build_dir "$root/scripts/build.sh" "$@"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
