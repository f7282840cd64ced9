#!/usr/bin/env bash
# The main job: builds the adapter library for Linux and Windows and shows
# what a host loads. (The demo host that talks to a runtime joins it once the
# channel operations are in.)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/install-deps.sh
for preset in linux windows; do
  cmake --preset "$preset" -DTARVELO_BUILD_TESTS=OFF >/dev/null
  cmake --build --preset "$preset" --target tarvelo_adapter
done
echo "Linux:   $(ls build/linux/libtarvelo_adapter_x64.so)"
nm -D --defined-only build/linux/libtarvelo_adapter_x64.so | awk '{print "  " $3}'
echo "Windows: $(ls build/windows/bin/tarvelo_adapter_x64.dll 2>/dev/null || ls build/windows/tarvelo_adapter_x64.dll)"
