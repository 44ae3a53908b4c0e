#!/usr/bin/env bash
# The libraries the Windows build needs that Debian ships for MinGW only as sources:
# cpp-httplib's single header and utf8proc from their Debian source packages, GoogleTest
# from /usr/src/googletest, nlohmann/json's headers as Debian installs them. Built for
# x86_64-w64-mingw32 into build/mingw-deps (include/, lib/, lib/cmake/); nothing comes
# from anywhere but Debian. Run by `make deps`; does nothing once the prefix is complete.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${1:-$root/build/mingw-deps}
stamp=$prefix/.complete-1
[ -f "$stamp" ] && exit 0
cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar

# apt-get source needs deb-src entries; they are made from the deb entries already there.
# Only root writes /etc/apt: a normal user goes through sudo, as `make deps` does.
enable_deb_src() {
  if apt-get source --print-uris -qq cpp-httplib >/dev/null 2>&1; then return; fi
  local as_root=() list=/etc/apt/sources.list.d/grimtally-deb-src.sources
  if [ "$(id -u)" != 0 ]; then
    echo "Adding deb-src entries to /etc/apt through sudo, as only root can write there"
    as_root=(sudo)
  fi
  {
    if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
      for f in /etc/apt/sources.list.d/*.sources; do
        [ "$f" = "$list" ] && continue
        sed -n 's/^Types:.*\bdeb\b.*/Types: deb-src/;p' "$f"
        echo
      done
    fi
  } | "${as_root[@]}" tee "$list.tmp" >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list |
      "${as_root[@]}" tee /etc/apt/sources.list.d/grimtally-deb-src.list >/dev/null
  fi
  "${as_root[@]}" mv "$list.tmp" "$list"
  "${as_root[@]}" apt-get update -qq
}

rm -rf "$prefix"
mkdir -p "$prefix/src" "$prefix/include" "$prefix/lib"
enable_deb_src
(cd "$prefix/src" && apt-get source -qq cpp-httplib utf8proc >/dev/null 2>&1)

# cpp-httplib: the header-only form; the Windows build links Winsock itself.
cp "$prefix"/src/cpp-httplib-*/httplib.h "$prefix/include/"

# utf8proc: one translation unit (it includes its data tables), as a static library.
u=$(echo "$prefix"/src/utf8proc-*/)
"$cc" -O2 -DUTF8PROC_STATIC -c "$u/utf8proc.c" -o "$prefix/src/utf8proc.o"
"$ar" rcs "$prefix/lib/libutf8proc.a" "$prefix/src/utf8proc.o"
cp "$u/utf8proc.h" "$prefix/include/"

# nlohmann/json is headers only and the same for every target.
cp -r /usr/include/nlohmann "$prefix/include/"

# GoogleTest and GoogleMock, with the project's toolchain file.
cmake -S /usr/src/googletest -B "$prefix/src/googletest-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DGRIMTALLY_MINGW_DEPS="$prefix" >/dev/null
cmake --build "$prefix/src/googletest-build" >/dev/null
cmake --install "$prefix/src/googletest-build" >/dev/null

touch "$stamp"
echo "MinGW dependencies ready in $prefix"
