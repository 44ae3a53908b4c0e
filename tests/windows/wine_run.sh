#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of the build tree's own, never ~/.wine:
#   wine_run.sh PREFIX PROGRAM.exe ARGS...
# The first run boots the prefix (once, under a lock, so parallel tests wait for it).
# The program's exit status is this script's.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs them, and installing them would ask for a download.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A display is not needed; without one Wine must not try to reach one.
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.booted" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.booted" ]; then
      wine wineboot --init >/dev/null 2>&1
      wineserver --wait
      touch "$WINEPREFIX/.booted"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
