#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over every source file of src/, platform/, host/,
# simulator/ and tools/, in parallel on all cores, using the compile commands of the clang preset
# (configured when missing). Any finding fails the check.
# Usage: scripts/check-tidy.sh [-j N] [file ...]   (CLANG_TIDY picks the program)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)
if [ "${1:-}" = -j ]; then
  jobs=$2
  shift 2
fi

tidy=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}
if [ -z "$tidy" ]; then
  echo "check-tidy: clang-tidy not found (scripts/bootstrap.sh installs it)" >&2
  exit 2
fi

build=build/clang
[ -f "$build/compile_commands.json" ] || cmake --preset clang >/dev/null

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src platform host simulator tools -type f \( -name '*.c' -o -name '*.cpp' \) | sort)
fi

# A file the clang preset does not build would be checked without its flags (or not at all).
missing=0
for file in "${files[@]}"; do
  case $file in /*) path=$file ;; *) path=$root/${file#./} ;; esac
  if ! grep -qF "\"file\": \"$path\"" "$build/compile_commands.json"; then
    echo "check-tidy: $file has no compile command in $build (is it built by the clang preset?)" >&2
    missing=1
  fi
done
[ $missing -eq 0 ] || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
start=$(date +%s)
# One log per file, so that parallel runs do not interleave their reports.
status=0
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'log="$1/$(echo "$3" | tr / _).log"; "$2" -p "$4" --quiet "$3" >"$log" 2>&1 || echo "$3" >>"$1/failed"' \
  sh "$logs" "$tidy" {} "$root/$build" || status=$?

if [ -f "$logs/failed" ] || [ $status -ne 0 ]; then
  # clang-tidy prints "N warnings generated." for what it filtered out; only findings are shown.
  sort "$logs/failed" 2>/dev/null | while read -r file; do
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$logs/$(echo "$file" | tr / _).log"
  done
  echo "check-tidy: findings in $(sort -u "$logs/failed" 2>/dev/null | wc -l) of ${#files[@]} files" >&2
  exit 1
fi
echo "check-tidy: ${#files[@]} files clean in $(($(date +%s) - start)) s"
