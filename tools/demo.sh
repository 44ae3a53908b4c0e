#!/usr/bin/env bash
# A first look at the companion without the game: a stand-in sync service on a free
# loopback port, a generated SavedVariables file in a throw-away game folder, and two
# single passes. The first uploads everything; the second finds nothing new to send.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/${BUILD_DIR:-build/release}/bin"
for exe in grimtally-autosync grimtally-standin; do
  if [[ ! -x "$bin/$exe" ]]; then
    echo "demo: $bin/$exe is missing; build first (make build)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/grimtally-demo.XXXXXX")
standin_pid=""
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ -n "$standin_pid" ]]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/tools/standin.sh"
start_standin "$bin" "$work" || exit 1

game="$work/game/_forever_"
saved="$game/WTF/Account/DEMO/SavedVariables"
mkdir -p "$saved" "$work/data"
python3 "$root/bench/gen_savedvariables.py" --small --seed 1 --out "$saved/Grimtally.lua"
python3 - "$work/data/config.json" "$api" "$game" <<'PY'
import json, sys
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump({"apiUrl": sys.argv[2], "customWowPath": sys.argv[3]}, f, indent=2)
PY

requests() {
  python3 - "$api" <<'PY'
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "/_standin/requests", timeout=5) as r:
    print(len(json.load(r)))
PY
}

echo "Stand-in sync service: $api"
echo "Game folder:           $game"
echo "Data directory:        $work/data"
echo
echo "== First pass: everything in the file is new"
GRIMTALLY_DATA_DIR="$work/data" "$bin/grimtally-autosync" --once
first=$(requests)
echo "   ($first upload requests reached the service)"
echo
echo "== Second pass: the file is unchanged, so nothing is sent and the stored summary is shown"
GRIMTALLY_DATA_DIR="$work/data" "$bin/grimtally-autosync" --once
second=$(requests)
echo "   ($((second - first)) upload requests reached the service)"
echo
echo "== The background service on the same data directory, with its status page"
# It opens its page itself: the address it opens carries a one-time code that gives the
# browser the page's access token. DEMO_NO_BROWSER=1 leaves the browser closed.
browser_flag=()
[[ -n "${DEMO_NO_BROWSER:-}" ]] && browser_flag=(--no-browser)
GRIMTALLY_DATA_DIR="$work/data" "$bin/grimtally-autosync" "${browser_flag[@]}" &
service_pid=$!
page_port=""
for _ in $(seq 1 100); do
  page_port=$(cat "$work/data/active_port" 2>/dev/null || true)
  [[ -n "$page_port" ]] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [[ -z "$page_port" ]]; then
  echo "demo: the service did not start" >&2
  exit 1
fi
echo "   Status page: http://127.0.0.1:$page_port"
echo "   To open it (again) in your browser: GRIMTALLY_DATA_DIR=$work/data $bin/grimtally-autosync"
if [[ -n "${DEMO_NO_WAIT:-}" ]]; then
  exit 0
fi
echo "   Press Ctrl-C to stop the service and the stand-in."
trap 'echo; echo "Stopping."; exit 0' INT TERM
wait "$service_pid" || true
service_pid=""
