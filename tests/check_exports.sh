#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: check_exports.sh LIB MAPFILE
#
# Compares the dynamic symbols that the shared library LIB defines with the names that the
# linker version script MAPFILE lists under "global:", and prints every name found on one side
# only. Symbol versions (name@@NODE, name@NODE) are dropped, and so are the version nodes
# themselves, which nm lists as symbols of their own, and the node names of MAPFILE. Exits 0 when both lists are the same, 1
# when they differ, 2 when the check cannot be made. NM names the nm program (default: nm).
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 LIB MAPFILE" >&2
  exit 2
fi
lib=$1
map=$2
nm=${NM:-nm}
export LC_ALL=C
for f in "$lib" "$map"; do
  if [[ ! -r $f ]]; then
    echo "check_exports: cannot read $f" >&2
    exit 2
  fi
done

# Prints "global NAME" for each name under a global: label and "node NAME" for each version
# node's name (its own and that of a node it depends on). Comments are /* */ or from # to the
# end of the line.
parse_map() {
  awk '
    { sub(/#.*/, ""); text = text $0 "\n" }
    END {
      while ((i = index(text, "/*")) > 0) {
        j = index(substr(text, i + 2), "*/")
        if (j == 0) { text = substr(text, 1, i - 1); break }
        text = substr(text, 1, i - 1) " " substr(text, i + j + 3)
      }
      gsub(/[{};:]/, " & ", text)
      n = split(text, tok, /[ \t\n]+/)
      m = 0
      for (k = 1; k <= n; k++) if (tok[k] != "") t[++m] = tok[k]
      depth = 0; scope = ""
      for (k = 1; k <= m; k++) {
        if (t[k] == "{") { depth++; continue }
        if (t[k] == "}") { depth--; scope = ""; continue }
        if (t[k] == ";") continue
        if (t[k + 1] == ":" && (t[k] == "global" || t[k] == "local")) {
          scope = t[k]; k++; continue
        }
        if (t[k] == "extern") { print "error extern blocks are not supported"; continue }
        if (depth == 0) { print "node " t[k]; continue }
        if (scope == "global") {
          if (t[k] ~ /[*?[]/) print "error patterns are not supported: " t[k]
          else print "global " t[k]
        }
      }
    }
  ' "$map"
}

parsed=$(parse_map)
if grep -q '^error ' <<<"$parsed"; then
  sed -n 's/^error //p' <<<"$parsed" | while IFS= read -r line; do
    echo "check_exports: $map: $line" >&2
  done
  exit 2
fi
listed=$(sed -n 's/^global //p' <<<"$parsed" | sort -u)
nodes=$(sed -n 's/^node //p' <<<"$parsed" | sort -u)
if [[ -z $listed ]]; then
  echo "check_exports: $map lists no global names" >&2
  exit 2
fi

if ! symbols=$("$nm" -D --defined-only "$lib"); then
  echo "check_exports: $nm failed on $lib" >&2
  exit 2
fi
# A version node shows up as an absolute symbol named after the node, which binutils' nm prints
# as NODE and LLVM's as NODE@@NODE.
exported=$(awk '
  NF >= 2 {
    n++; type[n] = $(NF - 1); name[n] = $NF; ver[n] = ""
    if (match(name[n], /@+/)) {
      ver[n] = substr(name[n], RSTART + RLENGTH); name[n] = substr(name[n], 1, RSTART - 1)
      versions[ver[n]] = 1
    }
  }
  END {
    for (k = 1; k <= n; k++) {
      if (type[k] == "A" && (name[k] in versions || name[k] == ver[k])) continue
      print name[k]
    }
  }
' <<<"$symbols" | sort -u | comm -23 - <(printf '%s\n' "$nodes"))

only_exported=$(comm -23 <(printf '%s\n' "$exported") <(printf '%s\n' "$listed"))
only_listed=$(comm -13 <(printf '%s\n' "$exported") <(printf '%s\n' "$listed"))
status=0
if [[ -n $only_exported ]]; then
  echo "check_exports: exported by $lib but not listed in $map:"
  sed 's/^/  /' <<<"$only_exported"
  status=1
fi
if [[ -n $only_listed ]]; then
  echo "check_exports: listed in $map but not exported by $lib:"
  sed 's/^/  /' <<<"$only_listed"
  status=1
fi
if ((status == 0)); then
  echo "check_exports: $lib exports exactly the names that $map lists ($(wc -l <<<"$listed"))"
fi
exit $status
