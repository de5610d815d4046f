#!/usr/bin/env bash
# Checks every text people read in Velmo (scripts/check-texts.py): other
# platforms' words, counts without the plural helper, broken phrasings and
# spelling (hunspell, en_US, with scripts/texts/words.txt).
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 "$root/scripts/check-texts.py" "$root"
