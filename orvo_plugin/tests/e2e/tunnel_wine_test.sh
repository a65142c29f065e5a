#!/usr/bin/env bash
# The Windows tunnel end to end under Wine, in three network namespaces this test creates and
# removes (it never touches the machine's own network), laid out as tunnel_netns_test.sh's:
#   client  Wine (its wineserver started here, so its sockets are this namespace's), the
#           Windows driver loading the Windows component through the real host, the tunnel service
#           (Wine's service manager starts it), and
#           wintun_bridge, which makes the TUN device of each adapter the wintun double opens;
#   line    microsocks with a user name and password, dante without authentication (UDP
#           ASSOCIATE), dnsmasq, a "direct" web server and a UDP listener on 10.203.0.1;
#   web     a web server and a UDP echo behind the line, 10.202.0.2.
# Wine implements none of the IP Helper calls that configure the adapter, so the service
# built for this test records them (ip_helper_recorder.cpp) and this script applies what was
# recorded: the routes into the device and the host routes, and, standing in for Windows asking
# the adapter's DNS server through the adapter, DNS into the device.
# Usage: tunnel_wine_test.sh [--measure] <folder of the Windows driver> <wintun_bridge>
#                            <Wine prefix to copy> <command that runs a Windows program>...
# --measure also prints the throughput of a 100 MB download through the tunnel beside an
# explicit SOCKS5 download in the same run (Wine's figure; it asserts nothing about speed).
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
measure=""
[ "${1:-}" = "--measure" ] && { measure=1; shift; }
dir="$(cd "$1" && pwd)" bridge="$2" prefixFrom="$3"
shift 3
# The command that runs a Windows program, with the prefix this test uses.
run=()
for arg in "$@"; do
  [[ "$arg" == WINEPREFIX=* ]] && continue
  run+=("$arg")
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip microsocks dnsmasq socat curl ss /usr/bin/python3 sha256sum getent wineserver; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
if [ ! -x "$bridge" ]; then
  echo "FAIL: $bridge is missing: build the debug preset's wintun_bridge first"
  echo "  (cmake --preset debug && cmake --build --preset debug --target wintun_bridge)"
  exit 1
fi

id=$$
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# shellcheck source=wine_netns_common.sh
. "$here/wine_netns_common.sh"
wine_netns_names orvo-wine
drv_pid=""

cleanup() {
  [ -n "$drv_pid" ] && kill "$drv_pid" 2>/dev/null
  wine_netns_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

# ---- a Wine prefix of the test's own ----
wine_prefix_copy "$prefixFrom"

# ---- the three namespaces ----
wine_netns_make || { echo "cannot create namespaces"; exit 1; }
inC ip -6 addr add 2001:db8:1::1/64 dev "oc$id" nodad
inL ip -6 addr add 2001:db8:1::2/64 dev "ol$id" nodad
inL ip -6 addr add 2001:db8:2::1/128 dev lo
inC ip -6 route add default via 2001:db8:1::2

mkdir -p "$work/www"
head -c 5000000 /dev/urandom > "$work/www/big"
[ -n "$measure" ] && head -c 100000000 /dev/urandom > "$work/www/100m"
echo "small file" > "$work/www/small"
user=tunnel_user password='tunnel-Pa55'

inL dnsmasq --no-daemon --no-resolv --no-hosts --user=root --listen-address=10.201.0.2 --bind-interfaces \
  --address=/web.test/10.202.0.2 --address=/direct-keyword.test/10.203.0.1 --log-queries \
  --log-facility="$work/dns.log" >/dev/null 2>&1 &
inL microsocks -i 0.0.0.0 -p 1080 -u "$user" -P "$password" >"$work/socks.log" 2>&1 &
inL /usr/bin/python3 "$here/web_server.py" 10.203.0.1 8080 "$work/www" "$work/direct.log" &
inW /usr/bin/python3 "$here/web_server.py" 10.202.0.2 8000 "$work/www" "$work/web.log" &
udpLogger() {  # udpLogger <address> <port> <log>: logs "<sender> <data>" per datagram and echoes it
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
log = open(sys.argv[3], "a", buffering=1)
while True:
    data, peer = s.recvfrom(65535)
    log.write("%s %s\n" % (peer[0], data.decode(errors="replace")))
    s.sendto(data, peer)
' "$@"
}
inL bash -c "$(declare -f udpLogger); udpLogger 10.203.0.1 9999 '$work/udp.log'" &
inW bash -c "$(declare -f udpLogger); udpLogger 10.202.0.2 9998 '$work/udpecho.log'" &
inL socat TCP6-LISTEN:8081,bind=[2001:db8:2::1],fork,reuseaddr SYSTEM:"echo v6-reached" &
withDante=""
if command -v danted >/dev/null; then
  withDante=1
  { echo "logoutput: $work/danted.log"; cat "$here/danted_line.conf"; } > "$work/danted.conf"
  inL danted -f "$work/danted.conf" -N 1 >/dev/null 2>&1 &
fi
for _ in $(seq 100); do
  inC curl -s -m 1 -o /dev/null http://10.203.0.1:8080/small && inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null \
    && inW bash -c 'exec 3<>/dev/tcp/10.202.0.2/8000' 2>/dev/null && break
  sleep 0.1
done

config() {  # config <file> <password> [line port] [line address]
  cat > "$1" <<CONF
[General]
loglevel = error
always-fake-ip = *
dns-server=10.201.0.2
tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400
[Proxy]
Direct = direct
Socks = socks,${4:-10.201.0.2},${3:-1080},username = $user,password = $2,udp-over-tcp = false
[Rule]
DOMAIN-KEYWORD,direct-keyword,Direct
FINAL, Socks
CONF
}
config "$work/good.conf" "$password"
config "$work/wrong.conf" "not-the-password"
config "$work/dante.conf" "$password" 1090
config "$work/far.conf" "$password" 1080 10.203.0.1  # reached by the default route

udpEcho() {  # udpEcho <host> <port> <text>: the echo, "refused" (ICMP port unreachable) or "silent"
  app /usr/bin/python3 - "$@" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(sys.argv[3].encode())
try:
    print(s.recv(100).decode())
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("silent")
PY
}

# ---- the device the double's packets reach, as the adapter would stand ----
# The bridge makes the device for each adapter the double opens, with the address and MTU the
# file gives (the engine's requests for them are checked below; the relay listens on that
# address), and removes it when the adapter closes.
inC "$bridge" "$dev" 47000 10.0.0.1/30 1400 >"$work/bridge.log" 2>&1 &
for _ in $(seq 50); do grep -q ready "$work/bridge.log" && break; sleep 0.1; done
check "the bridge listens, and no device exists before a start" \
  bash -c "grep -q ready '$work/bridge.log' && ! ip netns exec $C ip link show '$dev' >/dev/null 2>&1"
route_root_off_adapter

check "without the tunnel the web server behind the line is unreachable" \
  bash -c "! ip netns exec $C setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 2 -o /dev/null http://10.202.0.2:8000/small"

# ---- Wine in the client namespace ----
inC wineserver -k 2>/dev/null
inC wineserver -p 60
# The recording build of the tunnel service with the double, installed in the test's prefix.
inC "${run[@]}" "$dir/orvo_tunnel_service.exe" --install "Z:$dir" >"$work/install.log" 2>&1
check "the tunnel service installs in the test's prefix" test $? -eq 0
coproc DRV { exec ip netns exec "$C" "${run[@]}" "$dir/orvo_tunnel_drive.exe" 2>"$work/drive.err"; }
drv_pid=$DRV_PID
say() { echo "$1" >&"${DRV[1]}"; local reply=""; read -r -t 90 reply <&"${DRV[0]}"; echo "${reply%$'\r'}"; }
recorded() { grep -qxF "$1" "$work/iphelper.log" 2>/dev/null; }

# The service runs from its own folder in the prefix; the double and the recorder read their
# settings from files beside it (Wine's service manager starts it without this environment).
svc="$WINEPREFIX/drive_c/Program Files/Mirel Manager Service"
check "the service's folder holds the recording service and the double" \
  test -f "$svc/orvo_tunnel_service.exe" -a -f "$svc/wintun.dll"
# rm first: the prefix's files may be hard links to the build's.
settings() {  # settings <file> <content>
  rm -f "$svc/$1" "$svc/$1.refused"
  printf '%s' "$2" > "$svc/$1"
}
refusedWhy() { cat "$svc/$1.refused" 2>/dev/null; }

# ---- refused credentials ----
reply="$(say "start Z:$work/wrong.conf")"
check "a wrong password answers UNAUTHORIZED (got: $reply)" test "$reply" = "UNAUTHORIZED"
check "a refused start opens no session and asks for no address or route" \
  bash -c "! grep -q 'session started' '$work/bridge.log' && [ ! -s '$work/iphelper.log' ]"

# ---- the stand-ins refuse without their settings, and say why ----
doubleSettings="device = $dev"$'\n'"port = 47000"$'\n'
recorderSettings="# the recorder's log"$'\n'"log = Z:$work/iphelper.log"$'\n'
# file | its content (- for none) | the start's answer begins | the reason beside the file says
while IFS='|' read -r file content answer why; do
  rm -f "$svc/wintun_double.conf"* "$svc/ip_helper_recorder.conf"*
  settings wintun_double.conf "$doubleSettings"
  if [ "$content" = "-" ]; then rm -f "$svc/$file"; else settings "$file" "$(printf '%b' "$content")"; fi
  reply="$(say "start Z:$work/good.conf")"
  [ "$reply" = OK ] && say stop >/dev/null
  check "$file ${content:0:30}: the start is refused (got: $reply)" bash -c '[[ "$1" == "$2"* ]]' _ "$reply" "$answer"
  check "$file ${content:0:30}: the reason is given (got: $(refusedWhy "$file"))" \
    bash -c '[[ "$1" == *"$2"* ]]' _ "$(refusedWhy "$file")" "$why"
done <<'TABLE'
wintun_double.conf|-|cannot create the network adapter|wintun_double.conf: missing
wintun_double.conf|device = x\nport = seventy\n|cannot create the network adapter|"port" is not a port: seventy
wintun_double.conf|port = 47000\n|cannot create the network adapter|"device" is missing
wintun_double.conf|device = x\nport = 47000\nport = 47001\n|cannot create the network adapter|line 3: "port" given twice
wintun_double.conf|device = nosuchdevice\nport = 47000\n|cannot create the network adapter|no device "nosuchdevice" is listed
ip_helper_recorder.conf|-|cannot set the adapter's address|ip_helper_recorder.conf: missing
ip_helper_recorder.conf|path = /tmp/x\n|cannot set the adapter's address|line 1: unknown key "path"
TABLE
check "a refused start leaves no session on the adapter" bash -c "! grep -q 'session started' '$work/bridge.log'"
check "and no device" noDevice
rm -f "$svc/"*.refused
settings wintun_double.conf "$doubleSettings"
settings ip_helper_recorder.conf "$recorderSettings"

# ---- started ----
reply="$(say "start Z:$work/good.conf")"
check "the Windows component answers OK under Wine (got: $reply)" test "$reply" = "OK"
check "a session runs through the double" grep -q "session started" "$work/bridge.log"
# Only the service built for this test records: what is recorded, its engine asked for.
check "the engine asks for the file's address on the adapter" recorded "address 10.0.0.1/30"
check "and for its MTU with the adapter's metric" recorded "mtu 1400 metric 1"
check "and for both halves of IPv4 into the adapter" \
  bash -c "grep -qxF 'route add 0.0.0.0/1 adapter' '$work/iphelper.log' && grep -qxF 'route add 128.0.0.0/1 adapter' '$work/iphelper.log'"
check "and for both halves of IPv6 into the adapter" \
  bash -c "grep -qxF 'route add ::/1 adapter' '$work/iphelper.log' && grep -qxF 'route add 8000::/1 adapter' '$work/iphelper.log'"
check "and for the file's DNS server on the adapter" recorded "dns 10.201.0.2"
check "the relay listens on the adapter's address" bash -c "ip netns exec $C ss -ltnH | grep -q '10.0.0.1:'"
relayPort="$(inC ss -ltnH | awk '$4 ~ /^10\.0\.0\.1:/ { sub(/.*:/, "", $4); print $4; exit }')"
check "and the engine asks for firewall filters: the relay permitted, DNS and IPv6 blocked outside the adapter" \
  recorded "filters permit 10.0.0.1:$relayPort, block dns and ipv6 outside the adapter"

# What Windows would do with the requests (applyRoutes, in the common file).
applyRoutes

body="$(app curl -s -m 10 http://10.202.0.2:8000/small)"
check "through the tunnel the web server behind the line answers" test "$body" = "small file"
check "the SOCKS server's log names the connection" grep -q "10.202.0.2" "$work/socks.log"
check "the web server sees the line's address" grep -q "^10.202.0.1 GET /small" "$work/web.log"

fake="$(app getent ahostsv4 web.test | awk 'NR==1{print $1}')"
check "a name resolves to a fake address (got: $fake)" bash -c "[[ '$fake' == 198.1[89].* ]]"
body="$(app curl -s -m 10 http://web.test:8000/small)"
check "a name is reached through the tunnel" test "$body" = "small file"
check "the name arrives at the SOCKS server as CONNECT by name" grep -q "web.test" "$work/socks.log"

before=$(grep -c "^10.201.0.1 GET /small" "$work/direct.log")
body="$(app curl -s -m 10 http://www.direct-keyword.test:8080/small)"
check "the keyword's name is reached" test "$body" = "small file"
check "the keyword's name goes direct (the server sees the client's own address)" \
  test "$(grep -c "^10.201.0.1 GET /small" "$work/direct.log")" -gt "$before"
check "the keyword's name never reaches the SOCKS server" bash -c "! grep -q direct-keyword '$work/socks.log'"

v6="$(app socat -T5 - 'TCP6:[2001:db8:2::1]:8081' </dev/null 2>&1)"
check "IPv6 is refused inside the device (got: $v6)" \
  bash -c "[[ '$v6' != *v6-reached* && '$v6' == *'Permission denied'* ]]"

answer="$(udpEcho 10.203.0.1 9999 during)"
sleep 0.3
check "UDP other than DNS is refused inside the device (got: $answer)" test "$answer" = "refused"
check "the UDP listener receives nothing" bash -c "! grep -q during '$work/udp.log'"

app curl -s -m 120 http://10.202.0.2:8000/big > "$work/big.down"
check "5 MB down arrive intact" test "$(sha256sum < "$work/big.down")" = "$(sha256sum < "$work/www/big")"

if [ -n "$measure" ]; then
  # The same server, through the tunnel and as an explicit SOCKS5 download.
  rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
  t0=$(date +%s%N); app curl -s -m 300 http://10.202.0.2:8000/100m > "$work/100m.down"; t1=$(date +%s%N)
  s0=$(date +%s%N); app curl -s -m 300 --socks5 "$user:$password@10.201.0.2:1080" http://10.202.0.2:8000/100m > "$work/100m.socks"; s1=$(date +%s%N)
  tun_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')
  socks_s=$(awk -v a="$s0" -v b="$s1" 'BEGIN { print (b - a) / 1e9 }')
  intact=no
  [ "$(sha256sum < "$work/100m.down")" = "$(sha256sum < "$work/www/100m")" ] && intact=yes
  echo "under Wine: 100 MB down through the Windows tunnel $(rate 100000000 "$tun_s") MB/s (${tun_s} s, intact: $intact);" \
       "explicit SOCKS5 $(rate 100000000 "$socks_s") MB/s (${socks_s} s); ratio" \
       "$(awk -v a="$tun_s" -v b="$socks_s" 'BEGIN { printf "%.2f", b / a }')x"
fi

# ---- stopped ----
reply="$(say stop)"
check "stop returns (got: $reply)" test "$reply" = "stopped"
for _ in $(seq 30); do grep -q "session ended" "$work/bridge.log" && break; sleep 0.1; done
check "stop ends the session on the adapter" grep -q "session ended" "$work/bridge.log"
check "stop takes DNS off the adapter" recorded "dns cleared"
check "stop removes the firewall filters" recorded "filters removed"
check "stop removes every route it added (left:$(leftoverRoutes))" test "$(leftoverRoutes)" = " none"
for _ in $(seq 30); do noDevice && break; sleep 0.1; done
check "stop removes the adapter's device, and its routes with it" noDevice
check "stop closes the relay's listener" bash -c "! ip netns exec $C ss -ltnH | grep -q '10.0.0.1:'"
check "after stop nothing answers inside the device" \
  bash -c "! ip netns exec $C setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 2 -o /dev/null http://10.202.0.2:8000/small"
# The host routes the engine deleted, the script deletes here.
flushRoutes

# ---- a line reached by the default route: a host route keeps its connections off the adapter ----
: > "$work/iphelper.log"
reply="$(say "start Z:$work/far.conf")"
check "a second start after stop answers OK (got: $reply)" test "$reply" = "OK"
check "the engine asks for a host route to the line's server via the default gateway" \
  bash -c "grep -qE '^route add 10.203.0.1/32 via 10.201.0.2 interface [0-9]+$' '$work/iphelper.log'"
applyRoutes
before=$(grep -c "connected to 10.202.0.2:8000" "$work/socks.log")
body="$(app curl -s -m 10 http://10.202.0.2:8000/small)"
check "through that line the web server behind it answers" test "$body" = "small file"
check "and that line's log names the connection" \
  test "$(grep -c "connected to 10.202.0.2:8000" "$work/socks.log")" -gt "$before"
reply="$(say stop)"
check "that tunnel stops (got: $reply)" test "$reply" = "stopped"
check "and removes its host route (left:$(leftoverRoutes))" test "$(leftoverRoutes)" = " none"
for _ in $(seq 30); do noDevice && break; sleep 0.1; done
check "and its device" noDevice
flushRoutes

# ---- a line with UDP ASSOCIATE ----
if [ -n "$withDante" ]; then
  : > "$work/iphelper.log"
  reply="$(say "start Z:$work/dante.conf")"
  check "a start with dante as the line answers OK (got: $reply)" test "$reply" = "OK"
  applyRoutes
  body="$(app curl -s -m 10 http://10.202.0.2:8000/small)"
  check "through dante the web server behind the line answers" test "$body" = "small file"
  answer="$(udpEcho 10.202.0.2 9998 by-address)"
  check "UDP to an address goes through dante and its answer comes back (got: $answer)" test "$answer" = "by-address"
  check "the UDP echo sees the line's address" grep -q "^10.202.0.1 by-address" "$work/udpecho.log"
  answer="$(udpEcho web.test 9998 by-name)"
  check "UDP to a name goes through dante and comes back from its fake address (got: $answer)" test "$answer" = "by-name"
  check "and the echo got it from the line" grep -q "^10.202.0.1 by-name" "$work/udpecho.log"
  reply="$(say stop)"
  check "the tunnel through dante stops (got: $reply)" test "$reply" = "stopped"
  flushRoutes
else
  echo "UDP check not run: danted is missing"
fi

if [ "$failures" -gt 0 ]; then
  echo "--- iphelper"; cat "$work/iphelper.log"; echo "--- bridge"; cat "$work/bridge.log"
  echo "--- socks log"; tail -n 20 "$work/socks.log"; echo "--- direct server"; cat "$work/direct.log"; echo "--- drive"; tail -n 30 "$work/drive.err"
  echo "--- install"; cat "$work/install.log"
  echo "--- refused"; cat "$svc/"*.refused 2>/dev/null
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
