#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# need-packages.sh [--no-recommends] WHO PACKAGE...: makes sure the Debian packages are installed. Run as root,
# it installs the missing ones with apt-get; run as another user, it names them and fails.
# WHO starts each message (the command that needs them). A NAME:ARCH package must be installed
# for that architecture (added to dpkg when it installs), any other for the host's own or for
# all.
set -euo pipefail

apt_options=()
if [[ ${1:-} == --no-recommends ]]; then
  apt_options=(--no-install-recommends)
  shift
fi
who=$1
shift
packages=("$@")

missing_packages() {
  local p want status native
  native=$(dpkg --print-architecture)
  for p in "${packages[@]}"; do
    want=$native
    [[ $p == *:* ]] && want=${p##*:}
    status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "${p%%:*}" 2>/dev/null || true)
    if ! grep -qxE "($want|all) install ok installed" <<<"$status"; then
      echo "$p"
    fi
  done
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$who: dpkg-query not found; this needs a Debian system with: ${packages[*]}" >&2
  exit 1
fi

mapfile -t missing < <(missing_packages)
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "$who: missing Debian packages: ${missing[*]}" >&2
  echo "$who: install them as root: apt-get update &&" \
    "apt-get install -y ${apt_options[*]} ${missing[*]}" >&2
  exit 1
fi

echo "$who: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A foreign architecture that dpkg does not know yet is added first.
for p in "${missing[@]}"; do
  [[ $p == *:* ]] || continue
  arch=${p##*:}
  if [[ $arch != "$(dpkg --print-architecture)" ]] &&
    ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
done
apt-get -o DPkg::Lock::Timeout=300 update
apt-get -o DPkg::Lock::Timeout=300 install -y "${apt_options[@]}" "${missing[@]}"

mapfile -t missing < <(missing_packages)
if ((${#missing[@]} != 0)); then
  echo "$who: still missing after apt-get install: ${missing[*]}" >&2
  exit 1
fi
