#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds everything for 64-bit Arm (aarch64) with Debian's cross compiler and multiarch
# arm64 libraries, checks that the build really is aarch64, and runs every test under qemu
# user-mode emulation. Run as root, it first adds the arm64 architecture to dpkg and installs
# the missing packages; run as another user, it names them and fails.
#
# Arguments go to the configure step; VESK_CROSS_BUILD_DIR names another build folder than
# build-aarch64/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VESK_CROSS_BUILD_DIR:-$root/build-aarch64}
arch=arm64

# The host's cross compiler and emulator, and the target's libraries.
packages=(
  g++-aarch64-linux-gnu qemu-user
  "android-liblog-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch"
)

# The host's own tools: CMake, Ninja and the rest; then the cross pieces (a NAME:ARCH package
# adds that architecture to dpkg when it is installed).
"$root/scripts/setup.sh"
"$root/scripts/need-packages.sh" --no-recommends cross-test "${packages[@]}"
echo "cross-test: the cross compiler, qemu and the $arch libraries are installed"

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  "$@"
cmake --build "$build_dir" -j "$(nproc)"

# A toolchain file that silently fell back to the host compiler would still pass every test,
# so every ELF file that the build made must be aarch64: libvesk.so, the stand-ins, the tools
# and the test programs.
mapfile -t elves < <(find "$build_dir" -path "$build_dir/CMakeFiles" -prune -o -type f \
  \( -name '*.so*' -o -perm -u+x \) -print | while IFS= read -r f; do
  [[ $(head -c 4 "$f" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] && echo "$f"
done)
wrong=0
for f in "${elves[@]}"; do
  machine=$(LC_ALL=C readelf -h "$f" | sed -n 's/^ *Machine: *//p')
  if [[ $machine != AArch64 ]]; then
    echo "cross-test: $f is not aarch64 (machine: ${machine:-unknown})" >&2
    wrong=1
  fi
done
vesk_so=$(find "$build_dir/src" -name 'libvesk.so.*.*' -type f | head -n 1)
if [[ -z $vesk_so ]]; then
  echo "cross-test: libvesk.so was not built" >&2
  exit 1
fi
((wrong == 0)) || exit 1
echo "cross-test: all ${#elves[@]} ELF files of the build are aarch64, libvesk.so among them"

# Every test program runs under qemu-aarch64 (the toolchain file's emulator).
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
