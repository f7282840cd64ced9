#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows libraries and runs
# every test: the fuzz target briefly, the Windows tests under Wine, the Linux
# tests under ASan+UBSan, then natively. Ends with ctest's summary.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh

jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs
export CTEST_OUTPUT_ON_FAILURE=1

# Wine: one server for the whole run, started detached from our output so that
# nothing it spawns holds CI's pipes; always stopped on the way out.
export WINEPREFIX=$root/build/windows/wineprefix
export WINEDEBUG=-all
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

for preset in linux windows linux-asan; do
  echo "== configure and build: $preset"
  cmake --preset "$preset" -DTARVELO_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
done

echo "== fuzz"
scripts/run-fuzz.sh "${FUZZ_SECONDS:-20}"

echo "== tests: windows (Wine)"
mkdir -p "$WINEPREFIX"
(setsid wineserver -p >/dev/null 2>&1 </dev/null &)
scripts/wine-run cmd /c exit >/dev/null 2>&1 </dev/null || true
# The first window in a fresh prefix makes Wine set up its fonts and desktop,
# which can take minutes; one window test does it before the parallel run.
scripts/wine-run build/windows/bin/unit_tests.exe \
  --gtest_filter=DiscoveryWindow.TheWindowClassGoesWithTheWindowsThread >/dev/null 2>&1 </dev/null || true
ctest --preset windows

echo "== tests: linux-asan"
ASAN_OPTIONS=detect_leaks=1 ctest --preset linux-asan

echo "== tests: linux"
ctest --preset linux
