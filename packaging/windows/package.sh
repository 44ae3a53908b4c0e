#!/usr/bin/env bash
# Builds the Windows deliverables from a Windows build folder, in BUILD/package/: a portable
# zip and the per-user NSIS installer, each holding the program and its console twin, and
# SHA256SUMS beside them. Every program in them, the installer and its uninstaller are signed
# when sign.sh is given a certificate (see there); otherwise the build says they are unsigned.
#   package.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
icon=$build/src/app/resources/emblem.ico
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out=$build/package
rm -rf "$out"
mkdir -p "$out/portable"
cp "$build/bin/grimtally-autosync.exe" "$build/bin/grimtally-autosync.com" "$out/portable/"
bash "$here/sign.sh" "$out/portable/grimtally-autosync.exe" "$out/portable/grimtally-autosync.com"
(cd "$out/portable" && cmake -E tar cf "../grimtally-autosync-$version-windows-x64.zip" --format=zip \
  grimtally-autosync.exe grimtally-autosync.com)
makensis -V2 -DEXE="$out/portable/grimtally-autosync.exe" -DTWIN="$out/portable/grimtally-autosync.com" \
  -DICON="$icon" -DVERSION="$version" -DOUTFILE="$out/grimtally-autosync-$version-setup.exe" \
  -DSIGN="$here/sign.sh" "$here/installer.nsi"
rm -rf "$out/portable"
(cd "$out" && sha256sum "grimtally-autosync-$version-windows-x64.zip" \
  "grimtally-autosync-$version-setup.exe" >SHA256SUMS)
ls -l "$out"
