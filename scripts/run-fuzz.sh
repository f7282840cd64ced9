#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz, clang, ASan + UBSan) and runs
# each one for a short fixed time, starting from a copy of its seed corpus in
# the build tree so the committed seeds stay as they are. Exits non-zero when a
# target crashes, leaks, hangs or trips a sanitizer; the input that did it is
# left in build/linux-fuzz/fuzz-run/<name>/artifacts/.
#
#   scripts/run-fuzz.sh [seconds per target, default 30]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-30}
targets=(boundary_records runtime_messages discovery_message)
build=build/linux-fuzz

cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for name in "${targets[@]}"; do
  work=$build/fuzz-run/$name
  rm -rf "$work"
  # tmp: whatever a target writes (token files) stays in the build tree.
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  cp -R "fuzz/corpus/$name/." "$work/corpus/"
  echo "== $name: ${seconds}s"
  if ! TMPDIR=$root/$work/tmp "$build/bin/${name}_fuzz" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" >"$work/fuzz.log" 2>&1; then
    tail -n 40 "$work/fuzz.log" >&2
    echo "== $name: FAILED; reproducer(s) in $work/artifacts/" >&2
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/fuzz.log" || true
  fi
done
exit $status
