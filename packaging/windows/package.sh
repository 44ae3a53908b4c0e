#!/usr/bin/env bash
# Builds the Windows deliverables from a Windows build folder: a portable zip and the
# per-user NSIS installer, both in BUILD/package/.
#   package.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
exe=$build/bin/grimtally-autosync.exe
twin=$build/bin/grimtally-autosync.com
icon=$build/src/app/resources/emblem.ico
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out=$build/package
rm -rf "$out"
mkdir -p "$out/portable"
cp "$exe" "$out/portable/grimtally-autosync.exe"
cp "$twin" "$out/portable/grimtally-autosync.com"
(cd "$out/portable" && cmake -E tar cf "../grimtally-autosync-$version-windows-x64.zip" --format=zip \
  grimtally-autosync.exe grimtally-autosync.com)
makensis -V2 -DEXE="$exe" -DTWIN="$twin" -DICON="$icon" -DVERSION="$version" \
  -DOUTFILE="$out/grimtally-autosync-$version-setup.exe" "$here/installer.nsi"
rm -rf "$out/portable"
ls -l "$out"
