#!/usr/bin/env bash
# --once over a generated 50 MB SavedVariables file against the stand-in service, side by
# side with Lua 5.4 loading the same file, plus the cost of one cycle over the unchanged
# file. Prints medians of RUNS runs (default 5).
#   targets: first pass CPU <= 1/3 of Lua's; peak memory <= 3x the file size
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build/release}
case $build in /*) ;; *) build=$root/$build ;; esac
bin="$build/bin"
runs=${RUNS:-5}
size_mb=${SIZE_MB:-50}
for exe in grimtally-autosync grimtally-standin bench_unchanged_cycle; do
  [[ -x "$bin/$exe" ]] || { echo "bench_once: $bin/$exe is missing; build first" >&2; exit 1; }
done
command -v lua5.4 >/dev/null || { echo "bench_once: lua5.4 is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/grimtally-bench.XXXXXX")
standin_pid=""
cleanup() {
  [[ -n "$standin_pid" ]] && { kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

game="$work/game/_forever_"
file="$game/WTF/Account/BENCH/SavedVariables/Grimtally.lua"
mkdir -p "$(dirname "$file")"
python3 "$root/bench/gen_savedvariables.py" --size-mb "$size_mb" --seed 1 --out "$file"
bytes=$(stat -c %s "$file")

source "$root/tools/standin.sh"
start_standin "$bin" "$work" || exit 1

reset_standin() {
  python3 -c 'import sys, urllib.request; urllib.request.urlopen(urllib.request.Request(sys.argv[1] + "/_standin/reset", data=b"", method="POST"), timeout=10).read()' "$api"
}

# Appends "user+system-seconds peak-KiB" of one command to $1, from the kernel's own
# accounting of the child (microseconds; time(1) rounds to hundredths).
measure() {
  local out=$1
  shift
  python3 -c '
import os, sys
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, ru = os.wait4(pid, 0)
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"bench_once: {sys.argv[2]} failed")
with open(sys.argv[1], "a") as f:
    f.write(f"{ru.ru_utime + ru.ru_stime:.4f} {ru.ru_maxrss}\n")
' "$out" "$@"
}

: >"$work/first" ; : >"$work/second" ; : >"$work/lua" ; : >"$work/untimed"
fresh_data() {
  rm -rf "$work/data"
  mkdir -p "$work/data"
  printf '{"apiUrl": "%s", "customWowPath": "%s"}\n' "$api" "$game" >"$work/data/config.json"
  reset_standin
}
# Each timed first pass and each timed Lua run follows an untimed run of the same, so neither
# inherits the other's memory churn (see measure in bench/run.sh).
for i in $(seq 1 "$runs"); do
  fresh_data
  GRIMTALLY_DATA_DIR="$work/data" measure "$work/untimed" "$bin/grimtally-autosync" --once
  fresh_data
  GRIMTALLY_DATA_DIR="$work/data" measure "$work/first" "$bin/grimtally-autosync" --once
  GRIMTALLY_DATA_DIR="$work/data" measure "$work/second" "$bin/grimtally-autosync" --once
  measure "$work/untimed" lua5.4 "$file"
  measure "$work/lua" lua5.4 "$file"
done

python3 - "$bytes" "$work/first" "$work/second" "$work/lua" <<'PY'
import statistics, sys
size = int(sys.argv[1])
def load(path):
    rows = [line.split() for line in open(path)]
    return statistics.median(float(r[0]) for r in rows), statistics.median(int(r[1]) for r in rows)
first, second, lua = (load(p) for p in sys.argv[2:5])
mb = size / 1e6
print(f"file: {mb:.1f} MB ({size} bytes), medians of {sum(1 for _ in open(sys.argv[2]))} runs")
print(f"{'':24}{'CPU s':>10}{'peak MB':>10}{'CPU vs Lua':>12}{'peak / file':>13}")
for name, (cpu, kib) in (("--once first pass", first), ("--once second pass", second), ("lua5.4 loading the file", lua)):
    print(f"{name:24}{cpu:10.3f}{kib * 1024 / 1e6:10.1f}{cpu / lua[0]:12.2f}{kib * 1024 / size:13.2f}")
print(f"first pass CPU {first[0] / lua[0]:.2f} of Lua's (target <= 0.33); "
      f"peak {first[1] * 1024 / size:.2f}x the file (target <= 3)")
PY

"$bin/bench_unchanged_cycle" "$work/data" 20
