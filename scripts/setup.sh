#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes sure the Debian packages that the build, the tests and the demo need are installed.
# Run as root, it installs the missing ones with apt-get; run as another user, it names them and
# fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  android-liblog-dev binutils pkg-config python3 help2man spin
)

"$root/scripts/need-packages.sh" setup "${packages[@]}"
echo "setup: all ${#packages[@]} packages are installed"
