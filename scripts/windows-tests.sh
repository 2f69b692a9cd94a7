#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64, its tests run through wine in a private wine
# prefix, beside a private Xvfb (wine's display) and a private PulseAudio daemon (wine's sound
# driver talks to it). Everything started here is stopped again by its PID, and the prefix goes
# with the run's temporary folder.
# Arguments are passed on to ctest (for example -R WindowsAudio).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
WERROR=OFF
if [ -n "${CI:-}" ]; then WERROR=ON; fi
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDLARK_WERROR=$WERROR -DVIDLARK_BENCH=OFF >/dev/null
cmake --build build-win -j "$JOBS"

RUN=$(mktemp -d /tmp/vidlark-win.XXXXXX)
PIDS=()
cleanup() {
  set +e
  if [ -d "$RUN/prefix" ]; then
    WINEPREFIX=$RUN/prefix timeout 20 "$WINE" wineboot --shutdown >/dev/null 2>&1
    WINEPREFIX=$RUN/prefix timeout 20 wineserver -w || WINEPREFIX=$RUN/prefix wineserver -k
  fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$RUN"
}
trap cleanup EXIT

# Display: 1280x720 so that a whole-screen capture stays small.
exec 3>"$RUN/display"
Xvfb -displayfd 3 -noreset -screen 0 1280x720x24 -nolisten tcp >"$RUN/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$RUN/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$RUN/display")"

# Sound: the test daemon whose default source carries a 1 kHz tone.
mkdir "$RUN/pa"
sed "s|@DIR@|$RUN/pa|g" tests/support/pulseaudio-test.pa.in >"$RUN/pa/start.pa"
env -i PATH="$PATH" HOME="$RUN/pa" PULSE_RUNTIME_PATH="$RUN/pa" pulseaudio -n --daemonize=no \
  --exit-idle-time=-1 --high-priority=no --realtime=no --log-target=file:"$RUN/pa/pa.log" \
  -F "$RUN/pa/start.pa" &
PIDS+=($!)
export PULSE_SERVER="unix:$RUN/pa/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl list short sources | grep -q mic.monitor || { echo "PulseAudio test sources missing"; exit 1; }
# A 440 Hz source beside it: 4.4 cycles per 10 ms packet, so a lost packet turns its phase. Set up
# as the script's sinks are (suspended while the tone and a 10 ms loopback attach), so that it
# delivers small blocks rather than the null sink's 2 s ones.
pactl load-module module-null-sink sink_name=tone format=s16le rate=48000 channels=2 \
  sink_properties=device.description=Tone440 >/dev/null
pactl suspend-sink tone 1
pactl load-module module-sine sink=tone frequency=440 >/dev/null
pactl load-module module-loopback source=tone.monitor sink=hold latency_msec=10 >/dev/null
pactl suspend-sink tone 0

export WINEPREFIX="$RUN/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$WINE" wineboot -i >/dev/null 2>&1

# Tests that own the screen or the sound run one at a time (RUN_SERIAL), the rest in parallel.
ctest --test-dir build-win --output-on-failure -j "$JOBS" --timeout 300 "$@"
