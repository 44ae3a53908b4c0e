#!/usr/bin/env bash
# Syntax-checks the Windows-only sources with the MinGW-w64 cross compiler.
# Exit 77 (skipped) when that compiler is not installed.
set -u
src=${1:?usage: compile_check.sh SOURCE_DIR}
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "skipped: $cxx not found"
  exit 77
fi
status=0
for f in src/platform/desktop_windows.cpp src/platform/process.cpp; do
  if "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -Wshadow \
      -I"$src/src" "$src/$f"; then
    echo "ok: $f"
  else
    echo "FAILED: $f"
    status=1
  fi
done
exit $status
