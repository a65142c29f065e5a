#!/usr/bin/env bash
# Signs Windows programs and DLLs in place (Authenticode, SHA-256, Debian's osslsigncode).
#
#   installer/sign.sh <pkcs12> <password file> <time-stamp URL> <file>...
#
# An empty password file takes the password from the environment variable MIREL_SIGN_PASSWORD
# (written for osslsigncode into a file only this user can read, removed afterwards), so that it
# never appears on a command line. An empty URL signs without a time stamp. wintun.dll carries
# WireGuard LLC's signature and is refused.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 <pkcs12> <password file> <time-stamp URL> <file>..." >&2; exit 2; }
pkcs12=$1 password_file=$2 timestamp=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -z "$password_file" ]; then
  [ -n "${MIREL_SIGN_PASSWORD+set}" ] || { echo "sign: no password: set MIREL_SIGN_PASSWORD_FILE or the environment variable MIREL_SIGN_PASSWORD" >&2; exit 1; }
  password_file="$tmp/password"
  (umask 077 && printf '%s' "$MIREL_SIGN_PASSWORD" >"$password_file")
fi
for f in "$@"; do
  if [ "$(basename "$f" | tr '[:upper:]' '[:lower:]')" = wintun.dll ]; then
    echo "sign: $f is WireGuard LLC's signed wintun.dll and is never signed here" >&2
    exit 1
  fi
  args=(sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n "Mirel Manager" -in "$f" -out "$tmp/signed")
  [ -z "$timestamp" ] || args+=(-ts "$timestamp")
  if ! out=$(osslsigncode "${args[@]}" 2>&1); then
    echo "sign: $f could not be signed: $out" >&2
    exit 1
  fi
  cat "$tmp/signed" >"$f"
  rm -f "$tmp/signed"
  echo "sign: signed $(basename "$f")"
done
