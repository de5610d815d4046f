#!/usr/bin/env bash
# Configures and builds Velmo in ./build (or $VELMO_BUILD_DIR). Extra arguments
# go to the build step, e.g. --target Velmo.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELMO_BUILD_DIR:-build}
# clang 16 builds the whole tree in about half the time GCC 12 takes; a tree
# made by another compiler is configured afresh.
if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$build_dir/CMakeCache.txt"; then
  rm -f "$build_dir/CMakeCache.txt" "$build_dir/build.ninja"
fi
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
fi
cmake --build "$build_dir" "$@"
