#!/usr/bin/env bash
# The real Windows program under Wine starts global mode through the tunnel service, end to
# end, in three network namespaces this test creates and removes (laid out as
# orvo_plugin/tests/e2e/tunnel_wine_test.sh's; it never touches the machine's own network):
#   client  Xvfb, Wine (its wineserver started here) running mirel_manager.exe of the demo
#           build, the stand-in service on 127.0.0.1:8443, wintun_bridge;
#   line    microsocks with a user name and password: every line of the stand-in's account;
#   web     a web server that only the line reaches.
# The program logs in, clicks a line in global mode; no tunnel service is installed, so it asks
# to install one, and the test confirms in its dialog. The component installs the service from
# its own folder, here a copy of the program's folder in which the test builds of the service
# (its IP Helper calls recorded) and of wintun.dll (the double, carrying the adapter's packets
# to wintun_bridge's TUN device) stand in place of the shipped ones. Under Wine "runas" runs at
# once. Then the tunnel answers OK, the program reports the connection, curl as nobody reaches
# the web server through the line, and the program's stop ends the tunnel and its device.
#
#   scripts/windows-global-mode-test.sh <demo build> <stand-in service> <folder of the Windows
#       test builds of the service and the double> <wintun_bridge> <the Windows build's Wine prefix>
#
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
e2e="$here/orvo_plugin/tests/e2e"
[ $# -eq 5 ] || { echo "usage: $0 <demo build> <stand-in service> <test builds> <wintun_bridge> <Wine prefix>" >&2; exit 2; }
build="$(cd "$1" && pwd)" service="$2" testBuilds="$3" bridge="$4" prefixFrom="$5"

# Root of the machine, not of a user namespace: network namespaces of its own need it.
read -r inside outside count < /proc/self/uid_map
[ "$(id -u)" -eq 0 ] && [ "$inside $outside $count" = "0 0 4294967295" ] ||
  { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip microsocks curl setpriv Xvfb xdotool import convert wine wineserver /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
for f in "$build/bin/mirel_manager.exe" "$testBuilds/orvo_tunnel_service.exe" "$testBuilds/wintun.dll" "$bridge" "$service"; do
  [ -e "$f" ] || { echo "FAIL: $f is missing (build the debug, windows-mingw and windows-demo presets)"; exit 1; }
done

id=$$
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all HOME="$work/home" USER="$(id -un)"
unset WINEPATH QT_QPA_PLATFORM
# shellcheck source=../orvo_plugin/tests/e2e/wine_netns_common.sh
. "$e2e/wine_netns_common.sh"
wine_netns_names mirel-gm
shots="$build/screens"
mkdir -p "$shots" "$HOME"
program_pid=""

cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  wine_netns_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

wine_netns_make || { echo "FAIL: cannot create namespaces"; exit 1; }
user=tunnel_user password='tunnel-Pa55'

# ---- the line, the web behind it, and the stand-in service whose lines are that line ----
mkdir -p "$work/www"
echo "small file" > "$work/www/small"
inL microsocks -i 0.0.0.0 -p 1080 -u "$user" -P "$password" >"$work/socks.log" 2>&1 &
inW /usr/bin/python3 "$e2e/web_server.py" 10.202.0.2 8000 "$work/www" "$work/web.log" &
/usr/bin/python3 - "$here/standins/mirel_service/demo_data.json" "$work/data.json" "$user" "$password" <<'PY'
import json, sys
data = json.load(open(sys.argv[1], encoding="utf-8"))
for account in data["accounts"]:
    for line in account["lines"]:
        line.update(ip="10.201.0.2", port=1080, account=sys.argv[3], password=sys.argv[4])
json.dump(data, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
PY
# The development CA and the service's certificate of the demo build, which embeds that CA.
certs="$build/dev-certs"
inC "$service" --port 8443 --cert "$certs/server.pem" --key "$certs/server.key" --data "$work/data.json" \
  --control >"$work/service.out" 2>"$work/service.err" &
for _ in $(seq 100); do
  inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null && inW bash -c 'exec 3<>/dev/tcp/10.202.0.2/8000' 2>/dev/null &&
    inC curl -sk -m 1 -o /dev/null https://127.0.0.1:8443/__control/requests && break
  sleep 0.1
done
# Requests the stand-in has seen, by path.
seen() { inC curl -sk -m 5 "https://127.0.0.1:8443/__control/requests" | grep -o "\"path\":\"[^\"]*$1[^\"]*\"" | head -n 1; }

# ---- the adapter's device, and root's (Wine's) traffic kept off it ----
inC "$bridge" "$dev" 47000 10.0.0.1/30 1400 >"$work/bridge.log" 2>&1 &
for _ in $(seq 50); do grep -q ready "$work/bridge.log" && break; sleep 0.1; done
check "the bridge listens, and no device exists before a start" bash -c "grep -q ready '$work/bridge.log' && ! ip netns exec $C ip link show '$dev' >/dev/null 2>&1"
route_root_off_adapter
check "without the tunnel the web server behind the line is unreachable" \
  bash -c "! ip netns exec $C setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 2 -o /dev/null http://10.202.0.2:8000/small"

# ---- a display of its own, before Wine starts (its desktop takes the display it starts with) ----
inC Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/display" &
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.2; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
x() { inC "$@"; }  # X clients reach the display's socket in the client namespace

# ---- Wine, the program's folder and the service's settings ----
wine_prefix_copy "$prefixFrom"
inC wineserver -k 2>/dev/null
inC wineserver -p 60
# Wine's chain engine ignores the exclusive root store through which the demo program trusts
# the development CA: the prefix's machine Root store gets it instead.
inC wine "$build/harness/wine_trust_ca.exe" "$(inC winepath -w "$certs/ca.pem")" >"$work/trust_ca.log" 2>&1 ||
  { echo "FAIL: the development CA could not be put into the prefix's Root store: $(cat "$work/trust_ca.log")"; exit 1; }
profile="$WINEPREFIX/drive_c/users/$USER"
rm -f "$profile/Documents" && mkdir -p "$profile/Documents"
# The copy of the program's folder: what the component installs the service from.
program="$work/program"
cp -a "$build/bin" "$program"
rm -f "$program/orvo_tunnel_service.exe" "$program/wintun.dll"
cp "$testBuilds/orvo_tunnel_service.exe" "$testBuilds/wintun.dll" "$program/"
# The double and the recorder read their settings beside the service, in the folder the
# install makes (it keeps a folder that exists); nothing else lies there before the install.
svc="$WINEPREFIX/drive_c/Program Files/Mirel Manager Service"
mkdir -p "$svc"
printf 'device = %s\nport = 47000\n' "$dev" > "$svc/wintun_double.conf"
printf 'log = Z:%s/iphelper.log\n' "$work" > "$svc/ip_helper_recorder.conf"
check "no tunnel service is installed before the program asks" \
  bash -c "! ip netns exec $C wine sc query MirelManagerTunnel >/dev/null 2>&1 && [ ! -e '$svc/orvo_tunnel_service.exe' ]"

window_of() { x xdotool search --onlyvisible --name '^Mirel Manager$' 2>/dev/null | head -n 1; }
wait_window() {
  for _ in $(seq 1 "$1"); do
    win=$(window_of)
    [ -n "$win" ] && return 0
    sleep 1
  done
  return 1
}
shot() {  # shot <name>: the window as the screen shows it, in <demo build>/screens
  local geometry
  geometry=$(x xdotool getwindowgeometry --shell "$win" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {v[$1]=$2} END {printf "%sx%s+%s+%s", v["WIDTH"], v["HEIGHT"], v["X"], v["Y"]}')
  x import -display "$DISPLAY" -window root -crop "$geometry" +repage "$shots/$1.png"
  echo "screenshot: $shots/$1.png"
}
colourIs() {  # colourIs <screenshot> <x> <y> green|blue: that pixel is clearly of that colour
  convert "$shots/$1.png" -format "%[pixel:p{$2,$3}]" info: 2>/dev/null | awk -F'[(),]' -v want="$4" '
    NF >= 4 { r = $2; g = $3; b = $4 }
    END { exit !(want == "green" ? g > r + 60 && g > b + 40 : b > r + 80 && b > g + 40) }'
}
answered() { tr -d '\r' <"$work/program.log" | sed -n 's/^result://p'; }  # the tunnel's answers, one a line

(cd "$program" && exec ip netns exec "$C" wine "$program/mirel_manager.exe") >"$work/program.log" 2>&1 &
program_pid=$!
wait_window 90 || { echo "FAIL: the program's window did not appear"; cat "$work/program.log"; exit 1; }
sleep 6
x xdotool windowactivate --sync "$win" 2>/dev/null
x xdotool windowfocus --sync "$win" 2>/dev/null
sleep 1
# Under load Wine has dropped the first key typed into a freshly focused window.
x xdotool key BackSpace
sleep 0.5
x xdotool type --delay 60 '13800138000'
x xdotool key Tab
x xdotool type --delay 60 'demo1234'
x xdotool key Return
for _ in $(seq 1 30); do [ -n "$(seen /purchasedIp/mirel/list)" ] && break; sleep 1; done
sleep 4
shot global-mode-main
check "the program logs in and asks for the lines" test -n "$(seen /purchasedIp/mirel/list)"

# ---- global mode (the default): a line, then the service's install ----
x xdotool mousemove --window "$win" 498 584 click 1
for _ in $(seq 1 40); do [ -n "$(answered)" ] && break; sleep 1; done
sleep 2
shot global-mode-install-question
check "the program asks to install the service: its dialog's install button shows" \
  colourIs global-mode-install-question 704 498 blue
check "without the service the tunnel says it needs it (got: $(answered | head -n 1))" \
  bash -c "[[ \"\$1\" == *service* ]]" _ "$(answered | head -n 1)"
# The dialog opens with the focus on its install button.
x xdotool key space
for _ in $(seq 1 60); do answered | grep -qx OK && break; sleep 1; done
answers="$(answered | tr '\n' ' ')"
check "after the install the tunnel answers OK (answers: $answers)" bash -c '[[ "$1" == *" OK " ]]' _ " $answers"
check "the service is installed from the program's folder: the test's service and double" \
  bash -c "cmp -s '$svc/orvo_tunnel_service.exe' '$testBuilds/orvo_tunnel_service.exe' && cmp -s '$svc/wintun.dll' '$testBuilds/wintun.dll'"

# The ring of the connection's state, left of its middle: green while connected.
ringIsGreen() { colourIs "$1" 890 302 green; }
# Every route the engine added it deleted, and it cleared the adapter's DNS and its filters.
undone() {
  local log="$work/iphelper.log" what verb rest
  grep -qxF "dns cleared" "$log" && grep -qxF "filters removed" "$log" || return 1
  while read -r what verb rest; do
    [ "$what $verb" = "route add" ] || continue
    grep -qxF "route delete $rest" "$log" || return 1
  done < "$log"
}
notGreen() { ! ringIsGreen "$1"; }
button() { x xdotool mousemove --window "$win" 1007 784 click 1; }  # 开启加速 / 停止加速 below the line's card
connected() {  # connected <what>: the program shows the connection, and traffic takes the line
  local what="$1" before seenByWeb body
  for _ in $(seq 1 20); do [ -n "$(seen /accelerate/other/start)" ] && break; sleep 1; done
  check "$what: the program reports the connection to the service" test -n "$(seen /accelerate/other/start)"
  sleep 1
  shot "global-mode-connected-$2"
  check "$what: the window shows it connected" ringIsGreen "global-mode-connected-$2"
  check "$what: a session runs through the double" test "$(grep -c "session started" "$work/bridge.log")" -eq "$2"
  for _ in $(seq 1 20); do grep -q "^route add 128.0.0.0/1 adapter" "$work/iphelper.log" 2>/dev/null && break; sleep 0.5; done
  applyRoutes
  before=$(grep -c "connected to 10.202.0.2:8000" "$work/socks.log")
  seenByWeb=$(cat "$work/web.log" 2>/dev/null | grep -c "^10.202.0.1 GET /small")
  body="$(app curl -s -m 10 http://10.202.0.2:8000/small)"
  check "$what: curl as nobody reaches the web server behind the line" test "$body" = "small file"
  check "$what: the line's SOCKS5 log names the connection" \
    test "$(grep -c "connected to 10.202.0.2:8000" "$work/socks.log")" -gt "$before"
  check "$what: the web server sees the line's address" \
    test "$(grep -c "^10.202.0.1 GET /small" "$work/web.log")" -gt "$seenByWeb"
}
stopped() {  # stopped <what>: 停止加速 ends the tunnel, its device and its routes
  local what="$1"
  button
  for _ in $(seq 1 30); do [ "$(grep -c "session ended" "$work/bridge.log")" -eq "$2" ] && noDevice && break; sleep 0.2; done
  check "$what: the session on the adapter ends" test "$(grep -c "session ended" "$work/bridge.log")" -eq "$2"
  check "$what: the device goes away" noDevice
  check "$what: the service takes back what it asked of the system: routes, DNS, filters" undone
  check "$what: nothing answers through the device any more" \
    bash -c "! ip netns exec $C setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 2 -o /dev/null http://10.202.0.2:8000/small"
  sleep 1
  shot "global-mode-stopped-$2"
  check "$what: the window no longer shows it connected" notGreen "global-mode-stopped-$2"
  : > "$work/iphelper.log"
}
connected "the first start" 1
stopped "the first stop" 1

# 开启加速 with the line chosen: the installed service answers at once, without a question.
inC curl -sk -m 5 -X POST "https://127.0.0.1:8443/__control/reset" >/dev/null
button
for _ in $(seq 1 40); do [ "$(answered | wc -l)" -ge 3 ] && break; sleep 1; done
check "开启加速 starts the tunnel through the installed service (third answer: $(answered | sed -n 3p))" \
  test "$(answered | sed -n 3p)" = OK
connected "开启加速" 2
stopped "the second stop" 2

if [ "$failures" -gt 0 ]; then
  echo "--- program"; tail -n 40 "$work/program.log"; echo "--- bridge"; cat "$work/bridge.log"
  echo "--- iphelper"; cat "$work/iphelper.log" 2>/dev/null; echo "--- service"; tail -n 20 "$work/service.err"
  echo "--- refused"; cat "$svc/"*.refused 2>/dev/null
  echo "--- the program's log"; tail -n 30 "$profile/AppData/Roaming/MirelManager/mirel_manager.log" 2>/dev/null
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
