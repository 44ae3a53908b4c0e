#!/usr/bin/env bash
# The Windows executable links statically: it may import only DLLs that every Windows has.
#   check_imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=$1 exe=$2
allowed=" kernel32.dll user32.dll shell32.dll advapi32.dll msvcrt.dll ws2_32.dll winhttp.dll crypt32.dll bcrypt.dll ole32.dll "
status=0
imports=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "no imports found in $exe"; exit 1; }
for dll in $imports; do
  if [[ "$allowed" != *" $dll "* ]]; then
    echo "imports $dll, which is not one of Windows' own DLLs"
    status=1
  fi
done
echo "imports:" $imports
exit $status
