#!/bin/sh
# Presses Return (the default button) in Velmo's alert on $DISPLAY, as its
# user would, and returns once the alert has gone. A window that goes away
# while it is being activated (the window manager is still taking it in) is
# looked up again.

# xdotool search; a window that goes while xdotool looks at it ends xdotool
# with an X error (BadWindow), and the search is made again.
search() {
  while :; do
    found=$(xdotool search "$@" 2>&1)
    status=$?
    case "$found" in
      *"X Error"*) continue ;;
    esac
    [ -n "$found" ] && printf '%s\n' "$found"
    return $status
  done
}

search --sync --onlyvisible --name '^Velmo$' >/dev/null || exit 1
while window=$(search --onlyvisible --name '^Velmo$' | head -n 1) && [ -n "$window" ]; do
  xdotool windowactivate --sync "$window" key --window "$window" Return 2>/dev/null || true
  # Wait while this alert is still up.
  while search --onlyvisible --name '^Velmo$' | grep -qx "$window"; do
    xdotool windowactivate --sync "$window" key --window "$window" Return 2>/dev/null || true
  done
done
exit 0
