#!/usr/bin/env bash
# Installs every package needed to build, run and test Vidlark on Debian 12.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format git
  # libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libsodium-dev libbrotli-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # frames converted to the encoder's pixel format in our process (libyuv), and libswscale,
  # which the capture benchmark times beside it
  libyuv-dev libswscale-dev
  # frames handed to the encoder with their times (NUT), and the stop's merge: libavformat
  libavformat-dev libavcodec-dev
  # sound and screen
  libpulse-dev pulseaudio pulseaudio-utils
  libx11-dev libxext-dev libxrandr-dev xvfb x11-xserver-utils x11-utils xdotool
  # programs the recorder drives, and test helpers
  ffmpeg curl python3 sox
  # desktop shell: tray icon, session bus for its tests, release signing
  libgtk-3-dev libayatana-appindicator3-dev dbus dbus-bin minisign x11-xkb-utils
  # the window and its page: WebKitGTK, a CJK font, the desktop's URL handler; for the end-to-end
  # tests a window manager, a compositor and WebKit's WebDriver
  libwebkit2gtk-4.1-dev fonts-noto-cjk xdg-utils openbox xcompmgr webkit2gtk-driver
  # the Debian package: dpkg-shlibdeps for its dependencies, the validators of its desktop entry
  # and its AppStream metainfo
  dpkg-dev desktop-file-utils appstream
  # the Windows build: cross compiler and wine to run its tests
  g++-mingw-w64-x86-64-posix wine wine64
)

# the page: Node.js with npm builds it (the machine's own Node.js is kept when present);
# a CJK font renders its Chinese text
PACKAGES+=(fonts-noto-cjk)
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
