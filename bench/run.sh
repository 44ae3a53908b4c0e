#!/usr/bin/env bash
# `make bench`: measurements side by side in one run, medians of several repetitions, on
# generated SavedVariables files cached under build/bench-data/. Nothing here passes or fails
# on a figure; each section prints a small table. Add new sections at the end.
#
#   BENCH_BEFORE=DIR   another build (its bin/ has the same programs) measured in turns with
#                      this one, so every figure is paired: "before" and "now"
#   BENCH_CPUS=13,14   the cores every command is pinned to (default: not pinned)
#   BENCH_SIZES="50 100 200"   the sizes, in MB, of the generated files (both shapes each)
#   BENCH_REPS=5       repetitions of each timed command
#   BENCH_IDLE=1       also the service at rest and on a save (about 13 minutes); with
#                      BENCH_DESKTOP=1 on a private session bus with a notification-area host
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" bash "$0" "$@"
fi
build=${BUILD_DIR:-$root/build/release}
bin=$build/bin
before=${BENCH_BEFORE:-}
[ -z "$before" ] || before=$(cd "$before" && pwd)
data=$root/build/bench-data
reps=${BENCH_REPS:-5}
sizes=${BENCH_SIZES:-50 100 200}
mkdir -p "$data"

# measure REPS CMD... [-- CMD2... [-- CMD3...]]: prints "median_seconds max_rss_kb" of each
# command over REPS runs. The commands take turns, so a burst of load on this machine falls
# on every side of a ratio instead of on one; each timed run follows an untimed run of the
# same command, so none inherits another's memory churn (on this virtual machine a run right
# after Lua 5.4 has freed its heap takes up to 40% longer).
measure() {
  python3 - "$@" <<'PY'
import os, statistics, subprocess, sys, time
reps, args = int(sys.argv[1]), sys.argv[2:]
cmds = [[]]
for a in args:
    if a == "--":
        cmds.append([])
    else:
        cmds[-1].append(a)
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

# gen NAME STYLE UNUSED_SHARE SIZE_MB: a cached file and its manifest.
gen() {
  local f=$data/$1.lua
  if [ ! -s "$f" ]; then
    echo "generating $f ..."
    python3 "$root/bench/gen_savedvariables.py" --out "$f.tmp" --size-mb "$4" --style "$2" --seed 7 \
      --unused-share "$3" --manifest "$data/$1.json"
    mv "$f.tmp" "$f"
  fi
}

files=()
for mb in $sizes; do
  for style in classic flat; do
    gen "$style-${mb}mb" "$style" 0.15 "$mb"
    files+=("$style-${mb}mb")
  done
done
gen unused-50mb classic 0.9 50

echo "builds: now $build${before:+, before $before}; ${BENCH_CPUS:+pinned to cores $BENCH_CPUS; }medians of $reps"

# paired TITLE TARGET COMMAND_WORDS...: for each file, the command of this build (and of the
# before build) beside lua5.4 loading the file, wall time per process.
paired() {
  local title=$1 target=$2
  shift 2
  echo
  echo "== $title vs lua5.4 loading the same file (wall time per process) =="
  if [ -n "$before" ]; then
    printf '%-14s %7s %9s %9s %8s %9s %9s %10s %10s\n' file MB before_s now_s lua_s \
      before_x now_x before_MB now_MB
  else
    printf '%-14s %7s %9s %8s %9s %10s\n' file MB now_s lua_s now_x now_MB
  fi
  for name in "${files[@]}"; do
    local f=$data/$name.lua cmds=()
    [ -n "$before" ] && cmds+=("$before/bin/$1" "${@:2}" "$f" --)
    cmds+=("$bin/$1" "${@:2}" "$f" -- lua5.4 "$f")
    python3 - "$name" "$f" "$before" $(measure "$reps" "${cmds[@]}") <<'PY'
import os, sys
name, f, before, nums = sys.argv[1], sys.argv[2], sys.argv[3], [float(x) for x in sys.argv[4:]]
mb = os.path.getsize(f) / 1e6
if before:
    b, brss, n, nrss, lua = nums[0], nums[1], nums[2], nums[3], nums[4]
    print("%-14s %7.1f %9.4f %9.4f %8.4f %8.1fx %8.1fx %10.1f %10.1f" % (name, mb, b, n, lua, lua / b, lua / n, brss / 1024, nrss / 1024))
else:
    n, nrss, lua = nums[0], nums[1], nums[2]
    print("%-14s %7.1f %9.4f %8.4f %8.1fx %10.1f" % (name, mb, n, lua, lua / n, nrss / 1024))
PY
  done
  echo "target: $target"
}

# ---- Section: SavedVariables parser and reader ----
paired "Parser: the whole root table built (bench_bench_parse parse)" "at least 8x" \
  bench_bench_parse parse
paired "Reader: read + ParseSavedVariables, every record extracted (bench_bench_extract)" \
  "at least 10x; peak resident size at most 0.5x the file" bench_bench_extract

echo
echo "== Parser: skipValue over the root table (in-process median of $reps) =="
printf '%-18s %s\n' file result
for name in unused-50mb "${files[@]:0:2}"; do
  printf '%-18s %s\n' "$name" "$("$bin/bench_bench_parse" skip "$data/$name.lua" "$reps")"
done

# ---- Section: delta selection (canonical key and digest of every record) ----
echo
echo "== Delta: selecting the changed records vs parsing the same file (in-process median of $reps) =="
printf '%-18s %8s %9s %9s %14s %13s %11s %11s\n' file records parse_s select_s "select_full_s" changed_full sel/parse full/parse
for name in "${files[@]:0:2}"; do
  "$bin/bench_bench_delta" "$data/$name.lua" "$reps" | python3 -c "
import sys
f = dict(kv.split('=') for kv in sys.stdin.read().split())
p, e, full = float(f['parse_s']), float(f['select_empty_s']), float(f['select_full_s'])
print('%-18s %8s %9.4f %9.4f %14.4f %13s %11.2f %11.2f' % (sys.argv[1], f['records'], p, e, full, f['changed_vs_full'], e / p, full / p))
" "$name"
done
echo "target: sel/parse (empty state) and full/parse (state holding every digest) at most 1.0"

# ---- Section: whole --once passes against the stand-in ----
echo
echo "== Single pass: grimtally-autosync --once against the stand-in, CPU and peak memory vs lua5.4 =="
for name in "${files[@]}"; do
  BUILD_DIR="$build" BEFORE_DIR="$before" RUNS="$reps" FILE="$data/$name.lua" \
    bash "$root/bench/bench_once.sh"
done
echo "targets: first pass CPU at most 0.25 of Lua's, unchanged pass at most 0.10; first pass peak at most 0.5x the file"

# ---- Section: the service at rest and when the game saves (opt-in: about 13 minutes) ----
if [ -n "${BENCH_IDLE:-}" ]; then
  echo
  echo "== Service: idle CPU, resident memory after a 100 MB sync, save to first upload =="
  python3 "$root/bench/bench_idle.py" --build "$build" ${before:+--before "$before"} \
    ${BENCH_DESKTOP:+--desktop}
fi
