#!/usr/bin/env bash
# The installer's option for the system service of global mode, under Wine (whose "runas"
# runs the elevated step at once, without a prompt), in the tests' prefix: off unless asked
# for; "/SERVICE=1" installs the service into its own folder for the installing user; an
# upgrade over an older service (a version marker older than the program's, or none, as a
# build before versions wrote) replaces it, one of the same version is left alone; a step that
# fails leaves the program installed and ends with exit code 4, never success; the
# uninstaller removes the service and its folder.
#
#   installer/tests/service_option_test.sh <build>/installer/package.sh <version> <Wine prefix>
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <package.sh> <version> <Wine prefix>" >&2; exit 2; }
package=$1 version=$2
export WINEPREFIX=$3 WINEDEBUG=-all
unset DISPLAY
tmp=$(mktemp -d)
setup="$tmp/mirel_service_option_setup.exe"
app_defaults='HKCU\Software\Wine\AppDefaults\mirel_service_option_setup.exe'
service_key='HKLM\SYSTEM\CurrentControlSet\Services\MirelManagerTunnel'
service_dir="$WINEPREFIX/drive_c/Program Files/Mirel Manager Service"
installed="$tmp/installed"
failed=0
fail() { echo "FAILED: $*"; failed=1; }
registered() { wine reg query "$service_key" /v ImagePath >"$tmp/reg.out" 2>/dev/null; }
remove_service() {
  if [ -f "$service_dir" ]; then rm -f "$service_dir"; fi
  if registered || [ -e "$service_dir" ]; then
    wine "$tmp/stage/orvo_tunnel_service.exe" --uninstall >/dev/null 2>&1 || true
    wineserver -w || true
  fi
}
cleanup() {
  if [ -f "$installed/Uninstall.exe" ]; then
    wine "$installed/Uninstall.exe" /S "_?=$(winepath -w "$installed")" >/dev/null 2>&1 || true
  fi
  [ -f "$tmp/stage/orvo_tunnel_service.exe" ] && remove_service
  wine reg delete "$app_defaults" /f >/dev/null 2>&1 || true
  wineserver -w || true
  rm -rf "$tmp"
}
trap cleanup EXIT

bash "$package" "$setup" "$tmp/stage" "" "" "" >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log"; echo "FAILED: the packaging step failed"; exit 1; }
# Wine says Windows 7 unless told otherwise; the installer refuses that.
wine reg add "$app_defaults" /v Version /d win10 /f >/dev/null 2>&1
remove_service
mkdir -p "$installed"
installed_win=$(winepath -w "$installed")

# run_setup <expected exit code> <what> [options]: the installer, silently, into the test's folder.
run_setup() {
  local expected=$1 what=$2 code=0
  shift 2
  wine "$setup" /S "$@" "/D=$installed_win" >"$tmp/setup.log" 2>&1 || code=$?
  wineserver -w || true
  [ "$code" = "$expected" ] || fail "$what: the installer ended with $code, not $expected"
  [ -f "$installed/mirel_manager.exe" ] && [ -f "$installed/Uninstall.exe" ] || fail "$what: the program is not installed"
}
# The service's folder holds what the installed program came with, and this version.
expect_current_service() {
  local what=$1
  registered || { fail "$what: the service is not registered"; return; }
  grep -q -- '--service S-1-5-' "$tmp/reg.out" || fail "$what: the service is not for a user: $(cat "$tmp/reg.out")"
  for f in orvo_tunnel_service.exe wintun.dll; do
    cmp -s "$service_dir/$f" "$installed/$f" || fail "$what: the service's $f is not the installed one"
  done
  [ "$(tr -d '\r\n' <"$service_dir/version.txt" 2>/dev/null)" = "$version" ] ||
    fail "$what: the service's folder says version '$(cat "$service_dir/version.txt" 2>/dev/null)', not $version"
}
# A service that looks older (or not): its version marker, and a wintun.dll one byte longer, which
# only a replacement puts right.
age_service() {
  [ -d "$service_dir" ] || { fail "no service's folder to make older"; return; }
  if [ -n "$1" ]; then printf '%s\r\n' "$1" >"$service_dir/version.txt"; else rm -f "$service_dir/version.txt"; fi
  printf 'x' >>"$service_dir/wintun.dll"
}

echo "service_option_test: installing without the option"
run_setup 0 "without the option"
if registered || [ -e "$service_dir" ]; then fail "the installer installed the service without being asked"; fi

echo "service_option_test: installing with the option"
run_setup 0 "with /SERVICE=1" /SERVICE=1
expect_current_service "with /SERVICE=1"

# An upgrade: the installer finds the service and keeps it up to date without being asked.
for marker in 0.9.0 ""; do
  echo "service_option_test: upgrading over a service of version '${marker:-none}'"
  age_service "$marker"
  run_setup 0 "over version '${marker:-none}'"
  expect_current_service "over version '${marker:-none}'"
done

echo "service_option_test: installing over a service of this version"
age_service "$version"
run_setup 0 "over this version"
cmp -s "$service_dir/wintun.dll" "$installed/wintun.dll" &&
  fail "the installer replaced a service of its own version (a needless administrator prompt)"

echo "service_option_test: the elevated step fails"
# A file where the service's folder belongs: the step cannot write there.
rm -rf "$service_dir"
printf 'not a folder' >"$service_dir"
run_setup 4 "with a failing step"
rm -f "$service_dir"
run_setup 0 "once the step can succeed"
expect_current_service "once the step can succeed"

echo "service_option_test: uninstalling"
code=0
wine "$installed/Uninstall.exe" /S "_?=$installed_win" >"$tmp/uninstall.log" 2>&1 || code=$?
wineserver -w || true
[ "$code" = 0 ] || fail "the uninstaller ended with $code"
[ ! -e "$service_dir" ] || fail "the uninstaller left the service's folder"
if registered; then fail "the uninstaller left the service registered"; fi

if [ "$failed" = 0 ]; then echo "service_option_test: passed"; fi
exit "$failed"
