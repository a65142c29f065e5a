#!/usr/bin/env bash
# The packaging step with a certificate: a throw-away self-signed code-signing certificate made
# here (openssl) signs the program, the DLLs built here, the installer and the uninstaller it
# writes, each of which osslsigncode then verifies against that certificate; wintun.dll stays
# WireGuard LLC's, byte for byte, and the signing script refuses it; a wintun.dll one byte
# longer stops the packaging step. The uninstaller is the one a
# user gets: the installer runs under Wine into a folder of the test's own, and its uninstaller
# then removes what it installed.
#
#   installer/tests/signing_test.sh <build>/installer/package.sh <own file list> <Wine prefix>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -eq 3 ] || { echo "usage: $0 <package.sh> <own file list> <Wine prefix>" >&2; exit 2; }
package=$1 own=$2
export WINEPREFIX=$3 WINEDEBUG=-all
unset DISPLAY
wintun_sha256=$(sed -n 's/^set(MIREL_WINTUN_SHA256 "\([0-9a-f]*\)".*/\1/p' "$here/../cmake/MirelWindowsShipped.cmake")
tmp=$(mktemp -d)
app_defaults='HKCU\Software\Wine\AppDefaults\mirel_signing_test_setup.exe'
installed_win=""
cleanup() {
  if [ -n "$installed_win" ] && [ -f "$tmp/installed/Uninstall.exe" ]; then
    wine "$tmp/installed/Uninstall.exe" /S "_?=$installed_win" >/dev/null 2>&1 || true
  fi
  wine reg delete "$app_defaults" /f >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
# osslsigncode 2.9 fetches revocation lists unless told not to; Debian 12's 2.5 knows no such option.
crl=()
grep -q -- '-ignore-crl' <<<"$(osslsigncode -h 2>&1 || true)" && crl=(-ignore-crl)
# "ok" when the file carries a valid signature by the test's certificate.
signed_by_test() {
  osslsigncode verify -in "$1" -CAfile "$tmp/cert.pem" "${crl[@]}" >"$tmp/verify.out" 2>&1 &&
    grep -q '^Signature verification: ok' "$tmp/verify.out"
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj "/CN=Mirel Manager signing test" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null
(umask 077 && printf 'throw-away-%s' "$RANDOM$RANDOM" >"$tmp/password")
openssl pkcs12 -export -inkey "$tmp/key.pem" -in "$tmp/cert.pem" -out "$tmp/sign.p12" -passout "file:$tmp/password"

setup="$tmp/mirel_signing_test_setup.exe"
bash "$package" "$setup" "$tmp/stage" "$tmp/sign.p12" "$tmp/password" "" >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log"; echo "FAILED: the packaging step with a certificate failed"; exit 1; }

count=0
while read -r f; do
  [ -n "$f" ] || continue
  count=$((count + 1))
  signed_by_test "$tmp/stage/$f" || fail "$f is not signed: $(tail -n 3 "$tmp/verify.out")"
done <"$own"
[ "$count" -gt 0 ] || fail "no files of our own in $own"
signed_by_test "$setup" || fail "the installer is not signed: $(tail -n 3 "$tmp/verify.out")"
[ "$(sha256sum "$tmp/stage/wintun.dll" | cut -d' ' -f1)" = "$wintun_sha256" ] || fail "the packed wintun.dll was changed"
if signed_by_test "$tmp/stage/wintun.dll"; then fail "wintun.dll carries the test's signature"; fi
cp "$tmp/stage/wintun.dll" "$tmp/wintun.dll"
if bash "$here/sign.sh" "$tmp/sign.p12" "$tmp/password" "" "$tmp/wintun.dll" >"$tmp/sign-wintun.log" 2>&1; then
  fail "the signing script signed wintun.dll"
fi
cmp -s "$tmp/wintun.dll" "$tmp/stage/wintun.dll" || fail "the signing script changed wintun.dll"

# A wintun.dll that is not WireGuard LLC's (one byte more) stops the packaging step.
bin=$(sed -n "s/^bash '.*\/installer\/stage.sh' '\([^']*\)'.*/\1/p" "$package")
list=$(sed -n "s/^bash '.*\/installer\/stage.sh' '[^']*' \"\$stage\" '\([^']*\)'.*/\1/p" "$package")
mkdir -p "$tmp/bin"
while read -r f; do
  [ -n "$f" ] && [ -e "$bin/$f" ] || continue
  mkdir -p "$tmp/bin/$(dirname "$f")"
  ln -s "$bin/$f" "$tmp/bin/$f"
done <"$list"
rm -f "$tmp/bin/wintun.dll"
{ cat "$bin/wintun.dll"; printf 'x'; } >"$tmp/bin/wintun.dll"
if bash "$here/stage.sh" "$tmp/bin" "$tmp/stage-bad" "$list" "$own" "$wintun_sha256" >"$tmp/stage-bad.log" 2>&1; then
  fail "the packaging step took a wintun.dll that is not WireGuard LLC's"
elif ! grep -q "is not WireGuard LLC's wintun.dll" "$tmp/stage-bad.log"; then
  fail "the packaging step refused a changed wintun.dll without saying why: $(cat "$tmp/stage-bad.log")"
fi

# Wine says Windows 7 unless told otherwise; the installer refuses that.
wine reg add "$app_defaults" /v Version /d win10 /f >/dev/null 2>&1
mkdir -p "$tmp/installed"
installed_win=$(winepath -w "$tmp/installed")
wine "$setup" /S "/D=$installed_win" >"$tmp/install.log" 2>&1 || fail "the signed installer failed (exit code $?)"
wineserver -w || true
if [ -f "$tmp/installed/Uninstall.exe" ]; then
  signed_by_test "$tmp/installed/Uninstall.exe" || fail "the uninstaller is not signed: $(tail -n 3 "$tmp/verify.out")"
  signed_by_test "$tmp/installed/mirel_manager.exe" || fail "the installed program is not signed"
else
  fail "the signed installer wrote no uninstaller"
fi

# The uninstaller removes an installed system service (elevated: Wine runs "runas" at once)
# before the files it came from.
service_dir="$WINEPREFIX/drive_c/Program Files/Mirel Manager Service"
if [ -f "$tmp/installed/orvo_tunnel_service.exe" ]; then
  wine "$tmp/installed/orvo_tunnel_service.exe" --install "$installed_win" >"$tmp/service.log" 2>&1 ||
    fail "the packed service did not install (exit code $?): $(tail -n 3 "$tmp/service.log")"
  wineserver -w || true
  [ -f "$service_dir/orvo_tunnel_service.exe" ] || fail "the service's folder was not made"
  wine "$tmp/installed/Uninstall.exe" /S "_?=$installed_win" >"$tmp/uninstall.log" 2>&1 ||
    fail "the uninstaller failed (exit code $?)"
  wineserver -w || true
  [ ! -e "$service_dir" ] || fail "the uninstaller left the system service's folder"
  if wine sc query MirelManagerTunnel >"$tmp/sc.log" 2>&1; then fail "the service is still registered"; fi
  [ ! -e "$tmp/installed/orvo_tunnel_service.exe" ] || fail "the uninstaller left orvo_tunnel_service.exe"
  [ ! -e "$tmp/installed/mirel_manager.exe" ] || fail "the uninstaller left mirel_manager.exe"
else
  fail "the installer packed no orvo_tunnel_service.exe"
fi

if [ "$failed" = 0 ]; then
  echo "signing_test: $count files of our own, the installer and its uninstaller signed and verified; wintun.dll untouched"
fi
exit "$failed"
