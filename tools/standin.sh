# Sourced by the demo and the benchmarks: start_standin BIN_DIR WORK_DIR starts the stand-in
# sync service on a free loopback port and sets standin_pid and api, or returns 1 with its
# error output on standard error.
start_standin() {
  local bin=$1 work=$2 port=""
  "$bin/grimtally-standin" >"$work/standin.out" 2>"$work/standin.err" &
  standin_pid=$!
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/standin.out")
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  if [[ -z "$port" ]]; then
    echo "the stand-in sync service did not start:" >&2
    cat "$work/standin.err" >&2
    return 1
  fi
  api="http://127.0.0.1:$port"
}
