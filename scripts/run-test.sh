#!/usr/bin/env bash
# Runs a test program in a process group of its own (a new session): the
# program and whatever it starts (Velmo, its helpers, servers). When the
# program ends, crashes or runs out of time, or this script is interrupted or
# killed, that group is ended (TERM, KILL after 5 s): a failed test leaves
# nothing running. A run inside another one (a test that starts Velmo on a
# display of its own) is ended with the enclosing run too.
#
# --x11: on a private X server (Xvfb) with the openbox window manager and a
# private session bus with a keyring of its own (the desktop's secret
# service), so focus, window activation, D-Bus and kept passwords behave as
# on a desktop and nothing reaches the user's own session (scripts/with-x11.sh).
# Xvfb picks a free display number itself (-displayfd) and only clients that
# hold this run's cookie may connect, so parallel runs never share a server.
#
# VELMO_TEST_TIMEOUT=<seconds> ends the run after that long with status 124
# (CTest sets it a little below the test's own limit, so that the group is
# ended here rather than only the processes CTest knows of).
set -u

x11=
if [ "${1-}" = --x11 ]; then
  x11=1
  shift
fi

if [ "${1-}" = --in-group ]; then
  # The group's leader: with --x11 the bus, the server and the window manager
  # first, then the command in its place.
  shift
  work=$1
  shift
  [ -n "$x11" ] || exec "$@"
  unset WAYLAND_DISPLAY XDG_SESSION_TYPE DBUS_SESSION_BUS_ADDRESS

  rm -f "$work/bus"
  mkfifo "$work/bus"
  dbus-daemon --session --nofork --nopidfile --address="unix:dir=$work" --print-address=3 \
    3>"$work/bus" >"$work/dbus.log" 2>&1 &
  address=
  read -r -t 60 address <"$work/bus"
  if [ -z "$address" ]; then
    echo "run-test.sh: the session bus did not start:" >&2
    cat "$work/dbus.log" >&2
    exit 1
  fi
  export DBUS_SESSION_BUS_ADDRESS=$address

  # The desktop's secret service on this bus, as on a desktop: a keyring of
  # this run alone (kept in its folder), unlocked with a throwaway password.
  # Started here, so that the bus never starts one of its own by activation.
  mkdir -m 700 "$work/keyring" "$work/keyring/data" "$work/keyring/runtime"
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' |
    XDG_DATA_HOME=$work/keyring/data XDG_RUNTIME_DIR=$work/keyring/runtime \
      gnome-keyring-daemon --foreground --unlock --components=secrets \
      --control-directory="$work/keyring/control" >"$work/keyring.log" 2>&1 &
  keyring=$!
  # Ready once the bus names it and its default collection (the unlocked
  # login keyring) is there; asked of the service only once it has the name.
  keyring_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' &&
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q 'collection/login'
  }
  deadline=$((SECONDS + 60))
  until keyring_ready; do
    if ! kill -0 "$keyring" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "run-test.sh: the keyring did not start:" >&2
      cat "$work/keyring.log" >&2
      exit 1
    fi
    sleep 0.05
  done

  # An authority file with one cookie for any display number (family "wild",
  # empty address and number): the server loads it at start, clients find it.
  export XAUTHORITY=$work/Xauthority
  {
    printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'
    head -c 16 /dev/urandom
  } >"$XAUTHORITY"

  xvfb=
  wm=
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
      echo "run-test.sh: Xvfb did not start:" >&2
      cat "$work/xvfb.log" >&2
      return 1
    fi
    export DISPLAY=:$display
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    wm=$!
    echo "$wm" >"$work/wm.pid"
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
    echo "run-test.sh: openbox did not come up on $DISPLAY:" >&2
    cat "$work/openbox.log" "$work/xvfb.log" >&2
    return 1
  }

  # A server that could not be reached is replaced (twice at most), never used.
  for attempt in 1 2 3; do
    if start_x; then
      # What the bus starts on demand (the accessibility bus, which Qt
      # programs look for) belongs to this server and keeps its sockets in
      # this run's folder: with neither, parallel runs would share one.
      mkdir -p -m 700 "$work/runtime"
      dbus-update-activation-environment DISPLAY XAUTHORITY "XDG_RUNTIME_DIR=$work/runtime" >/dev/null 2>&1 || {
        echo "run-test.sh: the session bus did not take the display" >&2
        exit 1
      }
      exec "$@"
    fi
    [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    wm=
    xvfb=
  done
  exit 1
fi

for program in setsid ${x11:+Xvfb openbox xprop dbus-daemon dbus-send dbus-update-activation-environment gnome-keyring-daemon}; do
  if ! command -v "$program" >/dev/null; then
    echo "run-test.sh: $program is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-run-XXXXXX") || exit 1
# Runs inside this one register their groups here, and an enclosing run's
# folder gets this run's group.
mkdir "$work/groups"
enclosing=${VELMO_TEST_GROUPS-}
export VELMO_TEST_GROUPS=$work/groups

# The command keeps this script's standard input (a background job would get
# /dev/null).
exec {input}<&0
setsid "$0" ${x11:+--x11} --in-group "$work" "$@" <&"$input" {input}<&- &
group=$!
exec {input}<&-
[ -n "$enclosing" ] && [ -d "$enclosing" ] && : >"$enclosing/$group"

# Sends a signal to this run's group and to the groups of runs inside it.
signal_groups() {
  local g
  for g in "$work"/groups/*; do
    [ -e "$g" ] && kill -"$1" -- -"${g##*/}" 2>/dev/null
  done
  kill -"$1" -- -"$group" 2>/dev/null
}

# True while a process of this run is left.
groups_alive() {
  local g
  for g in "$work"/groups/* "$work/groups/$group"; do
    kill -0 -- -"${g##*/}" 2>/dev/null && return 0
  done
  return 1
}

# A watchdog outside the group: it ends the group when this script is killed
# before it could (its end of the pipe closes without a word), and raises the
# time limit.
limit=${VELMO_TEST_TIMEOUT-}
exec {guard}> >(
  exec >/dev/null 2>&1
  if read -r ${limit:+-t "$limit"} _; then
    exit 0
  elif [ $? -gt 128 ]; then
    kill -USR1 $$
    exit 0
  fi
  signal_groups KILL
  rm -rf "$work"
)
watchdog=$!

ended=
end_run() {
  [ -n "$ended" ] && return
  ended=1
  signal_groups TERM
  local deadline=$((SECONDS + 5))
  while groups_alive && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.05
  done
  signal_groups KILL
  wait "$group" 2>/dev/null
  # The watchdog has gone already when it raised the time limit.
  trap '' PIPE
  echo done 2>/dev/null >&"$guard"
  exec {guard}>&-
  wait "$watchdog" 2>/dev/null
  [ -n "$enclosing" ] && rm -f "$enclosing/$group"
  rm -rf "$work"
}
trap 'end_run; exit 143' TERM INT HUP
trap 'echo "run-test.sh: $1 ran out of its ${limit} s: ended" >&2; end_run; exit 124' USR1

wait "$group"
rc=$?
# A failed run under a window manager says how the window manager fared.
if [ "$rc" -ne 0 ] && [ -n "$x11" ] && [ -s "$work/wm.pid" ]; then
  kill -0 "$(cat "$work/wm.pid")" 2>/dev/null || echo "run-test.sh: openbox had ended before the test did" >&2
  if [ -s "$work/openbox.log" ]; then
    echo "run-test.sh: what openbox printed:" >&2
    cat "$work/openbox.log" >&2
  fi
fi
end_run
exit $rc
