#!/usr/bin/env bash
# Installs what is needed, builds everything and starts Vidlark (on a private Xvfb when there is
# no display).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

if [ ! -x build/vidlark ]; then
  echo
  echo "The recording engine, configuration and command layer are built (see build/), but the"
  echo "desktop application itself (window, tray, hotkeys) is not built yet, so there is nothing"
  echo "to start. Run scripts/test.sh to exercise what exists."
  exit 0
fi

if [ -z "${DISPLAY:-}" ]; then
  exec 3>"${TMPDIR:-/tmp}/vidlark-display.$$"
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 +extension RANDR -nolisten tcp &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    [ -s "${TMPDIR:-/tmp}/vidlark-display.$$" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(cat "${TMPDIR:-/tmp}/vidlark-display.$$")"
  rm -f "${TMPDIR:-/tmp}/vidlark-display.$$"
  echo "No display found: started Xvfb on $DISPLAY"
fi
build/vidlark
