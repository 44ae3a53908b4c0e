#!/usr/bin/env bash
# What the Windows tests need from host tools, made on the Linux side before they run (the
# tests cannot start openssl or python3 under Wine):
#   DIR/pki        a test CA, a server certificate for 127.0.0.1 that it signed, a second CA
#                  that signed nothing, and a throw-away code-signing certificate (openssl)
#   DIR/generated  SavedVariables files from bench/gen_savedvariables.py, named after their
#                  style, size and seed
#   DIR/browser    open-url, a stand-in web browser for Wine's own (winebrowser): it writes
#                  the address it is given to opened.txt beside itself
#   make_inputs.sh SOURCE_DIR DIR
set -euo pipefail
src=$1 out=$2
rm -rf "$out"
mkdir -p "$out/pki" "$out/generated" "$out/browser"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >"$(dirname "$0")/opened.txt"\n' >"$out/browser/open-url"
chmod +x "$out/browser/open-url"
for style in classic flat; do
  python3 "$src/bench/gen_savedvariables.py" --out "$out/generated/$style-1mb-11.lua" --size-mb 1 \
    --style "$style" --seed 11 --manifest "$out/generated/$style-1mb-11.json" >/dev/null
  for seed in 5 7; do
    python3 "$src/bench/gen_savedvariables.py" --out "$out/generated/$style-small-$seed.lua" \
      --small --style "$style" --seed "$seed" >/dev/null
  done
done
cd "$out/pki"
# Wine's certificate name check compares only DNS names, so the address is given as one too;
# Windows itself matches the IP entry.
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj '/CN=Grimtally Test CA' >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' \
  >/dev/null 2>&1
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile ext.cnf >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
  -subj '/CN=Grimtally Other CA' >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -keyout signing.key -out signing.pem -days 2 \
  -subj '/CN=Grimtally Test Signing' -addext extendedKeyUsage=codeSigning >/dev/null 2>&1
echo "test inputs in $out"
