#!/usr/bin/env bash
# The main job: installs what is missing, builds the adapter library for Linux
# and Windows (no tests), then runs the demo host on Linux against the runtime
# simulator. Ends with the demo's output; exits with its status.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh

# Runs a step quietly; shows its output only when it fails.
step() {
  local title=$1 log
  shift
  log=$(mktemp)
  printf '%-40s' "$title"
  if "$@" >"$log" 2>&1; then
    echo ok
    rm -f "$log"
  else
    echo FAILED
    cat "$log"
    rm -f "$log"
    exit 1
  fi
}

# The demo target brings the library and the runtime simulator with it.
step "configure linux" cmake --preset linux -DTARVELO_BUILD_TESTS=OFF
step "build linux" cmake --build --preset linux --target tarvelo_adapter tarvelo_runtime_sim tarvelo_demo_host
step "configure windows" cmake --preset windows -DTARVELO_BUILD_TESTS=OFF
step "build windows" cmake --build --preset windows --target tarvelo_adapter tarvelo_demo_host

echo
echo "Linux library:   build/linux/libtarvelo_adapter_x64.so"
echo "Windows library: build/windows/bin/tarvelo_adapter_x64.dll (beside tarvelo_demo_host.exe)"
echo
echo "== demo host (build/linux/bin/tarvelo_demo_host)"
exec build/linux/bin/tarvelo_demo_host
