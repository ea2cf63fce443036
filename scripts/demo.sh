#!/usr/bin/env bash
# The main job: installs what is missing (as root), builds everything and runs the demo.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VESK_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
VESK_BUILD_DIR=$build_dir "$root/scripts/build.sh"

echo "demo: the build in $build_dir is ready; the demo itself is not available yet."
