#!/usr/bin/env bash
# The packaging step before makensis: copies the installer's files from the program folder into
# a folder of their own, checks wintun.dll there and signs the files built here.
#
#   installer/stage.sh <program folder> <stage folder> <file list> <own file list> <wintun sha256>
#                      [<pkcs12> <password file> <time-stamp URL>]
#
# wintun.dll is WireGuard LLC's signed file: it must be that file, byte for byte (its sha256;
# its signature too where osslsigncode is installed), and is never signed or changed here.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ $# -eq 5 ] || [ $# -eq 8 ] || { echo "usage: $0 <bin> <stage> <list> <own list> <wintun sha256> [<pkcs12> <password file> <time-stamp URL>]" >&2; exit 2; }
bin=$1 stage=$2 list=$3 own=$4 wintun_sha256=$5
shift 5

rm -rf "$stage"
mkdir -p "$stage"
while read -r f; do
  [ -n "$f" ] && [ "$f" != Uninstall.exe ] || continue
  [ -f "$bin/$f" ] || { echo "stage: $bin/$f is missing" >&2; exit 1; }
  mkdir -p "$stage/$(dirname "$f")"
  cp -p "$bin/$f" "$stage/$f"
done <"$list"

wintun="$stage/wintun.dll"
[ -f "$wintun" ] || { echo "stage: the installer's list has no wintun.dll (configure with MIREL_WINTUN_DIR)" >&2; exit 1; }
[ -f "$stage/wintun/LICENSE.txt" ] || { echo "stage: wintun.dll's LICENSE.txt is not in the installer's list" >&2; exit 1; }
got=$(sha256sum "$wintun" | cut -d' ' -f1)
if [ "$got" != "$wintun_sha256" ]; then
  echo "stage: $bin/wintun.dll is not WireGuard LLC's wintun.dll: sha256 $got, expected $wintun_sha256" >&2
  exit 1
fi
if command -v osslsigncode >/dev/null; then
  # Offline: osslsigncode 2.9 fetches the certificate revocation lists unless told not to
  # (Debian 12's own 2.5 does not, and knows no such option).
  crl=()
  grep -q -- '-ignore-crl' <<<"$(osslsigncode -h 2>&1 || true)" && crl=(-ignore-crl)
  out=$(osslsigncode verify -in "$wintun" -CAfile /etc/ssl/certs/ca-certificates.crt \
    -TSA-CAfile /etc/ssl/certs/ca-certificates.crt "${crl[@]}" 2>&1) || true
  if ! grep -q '^Signature verification: ok' <<<"$out" || ! grep -q 'WireGuard LLC' <<<"$out"; then
    echo "stage: the signature of $bin/wintun.dll is not WireGuard LLC's:" >&2
    echo "$out" | tail -n 15 >&2
    exit 1
  fi
  echo "stage: wintun.dll is WireGuard LLC's (sha256 and signature)"
else
  echo "stage: wintun.dll is WireGuard LLC's (sha256; osslsigncode is not installed, signature not checked)"
fi

if [ $# -eq 3 ] && [ -n "$1" ]; then
  files=()
  while read -r f; do
    [ -n "$f" ] && files+=("$stage/$f")
  done <"$own"
  bash "$here/sign.sh" "$1" "$2" "$3" "${files[@]}"
fi
