#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR SECONDS: runs fuzz_parser for SECONDS on a copy of the seeds (and the
# real SavedVariables files next to the repository when they are there); fails on a crash,
# keeping the crashing input under BUILD_DIR/fuzz-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:-60}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/bin/fuzz_parser
[ -x "$bin" ] || { echo "no $bin: build the fuzz preset first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
cp "$root"/fuzz/seeds/* "$work/corpus/"
real=$root/../shared/corpus/savedvariables-real
if [ -d "$real" ]; then
  cp "$real"/*.lua "$work/corpus/" 2>/dev/null || true
fi

# Long inputs are cut to max_len; deep nesting and cut-off files fit well within it.
"$bin" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/" "$work/corpus"
