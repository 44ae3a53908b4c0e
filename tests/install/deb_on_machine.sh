#!/usr/bin/env bash
# CI, as root on a fresh Debian machine: the .deb installed with apt (which brings what it
# depends on), started as a service from /usr/bin, and removed again without a trace.
#   deb_on_machine.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "${1:?usage: deb_on_machine.sh PACKAGE.deb}")
if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing on the machine needs root"
  exit 0
fi
if dpkg -s grimtally-autosync >/dev/null 2>&1; then
  echo "grimtally-autosync is installed on this machine already; leaving it alone" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
trap 'apt-get remove -y -qq grimtally-autosync >/dev/null 2>&1 || true' EXIT

[ "$(/usr/bin/grimtally-autosync --version)" = "Grimtally AutoSync v1.0.0" ]
grep -qx 'Exec="/usr/bin/grimtally-autosync"' /usr/share/applications/grimtally-autosync.desktop

work=$(mktemp -d)
mkdir "$work/nogame"
printf '{"customWowPath":"%s/nogame"}' "$work" >"$work/config.json"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
GRIMTALLY_DATA_DIR=$work /usr/bin/grimtally-autosync --no-browser --port="$port" &
pid=$!
python3 - "$port" "$work" <<'PY'
import json, sys, time, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"
for _ in range(200):
    try:
        ping = json.load(urllib.request.urlopen(base + "/api/ping", timeout=2))
        break
    except OSError:
        time.sleep(0.05)
assert ping["service"] == "grimtally-autosync", ping
# Every other call carries the access token the service keeps in its data folder.
auth = {"Authorization": "Bearer " + open(sys.argv[2] + "/api_token").read().strip()}
status = urllib.request.urlopen(urllib.request.Request(base + "/api/status", headers=auth), timeout=5)
assert json.load(status)["state"] == "needs_path"
urllib.request.urlopen(urllib.request.Request(base + "/api/quit", data=b"{}", method="POST", headers=auth),
                       timeout=5)
PY
wait "$pid"

apt-get remove -y -qq grimtally-autosync >/dev/null
trap - EXIT
for f in /usr/bin/grimtally-autosync /usr/share/applications/grimtally-autosync.desktop \
  /usr/share/icons/hicolor/128x128/apps/grimtally-autosync.png /usr/share/doc/grimtally-autosync/copyright; do
  if [ -e "$f" ]; then
    echo "removal left $f behind" >&2
    exit 1
  fi
done
rm -rf "$work"
echo "ok: the package installs with apt, runs from /usr/bin and is removed without a trace"
