#!/usr/bin/env bash
# Installs a build into a temporary prefix and starts it as the desktop does:
# the desktop entry app.velmo.Velmo.desktop through gtk-launch, with the icon
# it names in the hicolor theme. Needs an X server of its own:
#
#   scripts/with-x11.sh scripts/check-install.sh <build folder>
set -euo pipefail
build=$(cd "${1:?usage: check-install.sh <build folder>}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-install-XXXXXX")
velmo=
cleanup() {
  if [ -n "$velmo" ]; then
    kill "$velmo" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
entry=$prefix/share/applications/app.velmo.Velmo.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
for program in Velmo VelmoHelper; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
grep -qx "Exec=$prefix/bin/Velmo %u" "$entry" || fail "the entry does not start the installed program: $(grep '^Exec=' "$entry")"
grep -qx 'Categories=Utility;' "$entry" || fail "the entry is in no menu category"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the icon \"$icon\" is not in the hicolor theme"
for size in 16 22 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # A PNG's width and height: big-endian, at bytes 16 and 20.
  dimensions=$(od -An -tu1 -j16 -N8 "$png" |
    awk '{ printf "%dx%d", $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
  [ "$dimensions" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dimensions"
done

# Started the way the application menu starts it, for a user of its own.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
export XDG_DATA_HOME=$prefix/share XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
gtk-launch app.velmo.Velmo >"$work/launch.log" 2>&1 || { cat "$work/launch.log" >&2; fail "gtk-launch app.velmo.Velmo failed"; }
# The installed program's process, then its first window.
deadline=$((SECONDS + 60))
while [ -z "$velmo" ]; do
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/exe" 2>/dev/null)" = "$prefix/bin/Velmo" ]; then
      velmo=${proc#/proc/}
      break
    fi
  done
  [ -n "$velmo" ] || [ $SECONDS -lt $deadline ] || fail "gtk-launch started no $prefix/bin/Velmo"
  [ -n "$velmo" ] || sleep 0.2
done
until xdotool search --onlyvisible --pid "$velmo" >/dev/null 2>&1; do
  kill -0 "$velmo" 2>/dev/null || fail "the installed Velmo ended before it showed a window"
  [ $SECONDS -lt $deadline ] || fail "the installed Velmo showed no window"
  sleep 0.2
done
# Velmo writes its entry again at start (the velmo:// link handler): it
# still names the icon and the menu category.
grep -qx "Icon=$icon" "$entry" && grep -qx 'Categories=Utility;' "$entry" ||
  fail "the entry Velmo wrote lost its icon or category: $(cat "$entry")"
kill "$velmo"
while kill -0 "$velmo" 2>/dev/null; do
  [ $SECONDS -lt $((deadline + 30)) ] || fail "the installed Velmo did not quit"
  sleep 0.2
done
velmo=
echo "check-install: installed, started by gtk-launch app.velmo.Velmo, icon $icon in $((8 + 1)) forms"
