#!/usr/bin/env bash
# The release build's program folder (build/<preset>/bin) ships as it is: no stand-in of an
# outside library may be in it, nor be written there by any step of the build, because the
# plugin loads "JSBProxy64" from the program's folder first and a stand-in there would
# shadow the machine's real library. Configures the release preset (it builds nothing) and
# asks the generated build for every file it writes and every command it runs; a release
# folder that was already built is looked at as well. The Windows cross build's generated
# build is checked the same way when it has been configured, and so is the file list of its
# installer (every file the installer packs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

cmake --preset release >/dev/null

standin='(lib)?JSBProxy64\.(dll|so)'
failed=0
check() {
  local build=$1 look=$2
  [ -f "$build/build.ninja" ] || return 0
  # Outputs of the build that land directly in bin/.
  local outputs
  outputs=$(ninja -C "$build" -t targets all | cut -d: -f1 | grep -E "^bin/${standin}$" || true)
  # Commands that name a stand-in file directly in bin/ or copy one into bin/.
  local commands
  commands=$(ninja -C "$build" -t commands | grep -E "/bin/${standin}([\"' ]|$)|${standin}[\"']? +[^ ]*/bin/?[\"']?( |$)" || true)
  local present=""
  [ "$look" = look ] && present=$(find "$build/bin" -maxdepth 1 -regextype posix-extended -regex ".*/${standin}" 2>/dev/null || true)
  if [ -n "$outputs$commands$present" ]; then
    echo "FAILED: $build/bin would hold a stand-in of JSBProxy64:"
    [ -z "$outputs" ] || echo "  built there: $outputs"
    [ -z "$commands" ] || echo "  written there by: $commands"
    [ -z "$present" ] || echo "  present: $present"
    failed=1
  else
    echo "$build/bin: no stand-in"
  fi
}
check_installer() {
  local build=$1
  local list="$build/installer/installer_files.txt" nsh="$build/installer/installer_files.nsh"
  [ -f "$list" ] || return 0
  local shipped
  shipped=$(cat "$list" "$nsh" 2>/dev/null | grep -iE "(^|[/\\\\\"])${standin}" || true)
  if [ -n "$shipped" ]; then
    echo "FAILED: the installer of $build would ship a stand-in of JSBProxy64:"
    echo "$shipped" | sed 's/^/  /'
    failed=1
  else
    echo "$build installer: no stand-in"
  fi
}
check build/release look
check build/windows-mingw generated-only
check_installer build/windows-mingw
exit $failed
