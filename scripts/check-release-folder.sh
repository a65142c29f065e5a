#!/usr/bin/env bash
# The release build's program folder (build/<preset>/bin) ships as it is: no stand-in of an
# outside library may be in it, nor be written there by any step of the build, because the
# plugin loads "JSBProxy64" from the program's folder first and a stand-in there would
# shadow the machine's real library. Configures the release preset (it builds nothing) and
# asks the generated build for every file it writes and every command it runs; a release
# folder that was already built is looked at as well. The Windows cross build's generated
# build is checked the same way when it has been configured, and so is the file list of its
# installer (every file the installer packs). The Windows program folder and installer must
# hold WireGuard LLC's wintun.dll, known by its sha256, and no stand-in of it (the tests' wintun
# stand-ins, or anything else under that name).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

cmake --preset release >/dev/null

standin='(lib)?JSBProxy64\.(dll|so)'
# The product's own library (jsbproxy/) ships beside the Linux program under that very name: it
# is told from a stand-in by what it is built from and by what it exports (the stand-in has
# test controls, JsbStandin*).
real_objects='jsbproxy/CMakeFiles/jsbproxy\.dir/'
is_standin_file() { nm -D --defined-only "$1" 2>/dev/null | grep ' JsbStandin' >/dev/null; }
failed=0
check() {
  local build=$1 look=$2 want_real=${3:-}
  [ -f "$build/build.ninja" ] || return 0
  # Outputs of the build that land directly in bin/: each must be built from the product's own sources.
  local outputs="" real=""
  for out in $(ninja -C "$build" -t targets all | cut -d: -f1 | grep -E "^bin/${standin}$" || true); do
    if ninja -C "$build" -t query "$out" | grep -Eq "$real_objects" &&
       ! ninja -C "$build" -t query "$out" | grep -q 'jsbproxy_standin'; then
      real=$out
    else
      outputs="$outputs $out"
    fi
  done
  # Commands that name a stand-in file directly in bin/ or copy one into bin/ (the link of the
  # product's own library is not one).
  local commands
  commands=$(ninja -C "$build" -t commands | grep -Ev "$real_objects" |
             grep -E "/bin/${standin}([\"' ]|$)|${standin}[\"']? +[^ ]*/bin/?[\"']?( |$)" || true)
  local present=""
  if [ "$look" = look ]; then
    for f in $(find "$build/bin" -maxdepth 1 -regextype posix-extended -regex ".*/${standin}" 2>/dev/null); do
      is_standin_file "$f" && present="$present $f"
    done
  fi
  if [ -n "$outputs$commands$present" ]; then
    echo "FAILED: $build/bin would hold a stand-in of JSBProxy64:"
    [ -z "$outputs" ] || echo "  built there:$outputs"
    [ -z "$commands" ] || echo "  written there by: $commands"
    [ -z "$present" ] || echo "  present:$present"
    failed=1
  elif [ "$want_real" = real ] && [ -z "$real" ]; then
    echo "FAILED: $build/bin gets no libJSBProxy64.so of the product's own (per-application mode would find none)"
    failed=1
  else
    local own=""
    [ -z "$real" ] || own="; $real is the product's own library"
    echo "$build/bin: no stand-in$own"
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
# WireGuard LLC's wintun.dll (Wintun 0.14, amd64): cmake/MirelWindowsShipped.cmake names the same.
wintun_sha256=$(sed -n 's/^set(MIREL_WINTUN_SHA256 "\([0-9a-f]*\)".*/\1/p' cmake/MirelWindowsShipped.cmake)
[ ${#wintun_sha256} -eq 64 ] || { echo "FAILED: no wintun sha256 in cmake/MirelWindowsShipped.cmake"; exit 1; }
is_real_wintun() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$wintun_sha256" ]; }
check_wintun() {
  local build=$1
  local list="$build/installer/installer_files.txt" nsh="$build/installer/installer_files.nsh"
  [ -f "$build/build.ninja" ] || return 0
  local problems=() abs
  abs=$(cd "$build" && pwd)
  # Build outputs in the program folder, named relative to the build or absolutely.
  outputs_in_bin() { ninja -C "$build" -t targets all | cut -d: -f1 | sed "s#^$abs/##" | grep -E '^bin/' || true; }
  # The tests' stand-ins (wintun_standin.dll and its kin) never reach the program folder or the installer.
  local standins
  standins=$( { outputs_in_bin | grep -iE '^bin/.*wintun[^/]*\.dll$' | grep -vx 'bin/wintun.dll'
                cat "$list" "$nsh" 2>/dev/null | grep -iE 'wintun_[a-z]+\.dll'
                find "$build/bin" -maxdepth 2 -iname '*wintun*.dll' ! -path "$build/bin/wintun.dll" 2>/dev/null; } || true)
  [ -z "$standins" ] || problems+=("a stand-in of wintun: $(echo $standins)")
  # Every step that writes bin/wintun.dll copies the real file there; none builds one.
  if outputs_in_bin | grep -qx 'bin/wintun.dll'; then
    local writers
    writers=$(ninja -C "$build" -t commands | grep -E "/bin/wintun\.dll([\"' ]|$)" || true)
    [ -n "$writers" ] || problems+=("bin/wintun.dll is an output that no command writes")
    while IFS= read -r command; do
      [ -n "$command" ] || continue
      local from
      from=$(sed -nE 's#.* -E copy(_if_different)? ([^ ]+) [^ ]*/bin/wintun\.dll$#\2#p' <<<"$command")
      if [ -z "$from" ]; then
        problems+=("bin/wintun.dll is written by a command that is not a copy: $command")
      elif ! is_real_wintun "$from"; then
        problems+=("bin/wintun.dll is copied from $from, which is not WireGuard LLC's wintun.dll")
      fi
    done <<<"$writers"
  else
    problems+=("the build puts no wintun.dll beside the program (MIREL_WINTUN_DIR)")
  fi
  if [ -e "$build/bin/wintun.dll" ] && ! is_real_wintun "$build/bin/wintun.dll"; then
    problems+=("$build/bin/wintun.dll is not WireGuard LLC's wintun.dll")
  fi
  if [ -f "$list" ]; then
    grep -qx 'wintun.dll' "$list" || problems+=("the installer's list has no wintun.dll")
    grep -qx 'wintun/LICENSE.txt' "$list" || problems+=("the installer's list has no wintun/LICENSE.txt")
    # What makensis packs: the staged copy, once the installer has been built.
    local packed
    packed=$(sed -nE 's#^ *File "(.*/wintun\.dll)"$#\1#p' "$nsh" 2>/dev/null)
    [ -n "$packed" ] || problems+=("the installer's files pack no wintun.dll")
    if [ -n "$packed" ] && [ -e "$packed" ] && ! is_real_wintun "$packed"; then
      problems+=("the installer packs $packed, which is not WireGuard LLC's wintun.dll")
    fi
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    echo "FAILED: wintun.dll of $build:"
    printf '  %s\n' "${problems[@]}"
    failed=1
  else
    echo "$build: WireGuard LLC's wintun.dll (sha256 $wintun_sha256), no stand-in"
  fi
}
check build/release look real
check build/windows-mingw generated-only
check_installer build/windows-mingw
check_wintun build/windows-mingw
exit $failed
