#!/usr/bin/env bash
# Installs every Debian package Velmo needs to build, run and test.
# Idempotent: only what is missing is installed, and root (or sudo) is needed
# only then. Packages are named by their real names (no virtual ones), so an
# installed machine is recognised as such.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  # llvm-symbolizer, for the sanitiser tree's stacks and its suppressions
  llvm-14
  # the compiler of both trees (scripts/build.sh, scripts/test.sh)
  clang-16 libclang-rt-16-dev
  # Qt 6 and friends
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-pdf-dev qt6-multimedia-dev libqt6opengl6-dev qt6-image-formats-plugins
  # the desktop's GTK theme and its dark variant for Qt (scripts/screenshots.sh)
  qt6-gtk-platformtheme
  qcoro-qt6-dev
  # libraries
  libicu-dev libsqlite3-dev libplist-dev nlohmann-json3-dev qtkeychain-qt6-dev
  libx11-dev libx11-xcb-dev libxcb1-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-res0-dev libxtst-dev libxkbcommon-dev libxkbcommon-x11-dev libxcb-xkb-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox xdotool x11-utils x11-xkb-utils xclip xterm dbus dbus-x11
  # the desktop's secret service (the sync password is kept there), started
  # on each test's private bus by scripts/run-test.sh
  gnome-keyring
  # a system tray, and the desktop's link opener, for the process tests
  trayer xdg-utils
  # the accessibility bus and its client library: the journey tests find
  # Velmo's widgets and menu entries by role and name (TestSupport/Accessibility.cpp)
  at-spi2-core libatspi2.0-dev
  # the run that orders the program's functions (scripts/order-functions.sh)
  valgrind
  # WebDAV servers the sync tests start on 127.0.0.1
  apache2 apache2-utils rclone
  # a second reader of the secret service, for the keyring tests
  libsecret-tools
  # fonts so offscreen and Xvfb rendering have glyphs
  fonts-dejavu-core shared-mime-info
)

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
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
