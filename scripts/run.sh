#!/usr/bin/env bash
# Installs what is missing, builds Velmo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --target Velmo
exec "${VELMO_BUILD_DIR:-build}/Velmo/Velmo" "$@"
