#!/usr/bin/env bash
# Installs the Debian packages Velmo needs.
#
#   scripts/install-deps.sh          building, running and testing (scripts/test.sh)
#   scripts/install-deps.sh --run    building and running only (scripts/run.sh):
#                                    no servers, no test tools
#
# Idempotent: only what is missing is installed, and root (or sudo) is needed
# only then. Packages are named by their real names (no virtual ones), so an
# installed machine is recognised as such.
set -euo pipefail

with_tests=1
case "${1:-}" in
  --run) with_tests=0 ;;
  --tests | "") ;;
  *) echo "usage: $0 [--run | --tests]" >&2; exit 2 ;;
esac

# Building and running Velmo.
packages=(
  # toolchain (scripts/build.sh builds with clang 16, lld and ccache)
  build-essential cmake ninja-build ccache pkg-config lld clang-16 libclang-rt-16-dev
  # Qt 6 and friends
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-pdf-dev qt6-multimedia-dev libqt6opengl6-dev qt6-image-formats-plugins
  # the desktop's GTK theme and its dark variant for Qt
  qt6-gtk-platformtheme
  qcoro-qt6-dev
  # libraries
  libicu-dev libsqlite3-dev libplist-dev nlohmann-json3-dev qtkeychain-qt6-dev
  libx11-dev libx11-xcb-dev libxcb1-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-res0-dev libxtst-dev libxkbcommon-dev libxkbcommon-x11-dev libxcb-xkb-dev
  # the desktop's link opener and its MIME database
  xdg-utils shared-mime-info
  # glyphs for texts and for emoji (list names, copied emoji)
  fonts-dejavu-core fonts-noto-color-emoji
)

# Testing (scripts/test.sh), on top of the above.
test_packages=(
  # the sanitiser tree's runtime and stacks (llvm-symbolizer)
  clang libclang-rt-14-dev llvm-14
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox xdotool x11-utils x11-xkb-utils xclip xterm dbus dbus-x11
  # the desktop's secret service (the sync password is kept there), started
  # on each test's private bus by scripts/run-test.sh
  gnome-keyring
  # a system tray for the process tests
  trayer
  # the accessibility bus and its client library: the journey tests find
  # Velmo's widgets and menu entries by role and name (TestSupport/Accessibility.cpp)
  at-spi2-core libatspi2.0-dev
  # the run that orders the program's functions (scripts/order-functions.sh)
  valgrind
  # WebDAV servers the sync tests start on 127.0.0.1
  apache2 apache2-utils rclone
  # a second reader of the secret service, for the keyring tests
  libsecret-tools
  # the texts' check (scripts/check-texts.py): spelling with an en_US dictionary
  python3 hunspell hunspell-en-us
  # the install test starts the installed desktop entry
  libgtk-3-bin
  # a GTK text field of another process, for the journeys' pastes
  python3-gi gir1.2-gtk-3.0
)
if [ "$with_tests" -eq 1 ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1 || { ! sudo -n true 2>/dev/null && ! [ -t 0 ]; }; then
    echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
    echo "Run as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# No service a package brings (apache2 for the sync tests) is started or
# enabled by the install: the tests start their own servers.
policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
