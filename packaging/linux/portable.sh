#!/usr/bin/env bash
# The portable Linux package, for machines without apt or with a read-only root (the Steam
# Deck): a tarball that runs from the user's home, the program beside every shared library it
# needs except the C library's own, with install.sh and uninstall.sh for ~/.local.
#   portable.sh BUILD_DIR OUT_DIR    (make linux-package: build/release build/linux-package)
# The libraries are what the built program needs, read from ldd; each finds the others in
# its own folder (RPATH $ORIGIN), ahead of LD_LIBRARY_PATH, which Steam sets to its own.
set -euo pipefail
build=$(realpath "${1:?usage: portable.sh BUILD_DIR OUT_DIR}")
out=$(realpath -m "${2:?usage: portable.sh BUILD_DIR OUT_DIR}")
source=$(cd "$(dirname "$0")/../.." && pwd)
exe=$build/bin/grimtally-autosync
for tool in ldd patchelf strip dpkg-query readelf tar gzip; do
  command -v "$tool" >/dev/null || { echo "portable.sh: $tool is missing (make deps)" >&2; exit 1; }
done

# The C library's parts and the loader come from the machine it runs on: they share private
# interfaces (GLIBC_PRIVATE) with the loader, so a copy from here breaks on another glibc.
is_system() {
  case $1 in
  linux-vdso.so.* | ld-linux*.so.* | libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | \
    librt.so.* | libresolv.so.*) return 0 ;;
  esac
  return 1
}

version=$("$exe" --version)
version=${version##* v}
name=grimtally-autosync-$version-linux-$(uname -m)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/bin" "$stage/lib" "$stage/share/doc/grimtally-autosync/licenses" \
  "$stage/share/icons/hicolor/128x128/apps" "$stage/share/applications"

cp "$exe" "$stage/bin/"
strip "$stage/bin/grimtally-autosync"

# ldd lists every library the program loads, those of its libraries included.
while read -r soname arrow path _; do
  [ "$arrow" = "=>" ] || continue
  is_system "$soname" && continue
  if [ ! -f "$path" ]; then
    echo "portable.sh: the program needs $soname, which is not on this machine" >&2
    exit 1
  fi
  if readelf -V "$path" | grep -q GLIBC_PRIVATE; then
    echo "portable.sh: $soname is part of the C library; add it to is_system" >&2
    exit 1
  fi
  cp -L "$path" "$stage/lib/$soname"
  chmod 644 "$stage/lib/$soname"
  patchelf --force-rpath --set-rpath '$ORIGIN' "$stage/lib/$soname"
  # Their licences travel with them, as Debian ships each one.
  real=$(realpath "$path")
  pkg=$(dpkg-query -S "$real" 2>/dev/null || dpkg-query -S "${real#/usr}" 2>/dev/null) || {
    echo "portable.sh: $path belongs to no Debian package; its licence is unknown" >&2
    exit 1
  }
  pkg=${pkg%%:*}
  cp -L "/usr/share/doc/$pkg/copyright" "$stage/share/doc/grimtally-autosync/licenses/$pkg"
done < <(ldd "$exe")
patchelf --force-rpath --set-rpath '$ORIGIN/../lib' "$stage/bin/grimtally-autosync"

cp "$source/packaging/linux/copyright" "$stage/share/doc/grimtally-autosync/"
cp "$source/packaging/linux/grimtally-autosync.png" "$stage/share/icons/hicolor/128x128/apps/"
cp "$source/packaging/linux/grimtally-autosync.desktop.in" "$stage/share/applications/"
cp "$source/packaging/linux/portable/install.sh" "$source/packaging/linux/portable/uninstall.sh" "$stage/"
# The oldest C library it runs on is the newest symbol version any of its files asks for.
glibc=$(for f in "$stage"/bin/* "$stage"/lib/*; do readelf -V --wide "$f"; done |
  grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tail -n 1)
sed "s/@GLIBC@/${glibc#GLIBC_}/" "$source/packaging/linux/portable/README" >"$stage/README"
chmod 755 "$stage/install.sh" "$stage/uninstall.sh"

mkdir -p "$out"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner -cf - "$name" |
  gzip -n >"$out/$name.tar.gz.tmp"
mv "$out/$name.tar.gz.tmp" "$out/$name.tar.gz"
echo "$out/$name.tar.gz"
