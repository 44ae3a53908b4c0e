#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR SECONDS [TARGET...]: runs the fuzz targets (all of BUILD_DIR/bin/fuzz_*
# by default) within about SECONDS of wall time in all, FUZZ_JOBS of them at once (default 2,
# at most the number of cores), each on a copy of fuzz/seeds/<target>/ (the SavedVariables
# readers also on the real files, in GRIMTALLY_CORPUS_DIR or next to the repository, when
# they are there). Fails when any target finds a crash, keeping the input under
# BUILD_DIR/fuzz-artifacts/<target>/ and its log under BUILD_DIR/fuzz-logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:-60}
shift 2 || shift $#
case $build in /*) ;; *) build=$root/$build ;; esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/bin/fuzz_*; do [ -x "$bin" ] && targets+=("${bin##*/fuzz_}"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/bin: build the fuzz preset first" >&2; exit 1; }

jobs=${FUZZ_JOBS:-2}
cores=$(nproc)
[ "$jobs" -gt "$cores" ] && jobs=$cores
[ "$jobs" -gt ${#targets[@]} ] && jobs=${#targets[@]}
rounds=$(((${#targets[@]} + jobs - 1) / jobs))
each=$((seconds / rounds))
[ "$each" -ge 1 ] || each=1

# Crash reports name functions and lines when a symbolizer is there.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz-logs"
real=${GRIMTALLY_CORPUS_DIR:-$root/../shared/corpus/savedvariables-real}

fuzz_one() {
  local name=$1 bin=$build/bin/fuzz_$1
  [ -x "$bin" ] || { echo "fuzz_$name: no $bin" >&2; return 1; }
  mkdir -p "$work/$name" "$build/fuzz-artifacts/$name"
  cp "$root/fuzz/seeds/$name"/* "$work/$name/"
  if [ "$name" = parser ] && [ -d "$real" ]; then
    cp "$real"/*.lua "$work/$name/" 2>/dev/null || true
  fi
  local extra=()
  [ -f "$root/fuzz/$name.dict" ] && extra+=(-dict="$root/fuzz/$name.dict")
  # Long inputs are cut to max_len; deep nesting and cut-off files fit well within it.
  "$bin" -max_total_time="$each" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name/" "${extra[@]}" \
    "$work/$name" >"$build/fuzz-logs/$name.log" 2>&1
}

echo "fuzzing ${#targets[@]} targets, $jobs at a time, ${each}s each"
failed=()
pids=()
names=()
reap() {
  local i=$1
  if wait "${pids[$i]}"; then
    echo "fuzz_${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' \
      "$build/fuzz-logs/${names[$i]}.log" | sed 's/.*: /executions: /')"
  else
    failed+=("${names[$i]}")
    echo "fuzz_${names[$i]}: FAILED (log: $build/fuzz-logs/${names[$i]}.log)" >&2
    tail -n 40 "$build/fuzz-logs/${names[$i]}.log" >&2
  fi
}
for name in "${targets[@]}"; do
  if [ ${#pids[@]} -ge "$jobs" ]; then
    reap 0
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
  fuzz_one "$name" &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do reap "$i"; done
[ ${#failed[@]} -eq 0 ] || { echo "fuzzing failed: ${failed[*]}" >&2; exit 1; }
