#!/usr/bin/env bash
# Authenticode signatures for the Windows files (osslsigncode), when a certificate is given:
#   SIGN_CERT and SIGN_KEY  a PEM certificate (with its chain) and its key, or
#   SIGN_PKCS12             a PKCS#12 file (.pfx), its password in the file SIGN_PASSWORD_FILE
#   SIGN_TIMESTAMP_URL      an RFC 3161 time-stamp server, so the signatures outlive the
#                           certificate (default http://timestamp.digicert.com; empty for none)
# Without a certificate it says that the files stay unsigned.
#   sign.sh FILE...
set -euo pipefail
if [ -z "${SIGN_CERT:-}" ] && [ -z "${SIGN_PKCS12:-}" ]; then
  echo "unsigned (no certificate given: set SIGN_CERT and SIGN_KEY, or SIGN_PKCS12): $*"
  exit 0
fi
args=(sign -h sha256 -n "Grimtally AutoSync" -i "https://grimtally.gg")
if [ -n "${SIGN_PKCS12:-}" ]; then
  args+=(-pkcs12 "$SIGN_PKCS12")
  if [ -n "${SIGN_PASSWORD_FILE:-}" ]; then args+=(-readpass "$SIGN_PASSWORD_FILE"); fi
else
  args+=(-certs "$SIGN_CERT" -key "$SIGN_KEY")
fi
timestamp=${SIGN_TIMESTAMP_URL-http://timestamp.digicert.com}
if [ -n "$timestamp" ]; then args+=(-ts "$timestamp"); fi
for f in "$@"; do
  osslsigncode "${args[@]}" -in "$f" -out "$f.signed" >/dev/null
  mv "$f.signed" "$f"
  echo "signed: $f"
done
