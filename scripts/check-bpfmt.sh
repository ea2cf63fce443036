#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when Android.bp is not in the form bpfmt gives it, or when bpfmt cannot parse it; the
# difference is printed. bpfmt comes with Debian's blueprint-tools, installed when run as root.
# What Android.bp builds is checked against the CMake targets by the test
# vesk_android_bp_consistency.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/need-packages.sh" bpfmt blueprint-tools

if ! listed=$(bpfmt -l "$root/Android.bp"); then
  echo "bpfmt: Android.bp does not parse" >&2
  exit 1
fi
if [[ -n $listed ]]; then
  echo "bpfmt: Android.bp is not formatted; bpfmt -w Android.bp would change:" >&2
  bpfmt -d "$root/Android.bp" >&2 || true
  exit 1
fi
echo "bpfmt: Android.bp parses and is formatted"
