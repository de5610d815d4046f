#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with the openbox window manager
# and a private session bus with an unlocked keyring of its own, in a process
# group of its own that is ended with the command: see scripts/run-test.sh.
exec "$(dirname "$0")/run-test.sh" --x11 "$@"
