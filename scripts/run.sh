#!/usr/bin/env bash
# Installs what building and running Velmo needs (no test tools, no servers),
# builds Velmo and its keep-alive helper, and starts Velmo on its own: closing
# the terminal does not end it. Arguments go to Velmo.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMO_BUILD_DIR:-build}

echo "run.sh: checking the packages Velmo needs to build and run (scripts/install-deps.sh --run)"
scripts/install-deps.sh --run

if [ ! -f "$build/build.ninja" ]; then
  # Without the test packages the tree builds no tests; scripts/test.sh
  # installs them and turns the tests on.
  flags=()
  if [ "$(dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null || true)" != "install ok installed" ]; then
    flags=(-DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF)
  fi
  echo "run.sh: configuring the build in $build/"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${flags[@]}" >"$build.configure.log" 2>&1 ||
    { tail -n 30 "$build.configure.log" >&2; echo "run.sh: configuring failed (log: $build.configure.log)" >&2; exit 1; }
  rm -f "$build.configure.log"
  echo "run.sh: building Velmo and VelmoHelper for the first time: several minutes (later builds redo only what changed)"
else
  echo "run.sh: building Velmo and VelmoHelper (only what changed)"
fi
started=$(date +%s)
log=$build/run-build.log
if ! VELMO_BUILD_DIR=$build scripts/build.sh --target Velmo VelmoHelper VelmoDesktopIcons >"$log" 2>&1; then
  grep -E -A5 '^FAILED: |error:' "$log" | head -n 40 >&2
  echo "run.sh: the build failed; the whole log is in $log" >&2
  exit 1
fi
seconds=$(($(date +%s) - started))
echo "run.sh: built in $((seconds / 60)) min $((seconds % 60)) s (log: $log)"

# Velmo in a session of its own, its output in a log file: the terminal can
# close. A Velmo that already runs is asked to show itself instead.
velmo_log=$build/Velmo.log
# setsid runs Velmo in place (this script leads the group), so $! is its PID.
setsid "$build/Velmo/Velmo" "$@" </dev/null >"$velmo_log" 2>&1 &
velmo_pid=$!
cat <<TEXT
run.sh: Velmo is running in the background (its messages go to $velmo_log).
  Open it:  Ctrl+Shift+V, the tray icon, or start it again ($build/Velmo/Velmo)
  Quit it:  Quit Velmo in the tray icon's menu, or: kill $velmo_pid
  Install it in the application menu: cmake --install $build
TEXT
