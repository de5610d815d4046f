#!/usr/bin/env bash
# Configures and builds Velmo in ./build (or $VELMO_BUILD_DIR). Extra arguments
# go to the build step, e.g. --target Velmo.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELMO_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build_dir" "$@"
