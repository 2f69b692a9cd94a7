#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the normal build, once more under
# AddressSanitizer + UndefinedBehaviorSanitizer, the recorder tests under ThreadSanitizer, and the
# fuzz targets for a bounded time. Tests start and stop their own servers (Xvfb, PulseAudio, HTTP).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh

JOBS=$(nproc)
WERROR=OFF
if [ -n "${CI:-}" ]; then WERROR=ON; fi

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDLARK_WERROR=$WERROR "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "== build"
build build
echo "== tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DVIDLARK_SANITIZE=address,undefined -DVIDLARK_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 900

if [ -f tests/tsan.txt ]; then
  echo "== recorder tests under ThreadSanitizer"
  build build-tsan -DVIDLARK_SANITIZE=thread -DVIDLARK_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp \
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 900 -R "$(paste -sd'|' tests/tsan.txt)"
fi

echo "== fuzzing"
CC=clang CXX=clang++ build build-fuzz -DVIDLARK_FUZZ=ON -DVIDLARK_TESTS=OFF -DVIDLARK_BENCH=OFF
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp -r "tests/fuzz/corpus/${name#fuzz_}/." "$corpus/" 2>/dev/null || true
  echo "-- $name for ${FUZZ_SECONDS}s"
  "$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
echo "== page component tests"
(cd ui && npx --no-install vitest run)

echo "== all tests passed"
