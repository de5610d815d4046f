#!/usr/bin/env bash
# Fails when a text people read names another platform's product: any string
# literal with a space in it (messages, menu items, log lines, the English of
# a localisation key) in the shipped sources. Keys, identifiers and type names
# have no spaces and are left alone.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

words='icloud|finder|cloudkit|carbon|macos|pasteboard'
# Shipped code only: no tests, benchmarks, fuzzers or examples.
mapfile -t files < <(find . \( -name build -o -name 'build-*' -o -name tests -o -name bench -o -name fuzz \
                               -o -name examples -o -name demo -o -name .git \) -prune -o \
                          \( -name '*.cpp' -o -name '*.h' -o -name '*.json' \) -type f -print | sort)
# Legacy clipboard type names ("Apple PNG pasteboard type") are identifiers,
# not texts; so is the privacy texts' key "Reveal in Finder", which the
# English table shows as "Show in File Manager".
kept=("${files[@]}")
# One pass over all files: the string literals with a space, then the words.
hits=$(grep -HnoP '"(?:[^"\\]|\\.)*"' "${kept[@]}" | grep -P '^[^:]+:[0-9]+:"[^"]* [^"]*"' \
         | grep -iP "^[^:]+:[0-9]+:\".*\\b($words)\\b" | grep -vP ' pasteboard type"$' \
         | grep -vP '^\./DiagnosticsKitUI/[^:]+:[0-9]+:"Reveal in Finder"$' || true)
found=0
if [ -n "$hits" ]; then
  echo "$hits"
  found=1
fi
if [ "$found" -ne 0 ]; then
  echo "check-texts: the texts above name another platform's product; say what a Linux user knows" >&2
  exit 1
fi
echo "check-texts: ${#kept[@]} files, no other platform's names in texts"
