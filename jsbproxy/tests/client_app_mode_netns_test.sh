#!/usr/bin/env bash
# The real program in per-application mode, end to end: mirel_manager (this build) runs under
# Xvfb as a user the test makes, in that user's delegated cgroup, with libJSBProxy64 and the
# helper's own copy (capability set on the copy), in network namespaces the test makes and
# removes:
#   client  the program, its display, the stand-in service on loopback (its lines point at the
#           line below); cgroup2 mounted at /sys/fs/cgroup in its own mount namespace;
#   line    microsocks (user name and password), a direct web server 10.203.0.1;
#   web     the web server behind the line, 10.202.0.2 (the line does not forward: only the
#           SOCKS server reaches it).
# curl is on the stored program list and the stored mode is per-application; the test logs in
# by keyboard, clicks 开启加速 where it is drawn, checks that curl goes through the line while
# wget arrives directly, clicks 停止加速 and checks that curl is back on the machine's network
# and nothing of the mode is left.
# Usage: client_app_mode_netns_test.sh <mirel_manager> <stand-in mirel_service> <dev-certs folder>
#        <folder with libJSBProxy64.so and orvo_tunnel_helper> [<folder for the screen of a failure>]
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/app_mode_common.sh"

if [ "${1:-}" = --inner ]; then
  # ---- the client side, in the client namespace ----
  clientMounts || exit 1
  cg=/sys/fs/cgroup/$cgname
  asUser() { setpriv --reuid="$user" --regid=nogroup --init-groups --inh-caps=-all /usr/bin/env HOME="$home" "$@"; }
  # What the program showed or logged of a failed start: the test fails with it.
  logText() { find "$home" -name '*.log' -type f -exec cat {} + 2>/dev/null; }
  programSays() {
    echo "--- the program's output (last lines) ---"; tail -n 30 "$work/program.log"
    find "$home" -name '*.log' -type f -exec tail -n 30 {} + 2>/dev/null
    echo "--- end ---"
  }
  # The toast itself is not logged: its reason is, in the program's log file ("connection
  # start failed: ..."); the screen goes beside the build.
  giveUp() {
    local said
    said=$(logText | grep -o "connection start failed: .*\|reconnect refused: .*" | tail -n 1)
    [ -n "${DISPLAY:-}" ] && import -display "$DISPLAY" -window root "$shots/client_app_mode_e2e-failed.png" 2>/dev/null &&
      echo "the screen: $shots/client_app_mode_e2e-failed.png"
    fail "$1${said:+ (the program: $said)}"; programSays; exit 1
  }
  lineCount() { grep -c "10.202.0.2" "$work/socks.log"; }
  seen() { { curl -sk "https://127.0.0.1:8443/__control/requests" | grep -o "\"path\":\"[^\"]*$1" || true; } | wc -l; }
  # curl reads its address from standard input after a pause: by then the library's scan
  # (about once a second) has it in the programs' cgroup.
  userCurl() { (sleep 1.5; echo "url = \"$1\"") | asUser curl -s -m 6 -K -; }

  ip link set lo up
  "$service" --port 8443 --cert "$certs/server.pem" \
    --key "$certs/server.key" --data "$work/data.json" --control >"$work/service.log" 2>&1 &
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/display" &
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.2; done
  [ -s "$work/display" ] || giveUp "Xvfb did not start"
  export DISPLAY=":$(head -n 1 "$work/display")"
  for _ in $(seq 50); do curl -sk -o /dev/null https://127.0.0.1:8443/__control/requests && break; sleep 0.1; done

  # The program, as the user, in the user's own cgroup; the library is found on the search
  # path (nothing of that name lies beside the debug program).
  echo $$ > "$cg/user/session/cgroup.procs"
  asUser QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home/run" LD_LIBRARY_PATH="$cap" \
    "$program" >"$work/program.log" 2>&1 &
  app=$!
  win=""
  for _ in $(seq 60); do
    win=$(xdotool search --onlyvisible --name '^Mirel Manager$' 2>/dev/null | head -n 1)
    [ -n "$win" ] && break; sleep 0.5
  done
  [ -n "$win" ] || giveUp "the program showed no window"
  sleep 3  # the splash, then the login page
  xdotool windowactivate --sync "$win" 2>/dev/null; xdotool windowfocus --sync "$win" 2>/dev/null
  xdotool key BackSpace
  xdotool type --delay 30 '13800138000'; xdotool key Tab; xdotool type --delay 30 'demo1234'; xdotool key Return
  for _ in $(seq 40); do [ "$(seen /purchasedIp/mirel/list)" -gt 0 ] && break; sleep 0.5; done
  [ "$(seen /purchasedIp/mirel/list)" -gt 0 ] || giveUp "the program did not log in (no line list asked for)"
  sleep 1

  # 开启加速: the accent blue in the lower part of the connection panel, as drawn (a busy
  # machine may still be drawing the page: looked for a few times).
  for _ in $(seq 10); do
    import -display "$DISPLAY" -window root "$work/main.png"
    geometry=$(xdotool getwindowgeometry --shell "$win" |
      awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {v[$1]=$2} END {printf "%sx%s+%s+%s", v["WIDTH"], v["HEIGHT"], v["X"], v["Y"]}')
    IFS='x+' read -r ww wh wx wy <<<"$geometry"
    px=$((wx + ww * 750 / 1280)); py=$((wy + wh / 2))
    box=$(convert "$work/main.png" -crop "$((wx + ww - px))x$((1080 - py))+$px+$py" +repage \
      -fill black +opaque '#2065FC' -fill white -opaque '#2065FC' -format '%@' info:)
    IFS='x+' read -r bw bh bx by <<<"$box"
    [ "${bw:-0}" -ge 100 ] && [ "${bh:-0}" -ge 20 ] && break
    sleep 0.5
  done
  [ "${bw:-0}" -ge 100 ] && [ "${bh:-0}" -ge 20 ] || giveUp "no accelerate button on the screen ($box)"
  cx=$((px + bx + bw / 2)); cy=$((py + by + bh / 2))
  xdotool mousemove "$cx" "$cy" click 1
  # Until the library has the list, or the start has failed (the screen then still shows why).
  for _ in $(seq 60); do
    grep -q "^proxyResult:" "$work/program.log" && break
    logText | grep -q "connection start failed\|连接失败" && break
    sleep 0.25
  done
  sleep 0.5
  grep -q "^proxyResult:true" "$work/program.log" || giveUp "开启加速 did not hand curl to the library"
  check "the program handed curl to the library" grep -q "^addProcess:\[curl\]" "$work/program.log"
  # The library the program loaded: the product's, from the test's copy, not the stand-in.
  libs=$(grep -o '/[^ ]*libJSBProxy64\.so' "/proc/$app/maps" 2>/dev/null | sort -u)
  [ -z "$libs" ] && for p in $(pgrep -P "$app") $(pgrep -u "$user"); do
    libs=$(grep -o '/[^ ]*libJSBProxy64\.so' "/proc/$p/maps" 2>/dev/null | sort -u); [ -n "$libs" ] && break
  done
  check "the program loaded the product's library ($libs)" test "$libs" = "$cap/libJSBProxy64.so"
  check "  which made the programs' cgroup" test -d "$cg/user/mirel-apps"

  before=$(lineCount)
  check "listed curl reaches the server behind the line" test "$(userCurl http://10.202.0.2:8000/page)" = "line page"
  check "  the line's log names it" test "$(lineCount)" -gt "$before"
  check "  the web server saw the line's address" grep -q "^10.202.0.1 GET /page" "$work/web.log"
  : > "$work/direct.log"
  check "wget, not listed, arrives directly" test "$(asUser wget -q -T 5 -O- http://10.203.0.1:8000/page)" = "direct page"
  check "  from the client's own address" grep -q "^10.201.0.1 GET /page" "$work/direct.log"

  # 停止加速: the same button.
  xdotool mousemove "$cx" "$cy" click 1
  for _ in $(seq 60); do grep -q "^stop res : " "$work/program.log" && break; sleep 0.25; done
  grep -q "^stop res : true" "$work/program.log" || giveUp "停止加速 did not stop the library's mode"
  sleep 0.5
  before=$(lineCount)
  check "after 停止加速 curl no longer reaches the server behind the line" test -z "$(userCurl http://10.202.0.2:8000/page)"
  check "  and the line saw nothing of it" test "$(lineCount)" -eq "$before"
  : > "$work/direct.log"
  check "  curl arrives directly" test "$(userCurl http://10.203.0.1:8000/page)" = "direct page"
  check "  from the client's own address" grep -q "^10.201.0.1 GET /page" "$work/direct.log"
  check "  no programs' cgroup" test ! -e "$cg/user/mirel-apps"
  check "  no device" test -z "$(ip -o link show type tun)"
  check "  no nftables table" test -z "$(nft list ruleset 2>&1)"
  check "  no rule" test "$(ip rule | wc -l)" -eq 3
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
  [ "$failures" -eq 0 ] || programSays
  exit $((failures > 0))
fi

[ $# -eq 4 ] || [ $# -eq 5 ] ||
  { echo "usage: $0 <program> <stand-in service> <dev-certs folder> <library folder> [<screen folder>]" >&2; exit 2; }
export program="$(realpath "$1")" service="$(realpath "$2")" certs="$(cd "$3" && pwd)"
lib="$(cd "$4" && pwd)"
export shots="$(cd "${5:-.}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tree="$(cd "$here/../.." && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip microsocks curl wget nft setcap setpriv useradd groupadd python3 findmnt Xvfb xdotool import convert pgrep; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
cg2=$(findmnt -t cgroup2 -n -o TARGET | head -n 1)
[ -n "$cg2" ] || { echo "SKIP: no cgroup2 on this machine"; exit 77; }
[ -x "$program" ] && [ -x "$service" ] || { echo "FAIL: no program $program or stand-in service $service"; exit 1; }

id=$$
C="jsbc-e2e-$id-c" L="jsbc-e2e-$id-l" W="jsbc-e2e-$id-w"
user="jsbcu$id" group="jsbcg$id"
export cgname="jsbc-e2e-$id" user
export work="$(mktemp -d)"
export cap="$work/cap" home="$work/home"
namespaces=("$C" "$L" "$W") users=("$user")
trap cleanup EXIT
trap 'exit 1' INT TERM
inL() { ip netns exec "$L" "$@"; }
inW() { ip netns exec "$W" "$@"; }

# ---- the user, the helper's copy, the delegated cgroup, the user's store ----
groupadd "$group" && useradd -M -N -s /usr/sbin/nologin -g nogroup -G "$group" "$user" ||
  { echo "cannot create the user"; exit 1; }
mkdir -p "$cap" "$home/Documents" "$home/run" && chmod 755 "$work" "$cap"
chown -R "$user" "$home" && chmod 700 "$home/run"
installHelperCopy "$lib" "$cap" || exit 1
delegateCgroup "$user" || exit 1
export suser=line_user spass='line-Pa55'
# Per-application mode with curl on the program list, as the proxy settings page stores them,
# and the line of the last connection (a returning user's), which 开启加速 takes.
python3 - "$home/Documents/MirelStorage.gs" <<'PY'
import json, os, sys, time
apps = [{"appName": "curl", "iconPath": "", "lnkPath": "", "realPath": "/usr/bin/curl"}]
line = {"cbiId": 2001, "ip": "10.201.0.2", "port": 1080, "account": os.environ["suser"],
        "password": os.environ["spass"], "addressStr": "日本 东京", "type": 5,
        "endTime": int(time.time() * 1000) + 2 * 86400 * 1000, "feature": "demo-feature-01", "status": 1}
json.dump({"proxy_type": False, "QUELLO_APPS": json.dumps(apps), "lastConnectedLine": line},
          open(sys.argv[1], "w"), ensure_ascii=False)
PY
chown "$user" "$home/Documents/MirelStorage.gs"
# The demo account, every line of it the test's line.
python3 - "$tree/standins/mirel_service/demo_data.json" "$work/data.json" <<'PY'
import json, os, sys
data = json.load(open(sys.argv[1]))
for account in data["accounts"]:
    for line in account["lines"]:
        line.update(ip="10.201.0.2", port=1080, account=os.environ["suser"], password=os.environ["spass"])
json.dump(data, open(sys.argv[2], "w"), ensure_ascii=False)
PY

# ---- the namespaces ----
ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || { echo "cannot create namespaces"; exit 1; }
ip link add "kc$id" netns "$C" type veth peer name "kl$id" netns "$L"
ip link add "kw$id" netns "$W" type veth peer name "kk$id" netns "$L"
inL ip link set lo up; inW ip link set lo up
ip netns exec "$C" ip addr add 10.201.0.1/24 dev "kc$id"; ip netns exec "$C" ip link set "kc$id" up
ip netns exec "$C" ip route add default via 10.201.0.2
inL ip addr add 10.201.0.2/24 dev "kl$id"; inL ip link set "kl$id" up
inL ip addr add 10.202.0.1/24 dev "kk$id"; inL ip link set "kk$id" up
inL ip addr add 10.203.0.1/32 dev lo
inL sysctl -qw net.ipv4.ip_forward=0
inW ip addr add 10.202.0.2/24 dev "kw$id"; inW ip link set "kw$id" up

mkdir -p "$work/www-direct" "$work/www-line"
echo 'direct page' > "$work/www-direct/page"; echo 'line page' > "$work/www-line/page"
cat > "$work/pages.py" <<'PY'
import http.server, sys
address, port, folder, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        open(log, "a").write(f"{self.client_address[0]} GET {self.path}\n")
        body = open(f"{folder}/page", "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer((address, port), H).serve_forever()
PY
inL microsocks -i 10.201.0.2 -p 1080 -u "$suser" -P "$spass" >"$work/socks.log" 2>&1 &
inL python3 "$work/pages.py" 10.203.0.1 8000 "$work/www-direct" "$work/direct.log" &
inW python3 "$work/pages.py" 10.202.0.2 8000 "$work/www-line" "$work/web.log" &
for _ in $(seq 100); do
  ip netns exec "$C" curl -s -m 1 -o /dev/null http://10.203.0.1:8000/page &&
    inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null && break
  sleep 0.1
done
touch "$work/web.log"
chmod 666 "$work"/*.log

# In the background, so a stop signal (a test time-out) ends the test at once and cleans up.
ip netns exec "$C" bash "$here/client_app_mode_netns_test.sh" --inner &
wait $!
status=$?
[ "$status" -eq 0 ] && echo "all passed" || echo "FAILED"
exit "$status"
