#!/usr/bin/env bash
# Boot to exit of an app package that leaves at once (`exshell run --fast`), beside a bare JVM
# start and exit (`java -cp DIR Hello`), in one hyperfine run. The app has no content server:
# the time is the program's start, the JVM with the app's Java side, the loading page and the
# first step's 0.5 s of game time, the main script and the exit.
# Usage: bench/startup/startup.sh [runs]   (default 60; builds the release preset first)
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${1:-60}
command -v hyperfine >/dev/null || { echo "startup: hyperfine is not installed (scripts/bootstrap.sh)" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-$(nproc)}" --target exshell_cli >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app/init" "$work/app/lua/ex" "$work/hello"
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
hyperfine -N --warmup 5 --runs "$runs" \
  -n "exshell run --fast" "$exshell run $work/app --fast --data $work/data" \
  -n "java Hello" "java -cp $work/hello Hello"
