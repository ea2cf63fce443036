#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that each built manual page, as man shows it, has the sections that --help cannot give:
# ENVIRONMENT, EXAMPLES and SEE ALSO.
#
# check_man_pages.sh PAGE...     exits 77 (skipped) when man is not installed
set -euo pipefail

if ! command -v man >/dev/null 2>&1; then
  echo "check_man_pages: skipped: man is not installed"
  exit 77
fi
status=0
for page in "$@"; do
  shown=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in ENVIRONMENT EXAMPLES "SEE ALSO"; do
    if ! grep -qx "$section" <<<"$shown"; then
      echo "check_man_pages: ${page##*/} has no section $section"
      status=1
    fi
  done
done
((status == 0)) && echo "check_man_pages: $# pages, each with ENVIRONMENT, EXAMPLES and SEE ALSO"
exit "$status"
