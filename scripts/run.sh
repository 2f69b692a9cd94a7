#!/usr/bin/env bash
# Installs what is needed, builds everything and starts Vidlark (on a private Xvfb when there is
# no display).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# Without a display: a private Xvfb, with a window manager and a compositor so that the windows
# get their frames and the overlay its transparency. Such a machine has no sound server either, so
# a private PulseAudio daemon joins them, its default source a test microphone playing a 1 kHz tone.
PIDS=()
trap 'kill "${PIDS[@]}" 2>/dev/null || true; rm -rf "${PA_DIR:-}"' EXIT
if [ -z "${DISPLAY:-}" ]; then
  exec 3>"${TMPDIR:-/tmp}/vidlark-display.$$"
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 +extension RANDR -nolisten tcp &
  PIDS+=($!)
  exec 3>&-
  for _ in $(seq 50); do
    [ -s "${TMPDIR:-/tmp}/vidlark-display.$$" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(cat "${TMPDIR:-/tmp}/vidlark-display.$$")"
  rm -f "${TMPDIR:-/tmp}/vidlark-display.$$"
  openbox --sm-disable >/dev/null 2>&1 &
  PIDS+=($!)
  xcompmgr -n >/dev/null 2>&1 &
  PIDS+=($!)
  echo "No display found: started Xvfb on $DISPLAY"

  if ! pactl info >/dev/null 2>&1; then
    # Short: the daemon's socket path must stay under about 100 bytes.
    PA_DIR=$(mktemp -d /tmp/vidlark-pa.XXXXXX)
    sed "s#@DIR@#$PA_DIR#g" tests/support/pulseaudio-test.pa.in >"$PA_DIR/start.pa"
    env -i PATH="$PATH" HOME="$PA_DIR" PULSE_RUNTIME_PATH="$PA_DIR" pulseaudio -n --daemonize=no \
      --exit-idle-time=-1 --high-priority=no --realtime=no --log-target="file:$PA_DIR/pa.log" \
      -F "$PA_DIR/start.pa" &
    PIDS+=($!)
    export PULSE_SERVER="unix:$PA_DIR/native"
    for _ in $(seq 100); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.05
    done
    echo "No sound server found: started PulseAudio at $PULSE_SERVER"
  fi
fi

# The tray needs a session bus; start a private one when there is none. Not exec: the servers
# started above are stopped when the program ends.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- build/vidlark
else
  build/vidlark
fi
