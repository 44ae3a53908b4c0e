#!/usr/bin/env bash
# `make deps` as a normal user, who cannot run apt-get: with every package present it passes
# without asking for anything; with one missing it goes through sudo (a stand-in on PATH that
# only records its arguments), or, without sudo, prints the line to run as root. Either way
# apt-get itself never runs as that user, so no "Could not open lock file".
#   deps_as_user.sh SOURCE_DIR
# Needs root to make the user (useradd, runuser); exits 77 (skipped) otherwise.
set -euo pipefail
source=$(realpath "${1:?usage: deps_as_user.sh SOURCE_DIR}")
if [ "$(id -u)" != 0 ]; then
  echo "skipped: making a normal user to run make as needs root"
  exit 77
fi
for tool in useradd userdel runuser; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

work=$(mktemp -d)
user=gtdeps$$
cleanup() {
  userdel "$user" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Other suites may add users at the same moment; useradd refuses while /etc/passwd is locked.
for try in 1 2 3 4 5 6 7 8 9 10; do
  useradd --no-create-home --home-dir "$work" --shell /bin/bash "$user" 2>"$work/useradd.err" && break
  [ "$try" = 10 ] && { cat "$work/useradd.err" >&2; exit 1; }
  sleep 0.2
done

cp "$source/Makefile" "$work/"
# The sudo stand-in: records what it was asked to run, runs nothing.
mkdir "$work/sudo-bin" "$work/no-sudo-bin"
printf '#!/bin/sh\necho "$*" >>"%s/sudo.log"\n' "$work" >"$work/sudo-bin/sudo"
chmod 755 "$work/sudo-bin/sudo"
# A PATH without sudo, but with the real apt-get, so a direct call would show its lock error.
for tool in make dpkg-query grep id env nproc apt-get; do
  ln -s "$(command -v "$tool")" "$work/no-sudo-bin/$tool"
done
chown -R "$user" "$work"

failures=0
# try NAME PATH MAKE-ARGS WANTED-EXIT WANTED-LINE WANTED-SUDO-CALLS: runs `make deps` as the user.
try() {
  local name=$1 path=$2 args=$3 want_rc=$4 want_line=$5 want_sudo=$6 out rc=0 got_sudo
  rm -f "$work/sudo.log"
  out=$(cd "$work" && runuser -u "$user" -- env -i PATH="$path" HOME="$work" \
    make --no-print-directory deps ${args:+"$args"} 2>&1) || rc=$?
  got_sudo=$(cat "$work/sudo.log" 2>/dev/null || true)
  local problems=()
  [ "$rc" = "$want_rc" ] || problems+=("exit status $rc, wanted $want_rc")
  if [ -n "$want_line" ]; then
    grep -qxF -- "$want_line" <<<"$out" || problems+=("no line \"$want_line\"")
  elif [ -n "$out" ]; then
    problems+=("printed something")
  fi
  [ "$got_sudo" = "$want_sudo" ] || problems+=("sudo ran [$got_sudo], wanted [$want_sudo]")
  if grep -qi 'lock' <<<"$out"; then problems+=("apt-get ran without root"); fi
  if [ ${#problems[@]} = 0 ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name: ${problems[*]}"
    printf '  | %s\n' "$out"
    failures=$((failures + 1))
  fi
}

with_sudo=$work/sudo-bin:/usr/local/bin:/usr/bin:/bin
missing="DEB_PACKAGES=make grimtally-absent-pkg"
try "every package present: nothing to install, no sudo" "$with_sudo" "" 0 "" ""
try "one missing: apt-get through sudo, said first" "$with_sudo" "$missing" 0 \
  "Installing through sudo, as only root can run apt-get (it may ask for your password): grimtally-absent-pkg" \
  "env DEBIAN_FRONTEND=noninteractive apt-get update -qq
env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends grimtally-absent-pkg"
try "one missing, no sudo: the line to run as root" "$work/no-sudo-bin" "$missing" 2 \
  "  apt-get update && apt-get install --no-install-recommends grimtally-absent-pkg" ""
exit $((failures > 0))
