# shellcheck shell=bash disable=SC2034,SC2154  # its variables are for the sourcing script
# The part bounded.sh and memory.sh share, sourced by them from the top of the repo with their own
# arguments: the program to measure, the package size, a work folder cleaned on exit with every
# server in `servers` killed, and the helpers to wait for a server's port and measure a command.
# The messages are prefixed with the sourcing script's name.
name=$(basename "$0" .sh)

build=${1:-}
if [ -z "$build" ]; then
  build=build/release
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${JOBS:-6}" --target exshell_cli >/dev/null
fi
case $build in /*) ;; *) build=$PWD/$build ;; esac
exshell=$build/tools/exshell
mb=${EXSHELL_BENCH_PACKAGE_MB:-2}
[ -x /usr/bin/time ] || { echo "$name: /usr/bin/time is not installed" >&2; exit 1; }

work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do
    # A server killed by the signal ends with its status: not a failure of the run.
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The port a server printed as its first 127.0.0.1:PORT, once it has.
port_of() {
  local port=
  for _ in $(seq 1 100); do
    port=$(grep -o '127\.0\.0\.1:[0-9]*' "$1" | head -1 | cut -d: -f2 || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$1" >&2; echo "$name: a server did not start" >&2; exit 1; }
  echo "$port"
}

# Max RSS in KiB of one command; with `may_fail` set its exit status is not checked.
peak() {
  if ! /usr/bin/time -v "$@" >/dev/null 2>"$work/time.out" && [ -z "${may_fail:-}" ]; then
    tail -20 "$work/time.out" >&2
    echo "$name: '$*' failed" >&2
    exit 1
  fi
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.out"
}

# $1 as a multiple of the start without updates ($plain, set by the script before it asks).
ratio() { awk -v a="$1" -v b="$plain" 'BEGIN { printf "%.2f", a / b }'; }
