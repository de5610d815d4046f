#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh
ctest --test-dir "${VELMO_BUILD_DIR:-build}" --output-on-failure -j"$jobs"

# The concurrency layer is also run under AddressSanitizer and UndefinedBehaviorSanitizer.
if [ -f Platform/Concurrency/CMakeLists.txt ]; then
  asan_dir=${VELMO_BUILD_DIR:-build}-asan
  if [ ! -f "$asan_dir/build.ninja" ]; then
    cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DVELMO_SANITIZE=address,undefined -DVELMO_BUILD_BENCH=OFF \
      "-DVELMO_ONLY=Platform/Core;Platform/Concurrency"
  fi
  cmake --build "$asan_dir"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$asan_dir" --output-on-failure -j"$jobs"
fi
