#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows libraries and runs
# every test: the fuzz targets briefly, the Windows tests under Wine, the Linux
# tests under ASan+UBSan, the concurrency tests under ThreadSanitizer, then the
# Linux tests natively. Ends with ctest's summary.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh

jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs
export CTEST_OUTPUT_ON_FAILURE=1

# Wine: the prefix lives in the build tree; its server is always stopped on
# the way out.
export WINEPREFIX=$root/build/windows/wineprefix
export WINEDEBUG=-all
stop_wine() { wineserver -k </dev/null >/dev/null 2>&1 || true; wineserver -w </dev/null >/dev/null 2>&1 || true; }
trap stop_wine EXIT

for preset in linux windows linux-asan; do
  echo "== configure and build: $preset"
  cmake --preset "$preset" -DTARVELO_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
done
# Only the test programs that the concurrency tests are in (the build
# preset's targets).
echo "== configure and build: linux-tsan"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan

echo "== fuzz"
scripts/run-fuzz.sh "${FUZZ_SECONDS:-20}"

echo "== tests: windows (Wine)"
scripts/wine-run --prepare "$root/build/windows"
# One server for the whole run, after any left from an earlier run has gone.
# It returns once it listens, so no program can start a server of its own
# first.
stop_wine
wineserver -p </dev/null >/dev/null 2>&1
# Wine's service processes start with the first program and live as long as
# the server; started here, they hold no pipe of ctest's.
scripts/wine-run cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset windows

echo "== tests: linux-asan"
ASAN_OPTIONS=detect_leaks=1 ctest --preset linux-asan

echo "== tests: linux-tsan (label concurrency)"
ctest --preset linux-tsan

echo "== tests: linux"
ctest --preset linux
