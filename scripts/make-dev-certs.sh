#!/usr/bin/env bash
# Development certificates for the stand-in service, made once in <dir> and kept:
#   ca.pem/ca.key              the development CA that a development build trusts
#   server.pem/server.key      127.0.0.1 and localhost, signed by that CA
#   other-host.pem/.key        a host name the client never asks for, signed by that CA
#   unknown-ca.pem/.key        127.0.0.1 and localhost, self-signed (a CA nobody trusts)
# Running it again changes nothing while all files are present.
set -euo pipefail
dir="${1:?usage: make-dev-certs.sh <dir>}"
mkdir -p "$dir"
cd "$dir"

wanted=(ca.pem ca.key server.pem server.key other-host.pem other-host.key unknown-ca.pem unknown-ca.key)
all=1
for f in "${wanted[@]}"; do [ -s "$f" ] || all=0; done
if [ "$all" = 1 ]; then exit 0; fi

umask 077
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -subj "/CN=Mirel Development CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  mv "$tmp/ca.key" ca.key
  mv "$tmp/ca.pem" ca.pem
  # Certificates signed by an earlier CA are no longer valid.
  rm -f server.pem server.key other-host.pem other-host.key
fi

# signed <name> <common name> <subjectAltName>
signed() {
  local name="$1" cn="$2" san="$3"
  [ -s "$name.pem" ] && [ -s "$name.key" ] && return 0
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$tmp/$name.key" -out "$tmp/$name.csr" \
    -subj "/CN=$cn" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    "$san" >"$tmp/$name.ext"
  openssl x509 -req -in "$tmp/$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -CAserial "$tmp/ca.srl" \
    -days 825 -sha256 -extfile "$tmp/$name.ext" -out "$tmp/$name.pem" 2>/dev/null
  mv "$tmp/$name.key" "$name.key"
  mv "$tmp/$name.pem" "$name.pem"
}

signed server "127.0.0.1" "IP:127.0.0.1,DNS:localhost"
signed other-host "other-host.invalid" "DNS:other-host.invalid"

if [ ! -s unknown-ca.pem ] || [ ! -s unknown-ca.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 \
    -keyout "$tmp/unknown-ca.key" -out "$tmp/unknown-ca.pem" -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
  mv "$tmp/unknown-ca.key" unknown-ca.key
  mv "$tmp/unknown-ca.pem" unknown-ca.pem
fi
chmod 644 ca.pem server.pem other-host.pem unknown-ca.pem
