#!/usr/bin/env bash
# --once over a SavedVariables file against the stand-in service, side by side with Lua 5.4
# loading the same file: the CPU and peak memory of a first pass (empty data directory) and
# of the unchanged pass after it (a new process, the file as uploaded), medians of RUNS runs
# (default 5), plus the cost of one cycle over the unchanged file.
#   FILE=PATH        the file (default: one of SIZE_MB, default 50, generated here)
#   BEFORE_DIR=DIR   another build whose passes take turns with this one's
#   targets: first pass CPU <= 0.25 of Lua's, unchanged pass <= 0.10; peak <= 0.5x the file
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build/release}
case $build in /*) ;; *) build=$root/$build ;; esac
bin="$build/bin"
before=${BEFORE_DIR:-}
runs=${RUNS:-5}
size_mb=${SIZE_MB:-50}
for exe in grimtally-autosync grimtally-standin bench_unchanged_cycle; do
  [[ -x "$bin/$exe" ]] || { echo "bench_once: $bin/$exe is missing; build first" >&2; exit 1; }
done
[[ -z "$before" || -x "$before/bin/grimtally-autosync" ]] ||
  { echo "bench_once: $before/bin/grimtally-autosync is missing" >&2; exit 1; }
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
if [[ -n "${FILE:-}" ]]; then
  cp "$FILE" "$file"
else
  python3 "$root/bench/gen_savedvariables.py" --size-mb "$size_mb" --seed 1 --out "$file"
fi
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

fresh_data() {
  rm -rf "$work/data"
  mkdir -p "$work/data"
  printf '{"apiUrl": "%s", "customWowPath": "%s"}\n' "$api" "$game" >"$work/data/config.json"
  reset_standin
}
# The passes of one build: a first pass and the unchanged pass after it, each timed run of a
# first pass following an untimed one (see measure in bench/run.sh).
passes() {
  local exe=$1 tag=$2
  fresh_data
  GRIMTALLY_DATA_DIR="$work/data" measure "$work/untimed" "$exe" --once
  fresh_data
  GRIMTALLY_DATA_DIR="$work/data" measure "$work/first-$tag" "$exe" --once
  GRIMTALLY_DATA_DIR="$work/data" measure "$work/second-$tag" "$exe" --once
}
tags=(now)
[[ -n "$before" ]] && tags=(before now)
for i in $(seq 1 "$runs"); do
  [[ -n "$before" ]] && passes "$before/bin/grimtally-autosync" before
  passes "$bin/grimtally-autosync" now
  measure "$work/untimed" lua5.4 "$file"
  measure "$work/lua" lua5.4 "$file"
done

python3 - "$bytes" "$work" "${FILE:-generated}" "${tags[@]}" <<'PY'
import os, statistics, sys
size, work, name, tags = int(sys.argv[1]), sys.argv[2], os.path.basename(sys.argv[3]), sys.argv[4:]
def load(path):
    rows = [line.split() for line in open(path)]
    return statistics.median(float(r[0]) for r in rows), max(int(r[1]) for r in rows)
lua = load(os.path.join(work, "lua"))
print(f"{name}: {size / 1e6:.1f} MB, medians of {sum(1 for _ in open(os.path.join(work, 'lua')))} runs; "
      f"lua5.4 {lua[0]:.3f} s CPU, peak {lua[1] * 1024 / 1e6:.1f} MB")
print(f"{'':8}{'first CPU s':>12}{'vs Lua':>8}{'unchanged CPU s':>17}{'vs Lua':>8}{'first peak MB':>15}{'peak / file':>13}")
for tag in tags:
    first, second = load(os.path.join(work, "first-" + tag)), load(os.path.join(work, "second-" + tag))
    print(f"{tag:8}{first[0]:12.3f}{first[0] / lua[0]:8.2f}{second[0]:17.3f}{second[0] / lua[0]:8.2f}"
          f"{first[1] * 1024 / 1e6:15.1f}{first[1] * 1024 / size:13.2f}")
PY

"$bin/bench_unchanged_cycle" "$work/data" 20
