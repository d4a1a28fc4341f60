#!/usr/bin/env bash
# Peak memory (max RSS, from /usr/bin/time -v) of the real program's start beside memory.sh, its
# peer: a resource update of 600 files served by `exshell serve` on loopback, and starts refused
# because the server sends a body without end (the descriptor, the catalogue, and a signed
# package, which stops at the size its signed descriptor declares). The files' total size in MB
# comes from EXSHELL_BENCH_PACKAGE_MB (default 2, so a CI run stays small; 100 for the figures in
# docs/content-update.md): the peaks should not move with it. The endless bodies come from a few
# lines of python3; without it those cases are skipped.
# Usage: bench/install/bounded.sh [build folder]   (default build/release, built first)
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=bench/install/common.sh
. bench/install/common.sh

# A signed project: scripts that load resource directory "ui" and leave once it is complete (or
# failed), and 600 files of mb/600 MB each in it.
mkdir -p "$work/project/scripts/ex" "$work/project/res/ui" "$work/plain/init" "$work/plain/lua/ex"
cat >"$work/project/scripts/ex/main.lua" <<'EOF'
local scene = engine.newScene()
local node = engine.newNode()
scene:addChild(node)
engine.runScene(scene)
function ExCallLua(message)
    local key, event, text = message:match("^([^,]*),([^,]*),?(.*)$")
    if key == "%40R" and event == "preload" then
        if text == "ok" then ExCallC("@R,load,0") elseif text == "error" then ExCallC("@U,exitApp") end
    end
end
ex_node_schedule(node, function()
    local percent = tonumber(ExCallC("@R,get%25,0"))
    if percent == 100 or percent == -1 then ExCallC("@U,exitApp") end
end, 0.1, "poll")
ExCallC("@R,preload,0")
EOF
echo 'ExCallC("@U,exitApp")' >"$work/plain/lua/ex/main.lua"
for i in $(seq 1 600); do
  head -c $((mb * 1024 * 1024 / 600)) /dev/urandom >"$work/project/res/ui/f$i.bin"
done
cat >"$work/project/content.json" <<'EOF'
{"version": "1", "scripts": {"folder": "scripts"},
 "resources": {"directories": [{"name": "ui", "folder": "res/ui"}], "games": [["ui"]], "parallel": 4}}
EOF
key=$("$exshell" keygen --out "$work/content.key" | tail -1)
mkdir -p "$work/served"
"$exshell" serve "$work/served" --port 0 >"$work/serve.out" 2>&1 &
servers+=($!)
port=$(port_of "$work/serve.out")
"$exshell" publish "$work/project/content.json" --out "$work/served" --url "http://127.0.0.1:$port" \
  --sign-key "$work/content.key" >/dev/null
echo '{"url": "http://127.0.0.1:9", "version": "1", "lua_hot": false, "res_hot": false}' >"$work/plain/init/init.json"

# An app of both updates against server URL $2 with the content key, in folder $1.
app() {
  mkdir -p "$1/init"
  echo "{\"url\": \"$2\", \"version\": \"1\", \"lua_hot\": true, \"res_hot\": true, \"lua_config\": \"lua_config.json\", \"res_config\": \"res_config.json\", \"content_pubkey\": \"$key\"}" \
    >"$1/init/init.json"
}

plain=$(peak "$exshell" run "$work/plain" --data "$work/plain-data" --fast --until-started --seconds 60)
app "$work/app" "http://127.0.0.1:$port"
resources=$(peak "$exshell" run "$work/app" --data "$work/data" --fast --seconds 600 --real-seconds 300)
count=$(find "$work/data/.res/ui" -name 'f*.bin' | wc -l)
[ "$count" -eq 600 ] || { echo "bounded: the resource update wrote $count of 600 files" >&2; exit 1; }

echo "files: 600 of $((mb * 1024 / 600)) KB"
echo "start without updates: $((plain / 1024)) MB"
echo "resource update of 600 files: $((resources / 1024)) MB ($(ratio "$resources")x)"

if ! command -v python3 >/dev/null; then
  echo "endless bodies: skipped (python3 is not installed)"
  exit 0
fi
# Serves the published tree, except that each path named in the file "endless" (one a line) gets a
# 200 answer whose chunked body never ends.
cat >"$work/endless.py" <<'EOF'
import http.server, os, sys
root, listed = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        with open(listed) as f:
            endless = f.read().split()
        path = self.path.split("?")[0]
        if path in endless:
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            except OSError:
                return
        file = os.path.join(root, path.lstrip("/"))
        if not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
EOF
touch "$work/endless"
python3 "$work/endless.py" "$work/served" "$work/endless" >"$work/endless.out" 2>&1 &
servers+=($!)
eport=$(port_of "$work/endless.out")
package=$(cd "$work/served/1" && ls scripts-*.zip | head -1)
for file in lua_config.json "$package" res_config.json; do
  echo "/1/$file" >"$work/endless"
  app "$work/endless-app" "http://127.0.0.1:$eport"
  rm -rf "$work/endless-data"
  refused=$(may_fail=1 peak "$exshell" run "$work/endless-app" --data "$work/endless-data" --fast --until-started \
    --seconds 60 --real-seconds 60)
  why=$(grep -o 'start failed at step.*' "$work/time.out" | head -1 || true)
  echo "endless $file refused: $((refused / 1024)) MB ($(ratio "$refused")x): ${why:-not refused}"
done
