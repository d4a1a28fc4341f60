#!/usr/bin/env bash
# The demo in one go: installs what is missing, builds, publishes the demo's content project,
# serves it on a free loopback port, starts the game server when this build has one, runs the
# demo app with `exshell run` and prints a short summary. Usage: scripts/demo.sh [release|debug]
set -euo pipefail

preset="${1:-release}"
case "$preset" in release|debug) ;; *) echo "usage: scripts/demo.sh [release|debug]" >&2; exit 2 ;; esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
# Only the host program (with the core library and the Java side it loads): the demo runs
# nothing else, and the tests and benchmarks would take most of the build time.
cmake --build --preset "$preset" --target exshell_cli

exshell="$root/build/$preset/tools/exshell"
work="$root/build/$preset/demo"
rm -rf "$work"
mkdir -p "$work/public" "$work/data"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The content server first, on a port the system picks; its first line names the port.
"$exshell" serve "$work/public" --port 0 >"$work/serve.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's|^serving .* at http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/serve.log" | head -n1)"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "demo: the content server did not start" >&2; cat "$work/serve.log" >&2; exit 1; }
url="http://127.0.0.1:$port"

"$exshell" publish examples/demo/content/content.json --out "$work/public" --url "$url"

# The app package as a device would have it, pointed at this server.
cp -r examples/demo/app "$work/app"
sed -i "s|\"url\": *\"[^\"]*\"|\"url\": \"$url\"|" "$work/app/init/init.json"

# The game server, when this build has one; the app finds its address in ex/server.lua.
gameserver="not part of this build"
if "$exshell" game-server --help 2>/dev/null | grep -q -- "--port"; then
  "$exshell" game-server --port 0 >"$work/game-server.log" 2>&1 &
  pids+=($!)
  address=""
  for _ in $(seq 1 100); do
    address="$(sed -n 's|^game server listening on \([0-9.]*:[0-9]*\)$|\1|p' "$work/game-server.log" | head -n1)"
    [ -n "$address" ] && break
    sleep 0.05
  done
  if [ -n "$address" ]; then
    mkdir -p "$work/app/ex"
    echo "return \"$address\"" >"$work/app/ex/server.lua"
    gameserver="$address"
  else
    gameserver="did not start"
  fi
fi

echo "demo: running the app (content server $url)"
set +e
"$exshell" run "$work/app" --data "$work/data" --seconds 12 2> >(tee "$work/run.log" >&2)
status=$?
set -e
sleep 0.2

has() { grep -q -- "$1" "$work/run.log"; }
yes_no() { if has "$1"; then echo "yes"; else echo "no"; fi; }
echo
echo "==== demo summary ===="
echo "content server:        $url ($(grep -c '^GET ' "$work/serve.log" || true) requests)"
echo "game server:           $gameserver"
echo "scripts from server:   $(yes_no 'demo: main script running')"
echo "resource check ok:     $(yes_no 'demo: resource check ok')"
echo "game 1 downloaded:     $(yes_no 'demo: game 1 download 100%')"
echo "sprite shown:          $(yes_no 'demo: sprite common/hero.png shown')"
echo "sound started:         $(yes_no 'demo: sound common/beep.wav started as [0-9]')"
echo "game server answered:  $(yes_no 'demo: game server answered hello, server')"
echo "SDK round trip:        $(yes_no 'demo: SDK answered 42')"
case "$status" in
  0) echo "app left by itself:    yes (exit status 0)" ;;
  124) echo "app left by itself:    no (stopped after 12 s)" ;;
  *) echo "app left by itself:    no (exit status $status)" ;;
esac
echo "full log:              $work/run.log"
has 'demo: main script running' || exit 1
