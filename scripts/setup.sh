#!/usr/bin/env bash
# Makes sure the Debian packages that the build, the tests and the demo need are installed.
# Run as root, it installs the missing ones with apt-get; run as another user, it names them and
# fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  android-liblog-dev binutils pkg-config python3 spin
)

# With a foreign architecture added (the cross build adds arm64), a package can be installed
# once per architecture; only the host's own build (or an architecture-independent one) counts.
missing_packages() {
  local p native status
  native=$(dpkg --print-architecture)
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null || true)
    if ! grep -qxE "($native|all) install ok installed" <<<"$status"; then
      echo "$p"
    fi
  done
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup: dpkg-query not found; this needs a Debian system with: ${packages[*]}" >&2
  exit 1
fi

mapfile -t missing < <(missing_packages)
if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${missing[@]}"

mapfile -t missing < <(missing_packages)
if ((${#missing[@]} != 0)); then
  echo "setup: still missing after apt-get install: ${missing[*]}" >&2
  exit 1
fi
echo "setup: all ${#packages[@]} packages are installed"
