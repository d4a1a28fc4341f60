#!/usr/bin/env bash
# Fails, naming each file, when a C or C++ source of the tree is not formatted as the committed
# .clang-format says. Fix one with `clang-format -i FILE`.
# Usage: scripts/check-format.sh   (CLANG_FORMAT picks the program; default clang-format-14)
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$format" ]; then
  echo "check-format: clang-format not found (scripts/bootstrap.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(find src platform host simulator tools tests bench fuzz -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)

# One run over all files; its report names each unformatted file once per place.
if report=$("$format" --dry-run --Werror "${files[@]}" 2>&1); then
  echo "check-format: ${#files[@]} files formatted"
  exit 0
fi
mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ ${#bad[@]} -eq 0 ]; then
  echo "$report" >&2
  echo "check-format: clang-format failed" >&2
  exit 2
fi
echo "check-format: ${#bad[@]} of ${#files[@]} files are not formatted:" >&2
printf '  %s\n' "${bad[@]}" >&2
echo "check-format: run clang-format -i on them" >&2
exit 1
