#!/usr/bin/env bash
# Runs the real Windows program under Wine (Xvfb) against the stand-in service:
#   1. the program of <demo build>/bin starts with nothing but its own folder to load DLLs from
#      (no WINEPATH: the folder's list of Qt and runtime DLLs is complete), shows the login page,
#      logs in with the demo account by keyboard and shows the main page with the demo lines;
#      a screenshot of each lands in <demo build>/screens/;
#      after the steps below (a connection attempt among them), the program is closed the way a
#      user closes it (Alt+F4, "确定") and must end by itself within 20 s;
#   2. the user profile of the Wine prefix is a Chinese name with a character outside the
#      ANSI code page, so the store in Documents is written under such a path, and so are the
#      tunnel's file (a line clicked in global mode: the tunnel answers after checking the line
#      the file names and has removed the file; Wine cannot start the tunnel, which must not
#      count as connected) and the icon of a program from that profile added in per-application
#      mode through the open-file dialog (screenshots of both);
#   3. with an installer given: it refuses Windows 7 (Wine's default version); on Windows 10 it
#      installs silently (/S) without administrator rights into the user's programs folder with a
#      Start-menu shortcut, the installed program starts with the product's icon; installed again
#      while the program runs, the installer ends the program through its own window and replaces
#      every file; with a file held open by another program the installer and the uninstaller end
#      with an error; the uninstaller, run while the program runs, ends it, removes every
#      installed file, the start-with-system entry and config.conf, and leaves the user's store
#      and the programs' icons alone;
#   4. scripts/windows-global-mode-test.sh: global mode through the tunnel service, end to end.
#
#   scripts/windows-client-test.sh <demo build> <stand-in service program> [<installer> <file list>]
#
# Runs in a network namespace of its own (loopback only), so that the stand-in can listen on
# the port built into the demo program whatever else runs on this machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ -z "${MIREL_WINDOWS_TEST_NETNS:-}" ]; then
  export MIREL_WINDOWS_TEST_NETNS=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- "$0" "$@"
  fi
  exec unshare --map-root-user --net -- "$0" "$@"
fi
ip link set lo up

[ $# -eq 2 ] || [ $# -eq 4 ] || { echo "usage: $0 <demo build> <stand-in service> [<installer> <file list>]" >&2; exit 2; }
build=$(cd "$1" && pwd)
service=$2
installer=${3:+$(realpath "$3")}
file_list=${4:+$(realpath "$4")}
program="$build/bin/mirel_manager.exe"
shots="$build/screens"
work="$build/windows-client-test"
certs="$build/dev-certs"
[ -f "$program" ] || { echo "no $program (build the windows-demo preset)" >&2; exit 2; }
[ -x "$service" ] || { echo "no stand-in service $service" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work" "$shots"

export WINEDEBUG=-all
export WINEPREFIX="$work/prefix"
unset WINEPATH QT_QPA_PLATFORM
# The profile folder takes the user name: Chinese, with "ł" from no ANSI code page of Chinese
# or Western Windows.
profile_user="测试用户ł"
export USER="$profile_user" LOGNAME="$profile_user"

pids=()
failed=0
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; failed=1; }

# A display of its own: Xvfb picks a free number.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/display" &
pids+=($!)
for i in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.2; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

# The stand-in service with the demo data, where the demo program looks for it.
"$service" --port 8443 --cert "$certs/server.pem" --key "$certs/server.key" \
  --data "$here/standins/mirel_service/demo_data.json" --control >"$work/service.out" 2>"$work/service.err" &
pids+=($!)

# The SOCKS5 server the demo lines point at, so that their latency is measured through it.
if command -v microsocks >/dev/null; then
  microsocks -i 127.0.0.1 -p 10800 -u mirel_demo -P demo-socks-5588 >/dev/null 2>&1 &
  pids+=($!)
fi

echo "windows-client-test: making the Wine prefix (user $profile_user)"
# Wine links the profile's Documents to $HOME/Documents: a home of the test's own, and a real
# folder under the profile instead of the link, so that the store lies under the profile path.
export HOME="$work/home"
mkdir -p "$HOME"
wineboot --init >/dev/null 2>&1 || true
wineserver -w || true
# Wine's chain engine ignores the exclusive root store through which the demo program trusts
# the development CA: the prefix's machine Root store gets it instead (Windows needs no such step).
wine "$build/harness/wine_trust_ca.exe" "$(winepath -w "$certs/ca.pem")" >"$work/trust_ca.log" 2>&1 ||
  fail "the development CA could not be put into the prefix's Root store: $(cat "$work/trust_ca.log")"
profile="$WINEPREFIX/drive_c/users/$profile_user"
[ -d "$profile" ] || fail "no profile folder $profile"
rm -f "$profile/Documents"
mkdir -p "$profile/Documents"
documents_unix="$profile/Documents"
appdata_unix="$profile/AppData/Roaming"
local_appdata_unix="$profile/AppData/Local"
start_menu_unix="$appdata_unix/Microsoft/Windows/Start Menu/Programs"

# The id of the program's window once it is mapped, else empty.
window_of() { xdotool search --onlyvisible --name '^Mirel Manager$' 2>/dev/null | head -n 1; }
wait_window() {
  local i
  for i in $(seq 1 "$1"); do
    win=$(window_of)
    [ -n "$win" ] && return 0
    sleep 1
  done
  return 1
}
# A screenshot of the window from the X server's frame buffer (the root window, cut to the
# program's window): what the screen really shows.
shot() {
  local name=$1 geometry
  geometry=$(xdotool getwindowgeometry --shell "$win" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {v[$1]=$2} END {printf "%sx%s+%s+%s", v["WIDTH"], v["HEIGHT"], v["X"], v["Y"]}')
  import -display "$DISPLAY" -window root -crop "$geometry" +repage "$shots/$name.png"
  # A black or single-coloured picture is not a drawn page.
  local colours
  colours=$(convert "$shots/$name.png" -format '%k' info:)
  echo "windows-client-test: $shots/$name.png ($geometry, $colours colours)"
  [ "$colours" -gt 50 ] || fail "$name.png shows no drawn page ($colours colours)"
}
# Requests the stand-in has seen, by path.
seen() { curl -sk "https://127.0.0.1:8443/__control/requests" | grep -o "\"path\":\"[^\"]*$1[^\"]*\"" | head -n 1; }

run_program() {  # run_program <program> <log>; its process is $program_pid
  (cd "$(dirname "$1")" && exec wine "$1") >"$2" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
}

echo "windows-client-test: starting $program"
run_program "$program" "$work/program.log"
if ! wait_window 90; then
  fail "the program's window did not appear"
  cat "$work/program.log"
  exit 1
fi
# The splash waits 1.5 s, then the login page (no session yet).
sleep 6
shot windows-login

# Log in by keyboard: the password form is first; its phone field has the focus.
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool windowfocus --sync "$win" 2>/dev/null || true
sleep 1
# Under load Wine has dropped the first key typed into a freshly focused window: a key that
# changes nothing in the empty field goes first.
xdotool key BackSpace
sleep 0.5
xdotool type --delay 60 '13800138000'
xdotool key Tab
xdotool type --delay 60 'demo1234'
sleep 0.5
shot windows-login-filled
xdotool key Return
# The answer of a failed login shows as a toast for 1.5 s.
sleep 1
shot windows-login-sent
for i in $(seq 1 30); do
  [ -n "$(seen /purchasedIp/mirel/list)" ] && break
  sleep 1
done
sleep 4
shot windows-main
[ -n "$(seen /customer/mirel/loginC)" ] || fail "the program sent no login request"
[ -n "$(seen /purchasedIp/mirel/list)" ] || fail "the main page asked for no lines"
store="$documents_unix/MirelStorage.gs"
if [ -f "$store" ]; then
  echo "windows-client-test: the store is in $store"
else
  fail "no store at $store"
fi

# Global mode (the default): a line clicked while disconnected starts acceleration: the program
# writes the tunnel's file into its folder under the profile's roaming folder and hands its path
# to the tunnel, which reads it and removes it (it holds the line's password). Wine has no
# wintun driver, so the tunnel cannot start: the attempt must end without the service ever being
# told of a connection. What the file held shows in the tunnel's answer: it checked the line's
# SOCKS5 server with the file's host, port, user name and password (microsocks takes only the
# demo line's), which a wrong or unread file never gets past.
config="$appdata_unix/MirelManager/config.conf"
echo "windows-client-test: starting global mode with the third line (the first has expired)"
xdotool mousemove --window "$win" 498 584 click 1
answer=""
for i in $(seq 1 40); do
  answer=$(tr -d '\r' <"$work/program.log" | sed -n 's/^result://p' | head -n 1)
  [ -n "$answer" ] && break
  sleep 1
done
for i in $(seq 1 30); do
  [ -n "$(seen /local/check-ip)" ] && break
  sleep 1
done
sleep 2
shot windows-global-start
if [ -z "$answer" ]; then
  fail "the program did not say what the tunnel answered"
else
  echo "windows-client-test: the tunnel answered: $answer"
  case "$answer" in
    OK) fail "the tunnel reported a start, which Wine cannot give" ;;
    UNAUTHORIZED* | "line unreachable"* | "bad configuration"* | "no configuration file"* | "the configuration file"* | "bad arguments"*)
      fail "the tunnel did not get the line's content from config.conf: $answer" ;;
  esac
fi
[ -d "$appdata_unix/MirelManager" ] || fail "no application-support folder at $appdata_unix/MirelManager"
[ ! -e "$config" ] || fail "config.conf is still in $config after the tunnel read it"
[ -z "$(seen /accelerate/other/start)" ] || fail "the program reported a connection that the tunnel never made"

# Per-application mode: a program that lives in the profile (a small one made here, with a
# known icon) is added through the page's add picture and the open-file dialog; the program
# extracts its icon into its icon folder under the profile and shows it in the list.
echo "windows-client-test: adding a program from the profile in per-application mode"
icon_dir="$work/icon-program"
mkdir -p "$icon_dir" "$profile/Desktop"
echo 'int main(void) { return 0; }' >"$icon_dir/main.c"
python3 "$here/orvo_process_plugin/helpers/tests/make_test_icon.py" "$icon_dir/app.ico" 32:32 128:32
echo '1 ICON "app.ico"' >"$icon_dir/app.rc"
x86_64-w64-mingw32-windres -I "$icon_dir" -i "$icon_dir/app.rc" -o "$icon_dir/app.res.o"
x86_64-w64-mingw32-gcc -o "$profile/Desktop/加速器ł.exe" "$icon_dir/main.c" "$icon_dir/app.res.o"
icon_file="$appdata_unix/MirelManager/appsIconDic/加速器ł_icon.png"
xdotool mousemove --window "$win" 120 188 click 1   # the sidebar's proxy settings entry
sleep 2
xdotool mousemove --window "$win" 1198 146 click 1  # the per-application card's switch
sleep 2
shot windows-per-app-empty
xdotool mousemove --window "$win" 764 520 click 1   # the large add picture
sleep 4
xdotool type --delay 60 'C:\users\'"$profile_user"'\Desktop\加速器ł.exe'
sleep 1
xdotool key Return
for i in $(seq 1 20); do
  [ -s "$icon_file" ] && break
  sleep 1
done
sleep 3
shot windows-per-app-added
if [ -s "$icon_file" ] && [ "$(head -c 4 "$icon_file" | od -An -tx1 | tr -d ' ')" = 00000100 ]; then
  echo "windows-client-test: the icon was extracted to $icon_file"
else
  fail "no icon (an ICO image) at $icon_file"
fi
# The first item's icon is drawn from that file: 40,20 into it the test icon is red 0xC0,
# green 2*2y and blue 2*2x of its 128-pixel grid, drawn at 64 pixels.
drawn=$(convert "$shots/windows-per-app-added.png" -format '%[pixel:p{361,358}]' info: 2>/dev/null)
echo "$drawn" | awk -F'[(),]' '{ d = ($2-192)^2 + ($3-80)^2 + ($4-160)^2; exit !(NF >= 4 && d < 300) }' ||
  fail "the list does not show the extracted icon (found $drawn where the icon belongs)"

# The program ends the way a user ends it: Alt+F4 asks the close question, which opens with
# the focus on "确定", Space presses it; the process must then be gone within 20 s.
echo "windows-client-test: closing the program"
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key alt+F4
sleep 2
shot windows-close-question
xdotool key space
ended=""
for i in $(seq 1 40); do
  if ! kill -0 "$program_pid" 2>/dev/null; then ended=$i; break; fi
  sleep 0.5
done
if [ -n "$ended" ]; then
  echo "windows-client-test: the program ended about $((ended / 2)) s after its close was confirmed"
else
  fail "the program did not end within 20 s after its close was confirmed"
  wine taskkill /f /im mirel_manager.exe >/dev/null 2>&1 || true
  sleep 1
fi

# The program's own network watch (the MinGW Qt has no network-information backend), through
# its transport module: a link of this namespace with a default route comes up, then goes down.
# Wine sends no change notifications, so this also shows the watch's own polling.
probe="$build/harness/reachability_probe.exe"
if [ -f "$probe" ]; then
  echo "windows-client-test: the network watch"
  (WINEPATH="$(winepath -w "$build/bin")" exec wine "$probe" "$(winepath -w "$build/bin")") \
    >"$work/probe.out" 2>"$work/probe.err" &
  probe_pid=$!
  pids+=($probe_pid)
  said() {  # said <line> <seconds>: whether the probe printed the line within the time
    local i
    for i in $(seq 1 "$(($2 * 5))"); do
      tr -d '\r' <"$work/probe.out" 2>/dev/null | grep -qx "$1" && return 0
      sleep 0.2
    done
    return 1
  }
  if said watching 60; then
    ip link add mirel0 type veth peer name mirel1
    ip link set mirel1 up
    ip addr add 192.0.2.2/24 dev mirel0
    ip link set mirel0 up
    ip route add default via 192.0.2.1 dev mirel0
    said online 15 || fail "the network watch did not see the network come up"
    ip link set mirel0 down
    said offline 15 || fail "the network watch did not see the network go down"
    ip link del mirel0
  else
    fail "the network watch did not start: $(cat "$work/probe.err")"
  fi
  kill "$probe_pid" 2>/dev/null || true
  wine taskkill /f /im reachability_probe.exe >/dev/null 2>&1 || true
fi

if [ -n "$installer" ]; then
  target="$local_appdata_unix/Programs/Mirel Manager"
  target_win=$(winepath -w "$target")
  shortcut="$start_menu_unix/Mirel Manager.lnk"
  stage="$(dirname "$file_list")/stage"  # what the installer packed
  run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  # Whether a Wine process of ours has ended within the time: its exit code in $ended_code.
  ended_within() {  # ended_within <pid> <seconds>
    local i
    for i in $(seq 1 "$(($2 * 2))"); do
      if ! kill -0 "$1" 2>/dev/null; then
        ended_code=0
        wait "$1" 2>/dev/null || ended_code=$?
        return 0
      fi
      sleep 0.5
    done
    return 1
  }
  start_installed() {  # start_installed <log>: the installed program, its window in $win
    run_program "$target/mirel_manager.exe" "$1"
    wait_window 90 || { fail "the installed program's window did not appear"; return 1; }
    sleep 3
  }

  # Wine says Windows 7 unless told otherwise: the installer refuses it (exit code 3).
  echo "windows-client-test: the installer on Windows 7"
  code=0
  wine "$installer" /S >"$work/install-win7.log" 2>&1 || code=$?
  wineserver -w || true
  [ "$code" = 3 ] || fail "the installer on Windows 7 ended with $code instead of refusing (3)"
  [ ! -e "$target" ] || fail "the installer on Windows 7 installed into $target"
  # Windows 10 from here on, as Qt 6 needs.
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1 || fail "Wine cannot be set to Windows 10"
  wineserver -w || true

  echo "windows-client-test: installing $installer silently"
  wine "$installer" /S >"$work/install.log" 2>&1 || fail "the installer failed (exit code $?)"
  wineserver -w || true
  while read -r f; do
    [ -n "$f" ] || continue
    if [ ! -f "$target/$f" ]; then
      fail "not installed: $f"
    elif [ "$f" != Uninstall.exe ] && [ -d "$stage" ] && ! cmp -s "$target/$f" "$stage/$f"; then
      fail "installed $f is not the packed one"
    fi
  done <"$file_list"
  [ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
  [ ! -e "$target/JSBProxy64.dll" ] || fail "the installer shipped the stand-in JSBProxy64.dll"
  [ "$(sha256sum "$target/wintun.dll" 2>/dev/null | cut -d' ' -f1)" = e5da8447dc2c320edc0fc52fa01885c103de8c118481f683643cacc3220dafce ] ||
    fail "the installed wintun.dll is not WireGuard LLC's"

  echo "windows-client-test: starting the installed program"
  if start_installed "$work/installed.log"; then
    shot windows-installed
    # The window's icon, as Wine hands it to the X server from the program's icon resource
    # (IDI_ICON1): mostly the brand tile's blue.
    icon=$(xprop -id "$win" -notype 32c _NET_WM_ICON 2>/dev/null | tr -d ',' | awk '{
      for (i = 5; i <= NF && i < 5 + $3 * $4; i++) { v = $i + 0; a = int(v / 16777216) % 256;
        r = int(v / 65536) % 256; g = int(v / 256) % 256; b = v % 256;
        if (a > 200) { n++; if (b > 200 && r < 120 && g > 70 && g < 160) blue++ } }
      if (n) printf "%d %d", n, blue }' || true)
    read -r opaque blue <<<"${icon:-0 0}"
    echo "windows-client-test: the window's icon: $opaque opaque pixels, $blue brand blue"
    [ "$opaque" -gt 0 ] && [ $((blue * 2)) -gt "$opaque" ] || fail "the window does not show the product's icon"
  fi

  # Installing over the running program: the installer asks it to end through its window (it
  # ends by itself, exit code 0) and then replaces every file. Each installed file is dated
  # 2001 first; a file the installer did not write keeps that date.
  echo "windows-client-test: installing again while the program runs"
  find "$target" -type f -exec touch -d '2001-01-01 00:00' {} +
  code=0
  wine "$installer" /S >"$work/install-running.log" 2>&1 || code=$?
  [ "$code" = 0 ] || fail "the installer over the running program ended with exit code $code"
  if ended_within "$program_pid" 30; then
    [ "$ended_code" = 0 ] || fail "the program asked to end by the installer ended with exit code $ended_code"
  else
    fail "the installer left the program running"
    wine taskkill /f /im mirel_manager.exe >/dev/null 2>&1 || true
  fi
  wineserver -w || true
  stale=$(find "$target" -type f ! -newermt '2001-01-02' | sed "s#^$target/##" | tr '\n' ' ')
  [ -z "$stale" ] || fail "the installer over the running program did not replace: $stale"

  # A file held open by another program cannot be written or removed: the installer and the
  # uninstaller end with an error (and the uninstaller keeps itself) instead of reporting success.
  echo "windows-client-test: installing and uninstalling while another program holds a file"
  cat >"$work/holder.c" <<'C'
#include <stdio.h>
#include <windows.h>
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  puts("holding");
  fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
C
  x86_64-w64-mingw32-gcc -municode -o "$work/holder.exe" "$work/holder.c"
  wine "$work/holder.exe" "$target_win\\Qt6Core.dll" >"$work/holder.out" 2>&1 &
  pids+=($!)
  for i in $(seq 1 40); do grep -q holding "$work/holder.out" 2>/dev/null && break; sleep 0.5; done
  if grep -q holding "$work/holder.out"; then
    code=0
    wine "$installer" /S >"$work/install-held.log" 2>&1 || code=$?
    [ "$code" != 0 ] || fail "the installer reported success although Qt6Core.dll could not be written"
    # _?= runs the uninstaller in place, so that its exit code is the run's. It must be the
    # command line's unquoted end: the path goes in as words, which Wine joins with blanks.
    read -r -a in_place <<<"_?=$target_win"
    code=0
    wine "$target/Uninstall.exe" /S "${in_place[@]}" >"$work/uninstall-held.log" 2>&1 || code=$?
    [ "$code" != 0 ] || fail "the uninstaller reported success although Qt6Core.dll could not be removed"
    [ -f "$target/Uninstall.exe" ] || fail "the uninstaller that could not finish removed itself"
    [ -f "$target/Qt6Core.dll" ] || fail "the held Qt6Core.dll is gone"
  else
    fail "the test's program could not hold Qt6Core.dll: $(cat "$work/holder.out")"
  fi
  wine taskkill /f /im holder.exe >/dev/null 2>&1 || true
  wineserver -w || true
  # Back to a whole installation for the uninstaller below.
  wine "$installer" /S >"$work/install-again.log" 2>&1 || fail "the installer failed once nothing held its files"
  wineserver -w || true

  # Uninstalling while the program runs, with its start-with-system entry on and a tunnel file
  # left behind: the program is asked to end, every installed file goes, and so do the entry
  # and config.conf; the user's store and the programs' icons stay.
  echo "windows-client-test: uninstalling while the program runs"
  wine reg add "$run_key" /v MirelManager /d "\"$target_win\\mirel_manager.exe\"" /f >/dev/null 2>&1 ||
    fail "the Run value could not be set"
  printf 'left behind\n' >"$config"
  start_installed "$work/installed-2.log" || true
  # The uninstaller copies itself away and runs from there.
  wine "$target/Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the uninstaller failed"
  if ended_within "$program_pid" 40; then
    [ "$ended_code" = 0 ] || fail "the program asked to end by the uninstaller ended with exit code $ended_code"
  else
    fail "the uninstaller left the program running"
    wine taskkill /f /im mirel_manager.exe >/dev/null 2>&1 || true
  fi
  wineserver -w || true
  [ ! -e "$target" ] || fail "the uninstaller left: $(find "$target" | tr '\n' ' ')"
  [ ! -e "$shortcut" ] || fail "the uninstaller left the shortcut"
  [ -f "$store" ] || fail "the uninstaller removed the user's store"
  [ -s "$icon_file" ] || fail "the uninstaller removed the programs' icons"
  [ ! -e "$config" ] || fail "the uninstaller left config.conf"
  if wine reg query "$run_key" /v MirelManager >/dev/null 2>&1; then
    fail "the uninstaller left the start-with-system entry"
  fi
fi

# Global mode end to end: the program installs the tunnel service and connects through it, in
# network namespaces of the stage's own (root of the machine only, skipped otherwise), with the
# windows-mingw preset's test builds of the service and the wintun double and the debug
# preset's bridge.
echo "windows-client-test: global mode through the tunnel service"
stage_start=$SECONDS
code=0
"$here/scripts/windows-global-mode-test.sh" "$build" "$service" "$here/build/windows-mingw/orvo_plugin/tests/wine_e2e" \
  "$here/build/debug/orvo_plugin/tests/wintun_bridge" "$here/build/windows-mingw/wine-prefix" 2>&1 | sed 's/^/  /' ||
  code=$?
case "$code" in
  0) echo "windows-client-test: global mode through the tunnel service took $((SECONDS - stage_start)) s" ;;
  77) echo "windows-client-test: global mode through the tunnel service skipped" ;;
  *) fail "global mode through the tunnel service (exit code $code)" ;;
esac

if [ "$failed" = 0 ]; then
  echo "windows-client-test: passed"
else
  echo "windows-client-test: failed"
fi
exit "$failed"
