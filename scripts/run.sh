#!/usr/bin/env bash
# Installs what is needed, builds everything and starts Vidlark (on a private Xvfb when there is
# no display).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# Without a display: a private Xvfb, with a window manager and a compositor so that the windows
# get their frames and the overlay its transparency.
if [ -z "${DISPLAY:-}" ]; then
  exec 3>"${TMPDIR:-/tmp}/vidlark-display.$$"
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 +extension RANDR -nolisten tcp &
  XVFB_PID=$!
  exec 3>&-
  for _ in $(seq 50); do
    [ -s "${TMPDIR:-/tmp}/vidlark-display.$$" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(cat "${TMPDIR:-/tmp}/vidlark-display.$$")"
  rm -f "${TMPDIR:-/tmp}/vidlark-display.$$"
  openbox --sm-disable >/dev/null 2>&1 &
  WM_PID=$!
  xcompmgr -n >/dev/null 2>&1 &
  COMPOSITOR_PID=$!
  trap 'kill $COMPOSITOR_PID $WM_PID $XVFB_PID 2>/dev/null || true' EXIT
  echo "No display found: started Xvfb on $DISPLAY"
fi

# The tray needs a session bus; start a private one when there is none. Not exec: the servers
# started above are stopped when the program ends.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- build/vidlark
else
  build/vidlark
fi
