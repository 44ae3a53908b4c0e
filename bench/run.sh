#!/usr/bin/env bash
# `make bench`: measurements side by side in one run, medians of several repetitions, on
# generated 50 MB SavedVariables files cached under build/bench-data/. Nothing here passes
# or fails on a figure; each section prints a small table. Add new sections at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
bin=$build/bin
data=$root/build/bench-data
reps=${BENCH_REPS:-5}
mkdir -p "$data"

# measure REPS CMD... [-- CMD2...]: prints "median_seconds max_rss_kb" of CMD over REPS runs,
# then the same of CMD2. The two take turns, so a burst of load on this machine falls on
# both sides of a ratio instead of on one; each timed run of a pair follows an untimed run
# of the same command, so neither inherits the other's memory churn (on this virtual
# machine a run right after Lua 5.4 has freed its heap takes up to 40% longer).
measure() {
  python3 - "$@" <<'PY'
import os, statistics, subprocess, sys, time
reps, args = int(sys.argv[1]), sys.argv[2:]
cmds = [args]
if "--" in args:
    i = args.index("--")
    cmds = [args[:i], args[i + 1:]]
times = [[] for _ in cmds]
rss = [0 for _ in cmds]
def run(cmd):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("failed: " + " ".join(cmd))
    return time.perf_counter() - t0, usage.ru_maxrss
for _ in range(reps):
    for k, cmd in enumerate(cmds):
        if len(cmds) > 1:
            run(cmd)
        t, r = run(cmd)
        times[k].append(t)
        rss[k] = max(rss[k], r)
print(" ".join("%.4f %d" % (statistics.median(t), r) for t, r in zip(times, rss)))
PY
}

# gen NAME STYLE UNUSED_SHARE: a cached 50 MB file and its manifest.
gen() {
  local f=$data/$1.lua
  if [ ! -s "$f" ]; then
    echo "generating $f ..."
    python3 "$root/bench/gen_savedvariables.py" --out "$f.tmp" --size-mb 50 --style "$2" --seed 7 \
      --unused-share "$3" --manifest "$data/$1.json"
    mv "$f.tmp" "$f"
  fi
}

# ---- Section: SavedVariables parser ----
gen classic-50mb classic 0.15
gen flat-50mb flat 0.15
gen unused-50mb classic 0.9

echo
echo "== Parser: whole root table vs lua5.4 loading the same file (median of $reps, wall time per process) =="
printf '%-18s %10s %10s %8s %14s\n' file MB parse_s lua_s lua/parse
for name in classic-50mb flat-50mb; do
  f=$data/$name.lua
  mb=$(python3 -c "import os,sys; print('%.1f' % (os.path.getsize(sys.argv[1]) / 1e6))" "$f")
  read -r ours _ lua _ < <(measure "$reps" "$bin/bench_bench_parse" parse "$f" -- lua5.4 "$f")
  printf '%-18s %10s %10s %8s %13.1fx\n' "$name" "$mb" "$ours" "$lua" "$(python3 -c "print($lua / $ours)")"
done

echo
echo "== Parser: skipValue over the root table (in-process median of $reps) =="
printf '%-18s %s\n' file result
for name in unused-50mb classic-50mb flat-50mb; do
  printf '%-18s %s\n' "$name" "$("$bin/bench_bench_parse" skip "$data/$name.lua" "$reps")"
done

echo
echo "== Parser: peak memory of one whole-root parse, beyond the file's own bytes =="
printf '%-18s %10s %12s %22s\n' file MB peak_rss_MB "(peak-file)/file"
for name in classic-50mb flat-50mb; do
  f=$data/$name.lua
  read -r _ rss < <(measure 1 "$bin/bench_bench_parse" parse "$f")
  python3 -c "
import os, sys
size = os.path.getsize(sys.argv[1]); peak = int(sys.argv[2]) * 1024
print('%-18s %10.1f %12.1f %21.2fx' % (sys.argv[3], size / 1e6, peak / 1e6, (peak - size) / size))" "$f" "$rss" "$name"
done

# ---- Section: SavedVariables reader (parse + every record extracted) ----
gen classic-50mb classic 0.15
gen flat-50mb flat 0.15

echo
echo "== Reader: ParseSavedVariables, parse + extract, vs lua5.4 loading the same file (median of $reps, wall time per process) =="
printf '%-18s %8s %9s %8s %10s %12s %17s\n' file MB read_s lua_s lua/read peak_rss_MB "(peak-file)/file"
for name in classic-50mb flat-50mb; do
  f=$data/$name.lua
  read -r ours rss lua _ < <(measure "$reps" "$bin/bench_bench_extract" "$f" -- lua5.4 "$f")
  python3 -c "
import os, sys
name, f, ours, lua, rss = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
size, peak = os.path.getsize(f), rss * 1024
print('%-18s %8.1f %9.4f %8.4f %9.1fx %12.1f %16.2fx' % (name, size / 1e6, ours, lua, lua / ours, peak / 1e6, (peak - size) / size))
" "$name" "$f" "$ours" "$lua" "$rss"
done
echo "targets: lua/read at least 6x; (peak-file)/file at most 2x"

# ---- Section: delta selection (canonical key and digest of every record) ----
gen classic-50mb classic 0.15
gen flat-50mb flat 0.15

echo
echo "== Delta: selecting the changed records vs parsing the same file (in-process median of $reps) =="
printf '%-18s %8s %9s %9s %14s %13s %11s %11s\n' file records parse_s select_s "select_full_s" changed_full sel/parse full/parse
for name in classic-50mb flat-50mb; do
  "$bin/bench_bench_delta" "$data/$name.lua" "$reps" | python3 -c "
import sys
f = dict(kv.split('=') for kv in sys.stdin.read().split())
p, e, full = float(f['parse_s']), float(f['select_empty_s']), float(f['select_full_s'])
print('%-18s %8s %9.4f %9.4f %14.4f %13s %11.2f %11.2f' % (sys.argv[1], f['records'], p, e, full, f['changed_vs_full'], e / p, full / p))
" "$name"
done
echo "target: sel/parse (empty state) and full/parse (state holding every digest) at most 1.0"

echo
echo "== Single pass: grimtally-autosync --once against the stand-in, CPU and peak memory vs lua5.4 =="
BUILD_DIR="$build" RUNS="$reps" bash "$root/bench/bench_once.sh"

# ---- Section: the service at rest and when the game saves (opt-in: about 13 minutes) ----
if [ -n "${BENCH_IDLE:-}" ]; then
  echo
  echo "== Service: idle CPU, resident memory after a 100 MB sync, save to first upload =="
  python3 "$root/bench/bench_idle.py" --build "$build" ${BENCH_BEFORE:+--before "$BENCH_BEFORE"} \
    ${BENCH_DESKTOP:+--desktop}
fi
