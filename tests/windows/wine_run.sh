#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of the build tree's own, never ~/.wine,
# with the given variables set:
#   wine_run.sh PREFIX [NAME=VALUE...] PROGRAM.exe ARGS...
# The first run boots the prefix (once, under a lock, so parallel tests wait for it).
# The program's exit status is this script's.
set -Eeuo pipefail
# A test that fails before Wine starts would otherwise end with no output at all.
trap 'echo "wine_run.sh: line $LINENO: \"$BASH_COMMAND\" failed" >&2' ERR
export WINEPREFIX=$(realpath -m "$1")
shift
while [[ $# -gt 0 && $1 == [A-Za-z_]*=* ]]; do
  export "$1"
  shift
done
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs them, and installing them would ask for a download.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A display is not needed; without one Wine must not try to reach one.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
# Whether this prefix's wineserver is listening: its folder is named after the prefix's
# device and inode, below a per-user folder of the temporary directory.
server_up() {
  local id
  id=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  compgen -G "${TMPDIR:-/tmp}/.wine-$(id -u)/$id/socket" >/dev/null ||
    compgen -G "${TMPDIR:-/tmp}/wine-*/$id/socket" >/dev/null
}

# wineserver and the prefix's own services outlive the program that starts them; started
# by a test they would keep its output pipe open, and ctest would wait for them. So they
# are started here with no inherited streams, and linger a minute after the last client.
if [ ! -f "$WINEPREFIX/.booted" ] || ! server_up; then
  (
    # What starts here outlives this script: none of it may inherit the lock (9>&-).
    flock 9
    if [ ! -f "$WINEPREFIX/.booted" ]; then
      wine wineboot --init </dev/null >/dev/null 2>&1 9>&-
      # Windows without a display: the null driver still gives windows and messages, which
      # the service's hidden session window needs.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 9>&-
      wineserver --wait 9>&-
      touch "$WINEPREFIX/.booted"
    fi
    if ! server_up; then
      wineserver --persistent=60 </dev/null >/dev/null 2>&1 9>&-
      wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
