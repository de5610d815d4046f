#!/usr/bin/env bash
# Pictures of Velmo as a person sees it, made from a real run on a private X
# server: copies from several applications (with and without an icon), the
# panel in a light and a dark palette, the HUD over a white and over a black
# window, the quick preview of a one-line text, and in both palettes the
# welcome window and every pane of the settings window.
#
#   scripts/screenshots.sh [out-folder]      (default: docs/images)
#
# Needs a built tree (scripts/build.sh --target Velmo velmo_grab_screen, or
# any full build); VELMO_BUILD_DIR names another build folder. The dark
# palette comes from the desktop's GTK theme (qt6-gtk-platformtheme).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VELMO_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
out=${1:-docs/images}
case "$out" in /*) ;; *) out=$root/$out ;; esac

if [ "${VELMO_SCREENSHOTS_INSIDE:-}" != 1 ]; then
  for program in "$build/Velmo/Velmo" "$build/TestSupport/velmo_grab_screen"; do
    [ -x "$program" ] || { echo "screenshots.sh: $program is missing: build it first" >&2; exit 1; }
  done
  mkdir -p "$out"
  for palette in light dark; do
    VELMO_SCREENSHOTS_INSIDE=1 VELMO_SCREENSHOTS_PALETTE=$palette VELMO_BUILD_DIR=$build \
      scripts/with-x11.sh "$0" "$out"
  done
  echo "screenshots.sh: pictures in $out"
  exit 0
fi

# --- inside the private X server ------------------------------------------------
palette=$VELMO_SCREENSHOTS_PALETTE
home=$(mktemp -d "${TMPDIR:-/tmp}/velmo-shots-XXXXXX")
velmo_pid=
cleanup() {
  [ -n "$velmo_pid" ] && kill "$velmo_pid" 2>/dev/null && wait "$velmo_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" && chmod 700 "$XDG_RUNTIME_DIR"
if [ "$palette" = dark ]; then
  export QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
else
  unset QT_QPA_PLATFORMTHEME GTK_THEME
fi
grab() { "$build/TestSupport/velmo_grab_screen" "$@"; }

# Applications the copies come from: two with icons of the desktop's themes
# (an SVG-only one and a bitmap one), one whose icon is nowhere, and xterm.
entry() { # file name class icon
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=xterm\nStartupWMClass=%s\nIcon=%s\n' "$2" "$3" "$4" \
    >"$XDG_DATA_HOME/applications/$1.desktop"
}
entry velmo-shots-notes Notes VelmoNotes gvim
entry velmo-shots-sketch Sketch VelmoSketch openjdk-17
entry velmo-shots-plain "Plain Tool" VelmoPlain velmo-shots-no-such-icon

dbus-run-session -- true 2>/dev/null || true
"$build/Velmo/Velmo" >"$home/velmo.log" 2>&1 &
velmo_pid=$!
sleep 4
# The welcome window of the first start (once the start's HUD is gone), then
# Continue.
sleep 3
welcome=$(xdotool search --onlyvisible --name '^Welcome' 2>/dev/null | head -n 1 || true)
if [ -n "$welcome" ]; then
  grab "$out/welcome-$palette.png" "$welcome"
  xdotool windowactivate --sync "$welcome" key Return 2>/dev/null || true
  sleep 1
fi

# One copy made in a window of `class`: the window is active while xclip
# takes the clipboard, and stays until Velmo has read it.
copy() { # class type file-or-text
  local class=$1 type=$2 data=$3 source
  if [ -f "$data" ]; then source="cat '$data'"; else source="printf '%s' \"\$VELMO_COPY\""; fi
  # The instance name too: "xterm" would match xterm's own desktop entry.
  VELMO_COPY=$data xterm -name "$class" -class "$class" -geometry 60x8+40+40 \
    -e sh -c "$source | xclip -selection clipboard -t '$type' -i; sleep 1.5" &
  wait $!
}
printf '#!/bin/sh\nfor f in "$@"; do\n\tif [ -f "$f" ]; then\n\t\techo "$f"\n\tfi\ndone\n' >"$home/list.sh"
copy VelmoSketch image/png /usr/share/icons/hicolor/48x48/apps/gvim.png
copy VelmoPlain text/uri-list "file:///usr/share/applications/debian-xterm.desktop"
copy VelmoNotes text/plain "$(cat "$home/list.sh")"
copy XTerm text/plain "https://example.org/release-notes/velmo"
copy VelmoNotes text/html '<p><b>Release notes</b> are <i>due</i> on Friday.</p>'
copy VelmoPlain text/plain "/home/ann/projects/velmo/docs/architecture/a-rather-long-folder-name/notes-for-the-next-release.md"
copy XTerm text/plain "Meet at 10:30 in room 4"

# The panel.
xdotool key --clearmodifiers ctrl+shift+v
sleep 2
grab "$out/panel-$palette.png" "$(xdotool getactivewindow)"

if [ "$palette" = light ]; then
  # The quick preview of the newest item, a one-line text.
  xdotool key space
  sleep 1.5
  grab "$out/preview.png"
  xdotool key space Escape
  sleep 1
  # The HUD over a white and over a black window: a link to a missing item
  # opens the panel and says so.
  for colour in white black; do
    xterm -bg "$colour" -fg "$colour" -geometry 260x80+0+0 &
    bg=$!
    sleep 1.5
    "$build/Velmo/Velmo" 'velmo://item?checksum=none&recordID=none' >/dev/null 2>&1 || true
    sleep 0.7
    grab "$out/hud-over-$colour.png"
    xdotool key Escape
    kill "$bg" 2>/dev/null; wait "$bg" 2>/dev/null || true
    sleep 2.5
  done
fi
# The settings window (starting Velmo again opens it) and each of its panes:
# a click along the toolbar, one picture at each new pane. The panel is
# hidden first (a start would show it again instead).
xdotool key Escape
sleep 1
"$build/Velmo/Velmo" >/dev/null 2>&1 || true
sleep 2
settings=$(xdotool getactivewindow)
eval "$(xdotool getwindowgeometry --shell "$settings")"
shown=
for x in $(seq 20 25 $((WIDTH - 10))); do
  xdotool mousemove $((X + x)) $((Y + 30)) click 1
  sleep 0.6
  pane=$(xdotool getwindowname "$settings" | tr ' ' '-' | tr '[:upper:]' '[:lower:]')
  if [ "$pane" != "$shown" ]; then
    grab "$out/settings-$pane-$palette.png" "$settings"
    shown=$pane
  fi
done
kill "$velmo_pid"
wait "$velmo_pid" 2>/dev/null || true
velmo_pid=
