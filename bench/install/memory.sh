#!/usr/bin/env bash
# Peak memory (max RSS, from /usr/bin/time -v) of the real program's start with a script package
# served by `exshell serve` on loopback: a start without updates, the first install of the
# package (download, check, unpack, keep) and a start with the package unchanged; and the unzip
# tool on the same archive as the peer. The package's size in MB comes from
# EXSHELL_BENCH_PACKAGE_MB (default 2, so a CI run stays small; 100 for the figures in
# docs/content-update.md). Incompressible bytes, so the archive is as large as its files.
# Usage: bench/install/memory.sh [build folder]   (default build/release, built first)
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=bench/install/common.sh
. bench/install/common.sh

# 20 files of mb/20 MB each, beside a main script that leaves at once.
mkdir -p "$work/project/scripts/ex" "$work/app/init" "$work/plain/init" "$work/plain/lua/ex"
echo 'ExCallC("@U,exitApp")' >"$work/project/scripts/ex/main.lua"
cp "$work/project/scripts/ex/main.lua" "$work/plain/lua/ex/main.lua"
for i in $(seq 1 20); do
  head -c $((mb * 1024 * 1024 / 20)) /dev/urandom >"$work/project/scripts/ex/data$i.bin"
done
echo '{"version": "1", "scripts": {"folder": "scripts"}}' >"$work/project/content.json"
mkdir -p "$work/served"
"$exshell" serve "$work/served" --port 0 >"$work/serve.out" 2>&1 &
servers+=($!)
port=$(port_of "$work/serve.out")
"$exshell" publish "$work/project/content.json" --out "$work/served" --url "http://127.0.0.1:$port" >/dev/null
echo "{\"url\": \"http://127.0.0.1:$port\", \"lua_hot\": true, \"res_hot\": false, \"lua_config\": \"lua_config.json\", \"version\": \"1\"}" \
  >"$work/app/init/init.json"
echo '{"url": "http://127.0.0.1:9", "version": "1", "lua_hot": false, "res_hot": false}' >"$work/plain/init/init.json"

run() {
  peak "$exshell" run "$1" --data "$2" --fast --until-started --seconds 60
}

plain=$(run "$work/plain" "$work/plain-data")
first=$(run "$work/app" "$work/data")
[ -d "$work/data/.lua/ex" ] || { echo "memory: the first start installed no scripts" >&2; exit 1; }
same=$(run "$work/app" "$work/data")
package=$(find "$work/served" -name 'scripts-*.zip' | head -1)
tool=$(peak unzip -qo "$package" -d "$work/tool")
size=$(du -k "$package" | cut -f1)

echo "package: $((size / 1024)) MB"
echo "start without updates: $((plain / 1024)) MB"
echo "first install: $((first / 1024)) MB ($(ratio "$first")x)"
echo "start with the package unchanged: $((same / 1024)) MB ($(ratio "$same")x)"
echo "unzip tool: $((tool / 1024)) MB"
