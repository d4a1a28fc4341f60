#!/usr/bin/env bash
# Builds the benchmarks and runs every case of each for a short minimum time, so that one which no
# longer runs is noticed. The times are not checked; for figures run a release build by hand.
# Cases with their own minimum time (2 s) or iteration count keep it: about a minute in all.
# Usage: scripts/run-benchmarks.sh [preset]   (default: debug)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-debug}
build=build/$preset
export EXSHELL_LOG_QUIET=1

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}"

found=0
for program in "$build"/bench_*; do
  [ -x "$program" ] && [ -f "$program" ] || continue
  found=$((found + 1))
  name=$(basename "$program")
  log="$build/$name.log"
  start=$(date +%s)
  # A case that gives up through SkipWithError still exits with 0; its report line says so.
  if "$program" --benchmark_min_time=0.01 --benchmark_color=false >"$log" 2>&1 && ! grep -q 'ERROR OCCURRED' "$log"; then
    echo "$name: $(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -c -E '^BM_[^ ]+ +[0-9.]+ (ns|us|ms|s) ' || true) cases ran in $(($(date +%s) - start)) s"
  else
    cat "$log"
    echo "run-benchmarks: $name FAILED" >&2
    exit 1
  fi
done
if [ $found -eq 0 ]; then
  echo "run-benchmarks: no benchmark programs in $build (is Google Benchmark installed?)" >&2
  exit 1
fi
# The scripts beside the benchmarks that run the real program, at their small default sizes.
for script in bench/install/memory.sh bench/install/bounded.sh; do
  if ! "$script" "$build" >"$build/$(basename "$script" .sh).log" 2>&1; then
    cat "$build/$(basename "$script" .sh).log"
    echo "run-benchmarks: $script FAILED" >&2
    exit 1
  fi
  echo "$script: ran"
done
echo "run-benchmarks: $found programs ran"
