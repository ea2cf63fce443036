#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Gives every source file the licence line "SPDX-License-Identifier: Apache-2.0" as its first
# comment line, in the file's own comment syntax, where it lacks it; after a #! line when there
# is one. Safe to run again: a file that has the line is left alone.
#
#   scripts/spdx.sh           add the line where it is missing
#   scripts/spdx.sh --check   list the files that lack it and fail when there is one (a test)
#
# Sources are the files git tracks or would track (outside a git work tree, the files under the
# top folder but the build folders), less data: fuzz inputs, benchmark results, documents, the
# LICENSE, the ABI baseline, property fixtures and lists.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
check=0
case ${1:-} in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: scripts/spdx.sh [--check]" >&2
    exit 2
    ;;
esac

id="SPDX-License-Identifier: Apache-2.0"

# The licence line for a file, or nothing for a file that is not a source.
line_for() {
  local f=$1
  case $f in
    fuzz/corpus/* | fuzz/regressions/* | bench/results/* | *.md | LICENSE | *.abi | *.prop | \
      bench/programs | .gitignore | .clang-format)
      return
      ;;
    *.cc | *.bp) echo "// $id" ;;
    *.c | *.h | *.map) echo "/* $id */" ;;
    *.sh | *.py | *.cmake | CMakeLists.txt | */CMakeLists.txt | *.in) echo "# $id" ;;
    *)
      # Any other script, known by its #! line.
      if [[ $(head -c 2 "$f") == '#!' ]]; then echo "# $id"; fi
      ;;
  esac
}

list_files() {
  if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path ./.git -prune -o -path './build*' -prune -o -type f -printf '%P\n' | sort
  fi
}

missing=()
while IFS= read -r f; do
  [[ -f $f ]] || continue
  want=$(line_for "$f")
  [[ -n $want ]] || continue
  # The first comment line: the first line, or the second after a #! line.
  n=1
  [[ $(head -c 2 "$f") == '#!' ]] && n=2
  [[ $(sed -n "${n}p" "$f") == "$want" ]] && continue
  missing+=("$f")
  ((check)) && continue
  if ((n == 2)); then
    sed -i "1a\\$want" "$f"
  else
    sed -i "1i\\$want" "$f"
  fi
  # A file with no line at all gets one.
  [[ -s $f ]] || echo "$want" >"$f"
done < <(list_files)

if ((check)); then
  if ((${#missing[@]})); then
    echo "spdx: these files do not begin with the line \"$id\":" >&2
    printf '  %s\n' "${missing[@]}" >&2
    echo "spdx: scripts/spdx.sh adds it" >&2
    exit 1
  fi
  echo "spdx: every source file names its licence"
  exit 0
fi
echo "spdx: added the line to ${#missing[@]} files"
