#!/usr/bin/env bash
# Boot to exit beside a bare JVM start and exit (`java -cp DIR Hello`), in one hyperfine run:
# - the minimal app: a package that leaves at once (`exshell run --fast`), without a content
#   server: the program's start, the JVM with the app's Java side, the loading page and the
#   first step's 0.5 s of game time, the main script and the exit;
# - the demo: examples/demo's app with its content published and served by one `exshell serve`
#   started before the runs (no game server), run with `--fast` until it leaves by itself after
#   its last step (the SDK round trip). The first, untimed run installs the scripts and the
#   resources; each timed run is a start with nothing changed: the splash, the script and
#   resource checks against the server, the main script with its labels, sprite, sound, game
#   download and SDK answer, and the exit.
# Usage: bench/startup/startup.sh [runs]   (default 60; builds the release preset first)
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${1:-60}
command -v hyperfine >/dev/null || { echo "startup: hyperfine is not installed (scripts/bootstrap.sh)" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-$(nproc)}" --target exshell_cli >/dev/null

work=$(mktemp -d)
serve_pid=""
cleanup() {
  [ -z "$serve_pid" ] || kill "$serve_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/app/init" "$work/app/lua/ex" "$work/hello" "$work/public"
echo '{"url":"http://127.0.0.1:9","version":"1","lua_hot":false,"res_hot":false,"img_enc":false}' \
  >"$work/app/init/init.json"
echo '{"flashes":[],"loading":{"image":""}}' >"$work/app/init/flash.json"
echo 'ExCallC("@U,exitApp")' >"$work/app/lua/ex/main.lua"
echo 'public class Hello { public static void main(String[] a) { System.out.println("hello"); } }' \
  >"$work/hello/Hello.java"
javac -d "$work/hello" "$work/hello/Hello.java"

exshell=$PWD/build/release/tools/exshell
"$exshell" run "$work/app" --fast --data "$work/data" >/dev/null 2>&1 ||
  { echo "startup: the app did not run to its exit" >&2; exit 1; }

# The demo's content server, on a port the system picks; its first line names the port.
"$exshell" serve "$work/public" --port 0 >"$work/serve.log" 2>&1 &
serve_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's|^serving .* at http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/serve.log" | head -n1)"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "startup: the content server did not start" >&2; exit 1; }
"$exshell" publish examples/demo/content/content.json --out "$work/public" \
  --url "http://127.0.0.1:$port" >/dev/null
cp -r examples/demo/app "$work/demo"
sed -i "s|\"url\": *\"[^\"]*\"|\"url\": \"http://127.0.0.1:$port\"|" "$work/demo/init/init.json"
"$exshell" run "$work/demo" --fast --data "$work/demo-data" >/dev/null 2>&1 ||
  { echo "startup: the demo did not run to its exit" >&2; exit 1; }

hyperfine -N --warmup 5 --runs "$runs" \
  -n "exshell run --fast" "$exshell run $work/app --fast --data $work/data" \
  -n "demo: exshell run --fast" "$exshell run $work/demo --fast --data $work/demo-data" \
  -n "java Hello" "java -cp $work/hello Hello"
