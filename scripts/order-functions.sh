#!/usr/bin/env bash
# Writes Velmo/Velmo.order: the functions of the Velmo program that a real
# run uses, for the link to place them together (Velmo/CMakeLists.txt), so
# that fewer of the program's pages are mapped. The run, on a private X
# server and under valgrind's callgrind: a later start (no welcome) and a few
# seconds at rest, copies of a link, some HTML and 220 texts made in
# another program's window, the panel's first show, then a search typed in
# it. The functions come in that order, each group sorted by name.
#
#   scripts/order-functions.sh
#
# Needs a built tree (scripts/build.sh --target Velmo); VELMO_BUILD_DIR names
# another build folder. Run it again after large changes: names the code no
# longer has are passed over at link time, and new functions are simply not
# placed, so a stale list costs memory, never a failed build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VELMO_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
velmo=$build/Velmo/Velmo

if [ "${VELMO_ORDER_INSIDE:-}" != 1 ]; then
  [ -x "$velmo" ] || { echo "order-functions.sh: $velmo is missing: build it first" >&2; exit 1; }
  for tool in valgrind callgrind_control xterm xclip xdotool; do
    command -v "$tool" >/dev/null || { echo "order-functions.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  VELMO_ORDER_INSIDE=1 VELMO_BUILD_DIR=$build scripts/with-x11.sh "$0"
  exit 0
fi

# --- inside the private X server ------------------------------------------------
home=$(mktemp -d "${TMPDIR:-/tmp}/velmo-order-XXXXXX")
velmo_pid=
cleanup() {
  if [ -n "$velmo_pid" ]; then
    kill "$velmo_pid" 2>/dev/null || true
    wait "$velmo_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run QT_QPA_PLATFORM=xcb
export QT_LOGGING_RULES=app.velmo.Velmo.AppDelegate.info=true
# The update check tries a port where nothing answers.
export VELMO_UPDATE_FEED_URL=https://127.0.0.1:9/feed.xml
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME/Z9Y8X7W6V5.app.velmo.Velmo"
chmod 700 "$XDG_RUNTIME_DIR"
# A later start: the welcome window shows only once.
printf '{"format": "velmo-defaults", "values": {"firstLaunched": {"bool": true}}}\n' \
  >"$XDG_CONFIG_HOME/Z9Y8X7W6V5.app.velmo.Velmo/Defaults.json"
printf '[Desktop Entry]\nType=Application\nName=Notes\nExec=xterm\nStartupWMClass=VelmoNotes\n' \
  >"$XDG_DATA_HOME/applications/velmo-order-notes.desktop"

valgrind --tool=callgrind --demangle=no --dump-instr=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$home/callgrind.out" "$velmo" >"$home/velmo.log" 2>&1 &
velmo_pid=$!
phase=0
# Counts since the last dump go to callgrind.out.<n>, one file a phase.
dump() {
  callgrind_control -d "$velmo_pid" >/dev/null 2>&1
  phase=$((phase + 1))
  for _ in $(seq 100); do
    [ -s "$home/callgrind.out.$phase" ] && return 0
    sleep 0.2
  done
  echo "order-functions.sh: callgrind wrote no counts for phase $phase" >&2
  exit 1
}
waitfor() { # text seconds
  for _ in $(seq $(($2 * 5))); do
    grep -q "$1" "$home/velmo.log" && return 0
    kill -0 "$velmo_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "order-functions.sh: Velmo did not say \"$1\"; it said:" >&2
  cat "$home/velmo.log" >&2
  exit 1
}
# Copies captured so far, as the diagnostic journal tells them.
items() { grep -ro '"pasteboard.capture"' "$XDG_DATA_HOME/Z9Y8X7W6V5.app.velmo.Velmo/Diagnostics" 2>/dev/null | wc -l; }

waitfor "clipboard monitoring on" 300
# At rest: freed memory is handed back 5 s after start-up.
sleep 8
dump

# Copies made while a window of a known program is active, one at a time,
# each once the last is stored: past the panel's first 200 items too.
xterm -name VelmoNotes -class VelmoNotes -geometry 60x8+40+40 -e sleep 100000 &
xterm_pid=$!
xdotool search --sync --onlyvisible --class VelmoNotes >/dev/null
copied=0
copy() { # type text
  printf '%s' "$2" | xclip -selection clipboard -t "$1" -i
  copied=$((copied + 1))
  for _ in $(seq 300); do
    [ "$(items)" -ge "$copied" ] && return 0
    sleep 0.2
  done
  echo "order-functions.sh: copy $copied was not stored" >&2
  exit 1
}
copy text/plain "https://example.org/notes"
copy text/html "<p>Some <b>rich</b> text</p>"
paragraph="The minutes of the meeting were sent to everyone on the list, with the figures of the last quarter."
for n in $(seq 220); do
  copy text/plain "Note $n. $paragraph $paragraph $paragraph $paragraph $paragraph $paragraph $paragraph"
done
kill "$xterm_pid" 2>/dev/null || true
wait "$xterm_pid" 2>/dev/null || true
# At rest again, as long as the program's timers take to come round.
sleep 30
dump

# The panel's first show, then hidden again.
xdotool key --clearmodifiers ctrl+shift+v
sleep 10
xdotool key Escape
sleep 3
dump

# A search typed in the panel.
xdotool key --clearmodifiers ctrl+shift+v
sleep 5
xdotool type --delay 300 'some'
sleep 5
xdotool key Escape
sleep 3
dump

kill "$velmo_pid"
wait "$velmo_pid" 2>/dev/null || true
velmo_pid=

# The program's functions with counts in each phase, the first phase a
# function is seen in deciding its place; recursion levels ('2) are one name.
out=$root/Velmo/Velmo.order
{
  echo "# Functions of the Velmo program in the order the link places them: those"
  echo "# used at start and at rest, then at copies, the panel's first show and a"
  echo "# search. Made by scripts/order-functions.sh; names the code no longer has"
  echo "# are passed over."
  for n in $(seq "$phase"); do
    awk -v program="$velmo" '
      /^ob=/ { ob = substr($0, 4) }
      /^fn=/ { if (ob == program) { name = substr($0, 4); sub(/'"'"'[0-9]+$/, "", name); if (name !~ /^0x/ && name !~ /^\(/) print name } }
    ' "$home/callgrind.out.$n" | LC_ALL=C sort -u >"$home/phase.$n"
  done
  seen=$home/seen
  : >"$seen"
  for n in $(seq "$phase"); do
    LC_ALL=C comm -23 "$home/phase.$n" "$seen"
    LC_ALL=C sort -u "$seen" "$home/phase.$n" -o "$seen"
  done
} >"$out.new"
mv "$out.new" "$out"
echo "order-functions.sh: $(grep -vc '^#' "$out") functions in $out"
