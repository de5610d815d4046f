#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test in two trees:
#  - the normal one ($VELMO_BUILD_DIR, default build): every test, each
#    benchmark once briefly, the replay of every saved fuzzer input;
#  - a sanitiser one (<build dir>-asan): every library's tests again, built at
#    -O1 with line tables only (-g1), AddressSanitizer, LeakSanitizer and
#    UndefinedBehaviorSanitizer (benchmarks and fuzz replays stay in the
#    normal tree; the libFuzzer tree runs those sanitised).
# Both trees are built and run even when the other fails; the exit status is
# non-zero when either failed. Extra arguments go to both ctest runs.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
jobs=$(nproc)
build_dir=${VELMO_BUILD_DIR:-build}
asan_dir=${VELMO_ASAN_BUILD_DIR:-$build_dir-asan}
started=$(date +%s)

normal=failed
if scripts/build.sh && ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" "$@"; then
  normal=passed
fi

# The libraries whose tests run sanitised; the others join as each is found
# clean (VELMO_ASAN_ONLY="" runs every library).
sanitised_modules=${VELMO_ASAN_ONLY-"Platform/Core;Platform/Concurrency;Platform/ObjectStore;Platform/Compression;Platform/PropertyList;Platform/UniformTypes;Platform/Defaults;Platform/RichText;Platform/Desktop;Platform/Pasteboard;Platform/CloudDatabase;StratovaCore;Cumulet;VelmoKit;URLSchemeKit;ShortcutKit;DiagnosticsKit;HUDKit;PanelKit;AutoStartKit;VelmoHelper;Velmo/AppCore;Velmo/Background;Velmo/Browser;Velmo/Capture;Velmo/Monitor;Velmo/Panel;Velmo/PasteBack;Velmo/StoreOperations;Velmo/Shell;Velmo/Sync;Velmo/SyncStatus;Velmo/Windows"}
# Sanitiser findings still open, left out of the sanitised run only (the
# normal tree runs them): a ctest -E expression, none today.
sanitised_exclude=${VELMO_ASAN_EXCLUDE-}
sanitised=failed
# Configured every time, so that a tree made for another module list follows.
# The sanitiser options and the suppressions of third-party leaks are set per
# test by CMake (cmake/Velmo.cmake), so a plain ctest in that tree runs alike.
if cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
    -DVELMO_SANITIZE=address,undefined -DVELMO_BUILD_BENCH=OFF \
    "-DVELMO_ONLY=$sanitised_modules" >/dev/null \
  && cmake --build "$asan_dir" && ctest --test-dir "$asan_dir" --output-on-failure -j"$jobs" ${sanitised_exclude:+-E "$sanitised_exclude"} "$@"; then
  sanitised=passed
fi

elapsed=$(($(date +%s) - started))
printf 'tests: normal tree %s, sanitiser tree %s (%d min %02d s)\n' \
  "$normal" "$sanitised" $((elapsed / 60)) $((elapsed % 60))
[ "$normal" = passed ] && [ "$sanitised" = passed ]
