#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks formatting and runs clang-tidy, then
# builds and runs the tests under the debug, clang (lock annotations checked), libc++, ASan+UBSan
# and TSan builds, runs each benchmark briefly, runs every fuzz target for a fixed number of
# inputs, and builds for arm64 and armhf and runs those tests under qemu-user.
# Usage: scripts/test.sh [stage ...]
#   stages: format, tidy, bench, or a preset (debug, clang, libcxx, asan, tsan, fuzz, arm64, armhf);
#   default: format tidy debug bench clang libcxx asan tsan fuzz arm64 armhf.
#   JOBS sets the parallel jobs (all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(format tidy debug bench clang libcxx asan tsan fuzz arm64 armhf)
bootstrap=()
case " ${stages[*]} " in
  *" arm64 "* | *" armhf "*) bootstrap+=(--cross) ;;
esac
# The libcxx build takes the C++ libraries it links from Debian's source packages.
case " ${stages[*]} " in
  *" libcxx "*) bootstrap+=(--sources) ;;
esac
scripts/bootstrap.sh "${bootstrap[@]}"
jobs=${JOBS:-$(nproc)}

export EXSHELL_LOG_QUIET=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$root/tests/support/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

times=()
for preset in "${stages[@]}"; do
  start=$SECONDS
  case "$preset" in
    format | tidy | bench)
      echo "==== $preset"
      case "$preset" in
        format) scripts/check-format.sh ;;
        tidy) scripts/check-tidy.sh -j "$jobs" ;;
        bench) JOBS=$jobs scripts/run-benchmarks.sh debug ;;
      esac
      times+=("$preset $((SECONDS - start)) s")
      continue
      ;;
  esac
  echo "==== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = fuzz ]; then
    echo "==== fuzz: running each target briefly"
    for target in build/fuzz/fuzz_*; do
      # The scratch corpus folders and logs below sit beside the programs and match the pattern.
      [ -f "$target" ] && [ -x "$target" ] || continue
      name=$(basename "$target")
      corpus="fuzz/${name#fuzz_}/corpus"
      # A target whose faults hide in large inputs names its own limit in a max_len file.
      max_len=$(cat "fuzz/${name#fuzz_}/max_len" 2>/dev/null || echo 4096)
      args=(-runs=20000 -seed=1 -max_len="$max_len")
      log="build/fuzz/$name.log"
      # New inputs go to a scratch folder first in line, so the committed seeds stay as they are.
      scratch="build/fuzz/$name.corpus"
      rm -rf "$scratch" && mkdir -p "$scratch"
      if [ -d "$corpus" ]; then set -- "$scratch" "$corpus"; else set -- "$scratch"; fi
      if "$target" "${args[@]}" "$@" >"$log" 2>&1; then
        echo "$name: $(grep -E '^Done' "$log" || echo done)"
      else
        cat "$log"; echo "$name FAILED"; exit 1
      fi
    done
  else
    echo "==== $preset: tests"
    ctest --preset "$preset" -j "$jobs"
  fi
  times+=("$preset $((SECONDS - start)) s")
done
echo "==== all passed"
printf '  %s\n' "${times[@]}"
