#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test in two trees:
#  - the normal one ($VELMO_BUILD_DIR, default build): every test, each
#    benchmark once briefly, the replay of every saved fuzzer input;
#  - a sanitiser one (<build dir>-asan): every test again, built by clang
#    at -O0 with line tables only (-g1), AddressSanitizer, LeakSanitizer and
#    UndefinedBehaviorSanitizer, the fuzz replays included (benchmarks stay
#    in the normal tree).
# The sanitiser tree builds at the lowest priority while the normal tree's
# tests run: most of those wait on X servers, processes and timers, and the
# build takes the processor time they leave.
# Both trees are built and run even when the other fails; the exit status is
# non-zero when either failed. Extra arguments go to both ctest runs.
set -uo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
logs=$(mktemp -d)
sanitiser_build_pid=
# The sanitiser build runs in a session of its own, ended with this script.
trap '[ -n "$sanitiser_build_pid" ] && kill -- -"$sanitiser_build_pid" 2>/dev/null; rm -rf "$logs"' EXIT

# The wall time of each phase, printed as it ends and again at the end.
phases=
report_phase() {
  local name=$1 seconds=$(($3 - $2))
  phases+=$(printf '  %-16s %3d min %02d s' "$name" $((seconds / 60)) $((seconds % 60)))$'\n'
  printf '=== %s: %d min %02d s ===\n' "$name" $((seconds / 60)) $((seconds % 60))
}
phase_started=$started
end_phase() {
  local now
  now=$(date +%s)
  report_phase "$1" "$phase_started" "$now"
  phase_started=$now
}

scripts/install-deps.sh || exit 1
end_phase packages
jobs=$(nproc)
build_dir=${VELMO_BUILD_DIR:-build}
asan_dir=${VELMO_ASAN_BUILD_DIR:-$build_dir-asan}

# ctest with its output also kept, so that what failed can be repeated at the
# end, where a short log tail shows it.
run_ctest() {
  local log=$1 parallel=$2
  shift 2
  ctest --output-on-failure -j"$parallel" "$@" 2>&1 | tee "$log"
}

# What failed: the build's first errors, or the list of failed tests and the
# last lines each printed.
repeat_failures() {
  local tree=$1 log=$2 build_log=$3
  if grep -q '^FAILED: ' "$build_log" 2>/dev/null; then
    printf '\n=== %s tree: the build failed ===\n' "$tree"
    grep -E -A3 '^FAILED: |error:' "$build_log" | head -60
  fi
  grep -q 'The following tests FAILED' "$log" 2>/dev/null || return 0
  printf '\n=== %s tree: failed tests, last lines of each ===\n' "$tree"
  awk '
    function flush() {
      if (name != "") {
        print "--- " name
        start = n > 60 ? n - 60 : 0
        for (i = start; i < n; i++) print buf[i % 60]
      }
      name = ""; n = 0
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { flush(); if ($0 !~ / Passed +[0-9.]+ sec$/) name = $0; next }
    /^ *Start +[0-9]+: / { flush(); next }
    /^[0-9]+% tests passed/ { flush(); next }
    /^The following tests FAILED/ { flush(); listing = 1 }
    listing { print; next }
    name != "" { buf[n % 60] = $0; n++ }
    END { flush() }
  ' "$log"
}

# The ten slowest tests of a run, so that a slow change shows in its own log.
slowest_tests() {
  local tree=$1 log=$2
  [ -s "$log" ] || return 0
  printf '\n=== %s tree: the ten slowest tests ===\n' "$tree"
  sed -n -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$log" \
    | sort -rn | head -10 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
}

# The modules whose tests run sanitised: every one by default, the tests that
# start the Velmo program included (VELMO_ASAN_ONLY="Platform/Core;..." runs
# only the modules named).
sanitised_modules=${VELMO_ASAN_ONLY-}
# Tests left out of the sanitised run only (the normal tree runs them): a
# ctest -E expression, none by default.
sanitised_exclude=${VELMO_ASAN_EXCLUDE-}

# Configured every time, so that a tree made for another module list follows.
# The sanitiser options and the suppressions of third-party leaks are set per
# test by CMake (cmake/Velmo.cmake), so a plain ctest in that tree runs alike.
# clang at -O0 compiles a sanitised batch in half the time GCC takes at -Og
# (and GCC's -O0 is no cheaper there); a tree made by another compiler is
# configured afresh.
build_sanitised() {
  local status=1 began
  began=$(date +%s)
  if [ -f "$asan_dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$asan_dir/CMakeCache.txt"; then
    rm -f "$asan_dir/CMakeCache.txt"
  fi
  if cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" \
      -DVELMO_SANITIZE=address,undefined -DVELMO_BUILD_BENCH=OFF \
      "-DVELMO_ONLY=$sanitised_modules" >/dev/null; then
    cmake --build "$asan_dir" -j"$jobs"
    status=$?
  fi
  echo "$status $began $(date +%s)" >"$logs/sanitised-built"
}

normal=failed
# A tree scripts/run.sh made without the test packages gets its tests back.
if grep -q '^VELMO_BUILD_TESTS:BOOL=OFF' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$build_dir" -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=ON >/dev/null
fi
scripts/build.sh 2>&1 | tee "$logs/normal-build"
built=${PIPESTATUS[0]}
end_phase "normal build"

setsid nice -n 19 bash -c "$(declare -p asan_dir jobs logs sanitised_modules); $(declare -f build_sanitised); build_sanitised" \
  >"$logs/sanitised-build" 2>&1 </dev/null &
sanitiser_build_pid=$!
if [ "$built" -eq 0 ]; then
  run_ctest "$logs/normal" "$jobs" --test-dir "$build_dir" "$@" && normal=passed
  end_phase "normal tests"
fi

wait "$sanitiser_build_pid"
sanitiser_build_pid=
printf '\n=== sanitiser build (beside the normal tests) ===\n'
cat "$logs/sanitised-build"
read -r built began ended <"$logs/sanitised-built" 2>/dev/null || built=1
report_phase "sanitiser build" "${began:-$phase_started}" "${ended:-$(date +%s)}"
phase_started=$(date +%s)
sanitised=failed
if [ "$built" -eq 0 ]; then
  # Nothing runs beside these: two more than there are cores, as many of
  # them wait on X servers, other processes and timers.
  run_ctest "$logs/sanitised" $((jobs + 2)) --test-dir "$asan_dir" ${sanitised_exclude:+-E "$sanitised_exclude"} "$@" \
    && sanitised=passed
  end_phase "sanitiser tests"
fi

slowest_tests normal "$logs/normal"
slowest_tests sanitiser "$logs/sanitised"
printf '\n=== time of each phase ===\n%s' "$phases"
repeat_failures normal "$logs/normal" "$logs/normal-build"
repeat_failures sanitiser "$logs/sanitised" "$logs/sanitised-build"
elapsed=$(($(date +%s) - started))
printf 'tests: normal tree %s, sanitiser tree %s (%d min %02d s)\n' \
  "$normal" "$sanitised" $((elapsed / 60)) $((elapsed % 60))
[ "$normal" = passed ] && [ "$sanitised" = passed ]
