#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with the openbox window manager,
# so focus and window activation behave as on a desktop.
#
# Xvfb picks a free display number itself (-displayfd) and only clients that
# hold this run's cookie may connect, so parallel runs never share a server.
set -u
for program in Xvfb openbox xprop; do
  if ! command -v "$program" >/dev/null; then
    echo "with-x11.sh: $program is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
done
# The X11 tests check that they are not inside a Wayland session.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-x11-XXXXXX") || exit 1
xvfb=
wm=
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# An authority file with one cookie for any display number (family "wild",
# empty address and number): the server loads it at start, clients find it.
export XAUTHORITY=$work/Xauthority
{
  printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'
  head -c 16 /dev/urandom
} >"$XAUTHORITY"

# Starts Xvfb and openbox; fails when either does not come up.
start_x() {
  rm -f "$work/display"
  mkfifo "$work/display"
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1600x1000x24 -nolisten tcp \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  local display=
  read -r -t 60 display <"$work/display"
  if [ -z "$display" ]; then
    echo "with-x11.sh: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=:$display
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm=$!
  # The window manager is up once it names its check window on the root. Two
  # minutes at most, even with a server that takes connections but never
  # answers.
  local deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if timeout 10 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
      return 0
    fi
    if ! kill -0 "$wm" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "with-x11.sh: openbox did not come up on $DISPLAY:" >&2
  cat "$work/openbox.log" "$work/xvfb.log" >&2
  return 1
}

# A server that could not be reached is replaced (twice at most), never used.
up=
for attempt in 1 2 3; do
  if start_x; then
    up=1
    break
  fi
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  wm=
  xvfb=
done
[ -n "$up" ] || exit 1

"$@"
rc=$?
exit $rc
