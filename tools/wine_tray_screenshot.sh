#!/usr/bin/env bash
# The Windows build's notification-area icon as Wine's taskbar shows it, on a virtual screen:
#   wine_tray_screenshot.sh [OUT_DIR]        (make tray-screenshot)
# Starts Xvfb, a Wine desktop with its taskbar ("shell") in a prefix of its own below
# build/windows, and the service against the stand-in; writes OUT_DIR/tray-synced.png when
# the first sync is done, then has the stand-in refuse the key and writes
# OUT_DIR/tray-attention.png with the icon's balloon. Needs build/windows and build/release.
set -Eeuo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/tray-shots}")
work=$(mktemp -d)
prefix=$root/build/windows/wineprefix-screenshot
mkdir -p "$out"

cleanup() {
  set +e
  [ -n "${port:-}" ] && api_call -X POST "http://127.0.0.1:$port/api/quit" >/dev/null
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  [ -n "${standin_pid:-}" ] && kill "$standin_pid"
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The screen, on the first free display number.
Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=$(cat "$work/display")
export DISPLAY=:$display WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$prefix/.booted" ] || { wine wineboot --init >/dev/null 2>&1; touch "$prefix/.booted"; }

mkdir -p "$work/game/WTF/Account/Main/SavedVariables" "$work/data"
python3 "$root/bench/gen_savedvariables.py" --small --seed 3 \
  --out "$work/game/WTF/Account/Main/SavedVariables/Grimtally.lua" >/dev/null
coproc standin { exec "$root/build/release/bin/grimtally-standin"; }
standin_pid=$standin_PID
read -r listening <&"${standin[0]}"
api=http://127.0.0.1:${listening##*:}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
printf '{"apiUrl": "%s", "customWowPath": "%s"}\n' "$api" "$(winpath "$work/game" | sed 's/\\/\\\\/g')" \
  >"$work/data/config.json"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
GRIMTALLY_DATA_DIR=$(winpath "$work/data") wine explorer /desktop=shell,1024x600 \
  "$(winpath "$root/build/windows/bin/grimtally-autosync.exe")" --no-browser --port "$port" \
  >"$work/service.log" 2>&1 &

# The screen as a PNG, from xwd's dump (24 or 32 bits a pixel, as Xvfb gives it).
shoot() {
  xwd -root -silent | python3 -c '
import struct, sys, zlib
d = sys.stdin.buffer.read()
h = struct.unpack(">25I", d[:100])
size, w, ht, bpp, bpl, ncolours = h[0], h[4], h[5], h[11], h[12], h[19]
n, px = bpp // 8, d[size + ncolours * 12:]
rows = b"".join(b"\0" + bytes(c for x in range(w) for c in px[y * bpl + x * n:y * bpl + x * n + 3][::-1])
                for y in range(ht))
chunk = lambda t, b: struct.pack(">I", len(b)) + t + b + struct.pack(">I", zlib.crc32(t + b))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, ht, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))' "$1"
}
# Every API call but the ping carries the user's token, which the service keeps in its folder.
api_call() { curl -sf -H "Authorization: Bearer $(cat "$work/data/api_token" 2>/dev/null)" "$@"; }
status() { api_call "http://127.0.0.1:$port/api/status"; }

for _ in $(seq 600); do status | grep -q '"state":"watching"' && break; sleep 0.1; done
status | grep -q "\"state\":\"watching\"" || { echo "the service did not sync:" >&2; cat "$work/service.log" >&2; exit 1; }
sleep 1  # the taskbar draws the icon after the shell took it
shoot "$out/tray-synced.png"

curl -sf -X POST -d '[{"status":401,"body":"invalid api key"}]' "$api/_standin/script" >/dev/null
api_call -X POST -H 'Content-Type: application/json' -d '{"force":true}' \
  "http://127.0.0.1:$port/api/sync-now" >/dev/null
sleep 5  # Wine shows the balloon a few seconds later
shoot "$out/tray-attention.png"
echo "$out/tray-synced.png $out/tray-attention.png"
