#!/usr/bin/env bash
# The parse benchmark of the Windows build under Wine beside the Linux build's, on the same
# generated 50 MB file: each process parses the root table REPS times and reports its
# median; the two programs take turns for ROUNDS rounds, and the medians of those are shown
# with their ratio. Needs `make build-windows` (which builds the Linux build too).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reps=${BENCH_REPS:-5}
rounds=${BENCH_ROUNDS:-5}
data=$root/build/bench-data
mkdir -p "$data"
f=$data/classic-50mb.lua
if [ ! -s "$f" ]; then
  python3 "$root/bench/gen_savedvariables.py" --out "$f.tmp" --size-mb 50 --style classic --seed 7 \
    --unused-share 0.15 --manifest "$data/classic-50mb.json"
  mv "$f.tmp" "$f"
fi
linux=$root/build/release/bin/bench_bench_parse
windows=$root/build/windows/bin/bench_bench_parse.exe
wine_run=("$root/tests/windows/wine_run.sh" "$root/build/windows/wineprefix")
python3 - "$rounds" "$reps" "$f" "$linux" "$windows" "${wine_run[@]}" <<'PY'
import re, statistics, subprocess, sys
rounds, reps, f, linux, windows, wine_run = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:]
def median_of(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return float(re.search(r"parse_s=([0-9.]+)", out).group(1))
lin, win = [], []
for _ in range(rounds):
    lin.append(median_of([linux, "parse", f, reps]))
    win.append(median_of(wine_run + [windows, "parse", "Z:" + f.replace("/", "\\"), reps]))
l, w = statistics.median(lin), statistics.median(win)
print("parse of %s, median of %d rounds of %s parses each:" % (f.rsplit("/", 1)[1], rounds, reps))
print("  linux   %.4f s  (rounds: %s)" % (l, " ".join("%.4f" % x for x in lin)))
print("  windows %.4f s under Wine  (rounds: %s)" % (w, " ".join("%.4f" % x for x in win)))
print("  windows/linux = %.2f" % (w / l))
PY
