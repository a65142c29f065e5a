#!/usr/bin/env bash
# The tunnel end to end, in three network namespaces this test creates and removes (it never
# touches the machine's own network):
#   client  the tunnel component (through the real host and channel) and its device;
#   line    microsocks with a user name and password (no UDP ASSOCIATE), dante without
#           authentication (with UDP ASSOCIATE), dnsmasq, a "direct" web server and a UDP
#           echo on 10.203.0.1 (reached by the client's default route, not on-link);
#   web     a web server and a UDP echo behind the line, 10.202.0.2: the line does not
#           forward, so only the SOCKS servers reach them.
# Usage: tunnel_netns_test.sh <folder with orvo_tunnel_drive, the component and its helper>
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
bin="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip microsocks dnsmasq socat curl /usr/bin/python3 sha256sum getent; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }

id=$$
C="orvo-e2e-$id-c" L="orvo-e2e-$id-l" W="orvo-e2e-$id-w"
work="$(mktemp -d)"
rootRules="$(ip rule)"
rootTuns="$(ip -o link show type tun)"
failures=0
drv_pid=""

cleanup() {
  [ -n "$drv_pid" ] && kill "$drv_pid" 2>/dev/null
  for ns in "$C" "$L" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "$C" "$L" "$W"; do ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"; done
  rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
inC() { ip netns exec "$C" "$@"; }
inL() { ip netns exec "$L" "$@"; }
inW() { ip netns exec "$W" "$@"; }

# ---- the three namespaces ----
ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || { echo "cannot create namespaces"; exit 1; }
ip link add "oc$id" netns "$C" type veth peer name "ol$id" netns "$L"
ip link add "ow$id" netns "$W" type veth peer name "lw$id" netns "$L"
inC ip link set lo up; inL ip link set lo up; inW ip link set lo up
inC ip addr add 10.201.0.1/24 dev "oc$id"; inC ip link set "oc$id" up
inC ip route add default via 10.201.0.2
inL ip addr add 10.201.0.2/24 dev "ol$id"; inL ip link set "ol$id" up
inL ip addr add 10.202.0.1/24 dev "lw$id"; inL ip link set "lw$id" up
inL ip addr add 10.203.0.1/32 dev lo
inL sysctl -qw net.ipv4.ip_forward=0
inW ip addr add 10.202.0.2/24 dev "ow$id"; inW ip link set "ow$id" up
# A second path between client and line, for a change of the client's default route.
ip link add "pc$id" netns "$C" type veth peer name "pl$id" netns "$L"
inC ip addr add 10.205.0.1/24 dev "pc$id"; inC ip link set "pc$id" up
inL ip addr add 10.205.0.2/24 dev "pl$id"; inL ip link set "pl$id" up
# IPv6 between client and line, and a line address the client reaches by its default route.
inC ip -6 addr add 2001:db8:1::1/64 dev "oc$id" nodad
inL ip -6 addr add 2001:db8:1::2/64 dev "ol$id" nodad
inL ip -6 addr add 2001:db8:2::1/128 dev lo
inC ip -6 route add default via 2001:db8:1::2
mkdir -p "/etc/netns/$C" "/etc/netns/$L"
echo "nameserver 10.201.0.2" > "/etc/netns/$C/resolv.conf"
echo "nameserver 10.201.0.2" > "/etc/netns/$L/resolv.conf"

mkdir -p "$work/www"
head -c 30000000 /dev/urandom > "$work/www/big"
head -c 10000000 /dev/urandom > "$work/up"
echo "small file" > "$work/www/small"
user=tunnel_user password='tunnel-Pa55'

inL dnsmasq --no-daemon --no-resolv --no-hosts --user=root --listen-address=10.201.0.2 --bind-interfaces \
  --address=/web.test/10.202.0.2 --address=/direct-keyword.test/10.203.0.1 --txt-record=txt.web.test,hello-txt \
  --txt-record=txt.direct-keyword.test,direct-txt --log-queries \
  --log-facility="$work/dns.log" >/dev/null 2>&1 &
inL microsocks -i 0.0.0.0 -p 1080 -u "$user" -P "$password" >"$work/socks.log" 2>&1 &
inL /usr/bin/python3 "$here/web_server.py" 10.203.0.1 8080 "$work/www" "$work/direct.log" &
udpLogger() {  # udpLogger <address> <port> <log>: logs "<sender> <data>" per datagram, echoes when asked
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
log = open(sys.argv[3], "a", buffering=1)
echo = len(sys.argv) > 4
while True:
    data, peer = s.recvfrom(65535)
    log.write("%s %s\n" % (peer[0], data.decode(errors="replace")))
    if echo: s.sendto(data, peer)
' "$@"
}
inL bash -c "$(declare -f udpLogger); udpLogger 10.203.0.1 9999 '$work/udp.log' echo" &
inW /usr/bin/python3 "$here/web_server.py" 10.202.0.2 8000 "$work/www" "$work/web.log" &
# Holds many connections open, echoing (a burst of new connections).
inW sh -c "ulimit -n \$(ulimit -Hn); exec /usr/bin/python3 '$here/../../bench/hold_server.py' 10.202.0.2 9000" &
# A UDP echo behind the line, logging who sent what.
inW bash -c "$(declare -f udpLogger); udpLogger 10.202.0.2 9998 '$work/udpecho.log' echo" &
# dante carries UDP ASSOCIATE (microsocks does not); without authentication, since its user
# name/password method needs system accounts.
withDante=""
if command -v danted >/dev/null; then
  withDante=1
  { echo "logoutput: $work/danted.log"; cat "$here/danted_line.conf"; } > "$work/danted.conf"
  inL danted -f "$work/danted.conf" -N 1 >/dev/null 2>&1 &
fi
# SOCKS servers that misbehave: one closes in the middle of the handshake, one sends garbage.
inL socat TCP-LISTEN:1081,bind=10.203.0.1,fork,reuseaddr SYSTEM:"head -c 3 >/dev/null" &
inL socat TCP-LISTEN:1082,bind=10.203.0.1,fork,reuseaddr SYSTEM:"echo HTTP/1.0 400 nonsense; sleep 1" &
inL socat TCP6-LISTEN:8081,bind=[2001:db8:2::1],fork,reuseaddr SYSTEM:"echo v6-reached" &
for _ in $(seq 100); do
  inC curl -s -m 1 -o /dev/null http://10.203.0.1:8080/small && inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null \
    && inW bash -c 'exec 3<>/dev/tcp/10.202.0.2/8000' 2>/dev/null && break
  sleep 0.1
done

config() {  # config <file> <password> [line address]
  cat > "$1" <<CONF
[Env]
DATAGRAM_BUFFER_SIZE=4
[General]
loglevel = error
always-fake-ip = *
dns-server=10.201.0.2
tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400
[Proxy]
Direct = direct
Socks = socks,${3:-10.201.0.2},1080,username = $user,password = $2,udp-over-tcp = false
Closing = socks,10.203.0.1,1081,username = $user,password = $2,udp-over-tcp = false
Garbage = socks,10.203.0.1,1082,username = $user,password = $2,udp-over-tcp = false
[Rule]
IP-CIDR,10.211.0.0/16,Closing
IP-CIDR,10.212.0.0/16,Garbage
DOMAIN-KEYWORD,direct-keyword,Direct
FINAL, Socks
CONF
}
config "$work/good.conf" "$password"
config "$work/wrong.conf" "not-the-password"
config "$work/far.conf" "$password" 10.203.0.1  # the line reached by the default route
# dante, and the UDP listener's address direct
sed -e 's/^Socks = socks,10.201.0.2,1080,/Socks = socks,10.201.0.2,1090,/' -e 's|^\[Rule\]$|[Rule]\nIP-CIDR,10.203.0.1/32,Direct|' \
  "$work/good.conf" > "$work/udp.conf"

# Nothing of the tunnel in the client namespace: no device, no rule of ours, no route in its table.
clean() {
  [ -z "$(inC ip -o link show type tun)" ] && [ "$(inC ip rule | wc -l)" -eq 3 ] &&
    [ -z "$(inC ip route show table 5200 2>/dev/null)" ] && [ -z "$(inC ip -6 route show table 5200 2>/dev/null)" ]
}
udpSend() {  # sends one datagram; prints "refused" when an ICMP port unreachable comes back
  inC /usr/bin/python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.5)
s.connect(("10.203.0.1", 9999))
s.send(sys.argv[1].encode())
try:
    s.recv(100)
    print("answered")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("silent")
PY
}

udpEcho() {  # udpEcho <host> <port> <text> [seconds]: the echo, "refused" (ICMP port unreachable) or "silent"
  inC /usr/bin/python3 - "$@" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(float(sys.argv[4]) if len(sys.argv) > 4 else 3)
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

dnsAsk() {  # dnsAsk <name> <type number>: "rcode=<n> answers=<n> <text of TXT answers>"
  inC /usr/bin/python3 - "$@" <<'PY'
import random, socket, struct, sys
name, qtype = sys.argv[1], int(sys.argv[2])
ident = random.randrange(65536)
q = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", qtype, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(q, ("10.201.0.2", 53))
try:
    r = s.recv(4096)
except socket.timeout:
    print("silent"); sys.exit()
rid, flags, qd, an = struct.unpack(">HHHH", r[:8])
texts = [t for t in (r[i + 1:i + 1 + r[i]] for i in range(len(r))) if t in (b"hello-txt", b"direct-txt")]
print("rcode=%d answers=%d %s" % (flags & 15, an if rid == ident else -1, b",".join(sorted(set(texts))).decode()))
PY
}

# ---- without the tunnel ----
check "without the tunnel the web server behind the line is unreachable" \
  bash -c "! ip netns exec $C curl -s -m 2 -o /dev/null http://10.202.0.2:8000/small"
udpSend before >/dev/null
sleep 0.3
check "without the tunnel the UDP listener receives" grep -q before "$work/udp.log"

check "without the tunnel IPv6 reaches the line" bash -c "ip netns exec $C socat -T2 - 'TCP6:[2001:db8:2::1]:8081' </dev/null | grep -q v6-reached"

# The component, driven as the client drives it.
coproc DRV { exec ip netns exec "$C" "$bin/orvo_tunnel_drive" 2>"$work/drive.err"; }
drv_pid=$DRV_PID
say() { echo "$1" >&"${DRV[1]}"; local reply=""; read -r -t 60 reply <&"${DRV[0]}"; echo "$reply"; }

# ---- refused credentials ----
reply="$(say "start $work/wrong.conf")"
check "a wrong password answers UNAUTHORIZED (got: $reply)" test "$reply" = "UNAUTHORIZED"
check "a refused start sets nothing up" clean

# ---- started ----
t0=$(date +%s%N)
reply="$(say "start $work/good.conf")"
t1=$(date +%s%N)
check "start answers OK (got: $reply)" test "$reply" = "OK"
echo "start to OK: $(((t1 - t0) / 1000000)) ms"
check "the device is MirelManager" bash -c "ip -n $C -o link show type tun | grep -q ': MirelManager:'"
check "the device has the file's address and MTU" \
  bash -c "ip -n $C -o addr show dev MirelManager | grep -q 'inet 10.0.0.1/30' && ip -n $C -o link show dev MirelManager | grep -q 'mtu 1400'"
check "IPv6 is routed into the device" bash -c "ip -n $C -6 route get 2001:db8::1 2>/dev/null | grep -q 'dev MirelManager'"

t0=$(date +%s%N)
v6="$(inC socat -T5 - 'TCP6:[2001:db8:2::1]:8081' </dev/null 2>&1)"
t1=$(date +%s%N)
check "IPv6 is refused inside the device at once (got: $v6)" \
  bash -c "[[ '$v6' != *v6-reached* && '$v6' == *'Permission denied'* && $(((t1 - t0) / 1000000)) -lt 2000 ]]"
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "through the tunnel the web server answers" test "$body" = "small file"
check "the SOCKS server's log names the connection" grep -q "10.202.0.2" "$work/socks.log"
check "the web server sees the line's address" grep -q "^10.202.0.1 GET /small" "$work/web.log"

# (The start's line check asks the SOCKS server for itself; count only what follows.)
selfBefore=$(grep -c 'connected to 10.201.0.2:1080' "$work/socks.log")
body="$(inC curl -s -m 10 --socks5 "$user:$password@10.201.0.2:1080" http://10.202.0.2:8000/small)"
check "the client's own network stays reachable beside the tunnel" test "$body" = "small file"
check "and is reached directly, not through the tunnel" \
  test "$(grep -c 'connected to 10.201.0.2:1080' "$work/socks.log")" -eq "$selfBefore"

fake="$(inC getent ahostsv4 web.test | awk 'NR==1{print $1}')"
check "a name resolves to a fake address (got: $fake)" bash -c "[[ '$fake' == 198.1[89].* ]]"
body="$(inC curl -s -m 10 http://web.test:8000/small)"
check "a name is reached through the tunnel" test "$body" = "small file"
check "the name arrives at the SOCKS server as CONNECT by name" grep -q "web.test" "$work/socks.log"

answer="$(dnsAsk web.test 28)"
check "AAAA gets an empty answer: the name is reached by its IPv4 fake address (got: $answer)" \
  test "$answer" = "rcode=0 answers=0 "
before=$(grep -c 'connected to 10.201.0.2:53' "$work/socks.log")
answer="$(dnsAsk txt.web.test 16)"
check "a TXT query gets the real answer (got: $answer)" test "$answer" = "rcode=0 answers=1 hello-txt"
check "and it was asked through the line (DNS over TCP by the SOCKS server)" \
  test "$(grep -c 'connected to 10.201.0.2:53' "$work/socks.log")" -gt "$before"
before=$(grep -c 'connected to 10.201.0.2:53' "$work/socks.log")
answer="$(dnsAsk txt.direct-keyword.test 16)"
check "a TXT query for the keyword's name gets the real answer (got: $answer)" \
  test "$answer" = "rcode=0 answers=1 direct-txt"
check "and goes direct, not through the SOCKS server" \
  test "$(grep -c 'connected to 10.201.0.2:53' "$work/socks.log")" -eq "$before"

# Counted before and after: the readiness probe before the tunnel left the same line in the log.
directBefore=$(grep -c "^10.201.0.1 GET /small" "$work/direct.log")
lineBefore=$(grep -c "10.203.0.1:8080" "$work/socks.log")
body="$(inC curl -s -m 10 http://www.direct-keyword.test:8080/small)"
check "the keyword's name is reached" test "$body" = "small file"
check "the keyword's name goes direct (the server sees the client's own address)" \
  test "$(grep -c "^10.201.0.1 GET /small" "$work/direct.log")" -gt "$directBefore"
check "and the line carried no connection to it" \
  test "$(grep -c "10.203.0.1:8080" "$work/socks.log")" -eq "$lineBefore"
check "the keyword's name never reaches the SOCKS server" bash -c "! grep -q direct-keyword '$work/socks.log'"

answer="$(udpSend during)"
sleep 0.3
check "UDP is refused inside the tunnel (got: $answer)" test "$answer" = "refused"
check "the UDP listener behind the tunnel receives nothing" bash -c "! grep -q during '$work/udp.log'"

inC curl -s -m 60 -o "$work/big.down" http://10.202.0.2:8000/big
check "30 MB down arrive intact" test "$(sha256sum < "$work/big.down")" = "$(sha256sum < "$work/www/big")"
upDigest="$(inC curl -s -m 60 -T "$work/up" http://10.202.0.2:8000/upload)"
check "10 MB up arrive intact" test "$upDigest" = "$(sha256sum "$work/up" | cut -d' ' -f1)"

parallel=()
for i in $(seq 50); do
  inC curl -s -m 20 -o "$work/par.$i" http://10.202.0.2:8000/small &
  parallel+=($!)
done
wait "${parallel[@]}"
good=$(cat "$work"/par.* 2>/dev/null | grep -c "small file")
check "50 parallel connections succeed (got $good)" test "$good" -eq 50

# A burst of new connections must fit the device's queue: each SYN it drops costs a program a
# 1 s retransmit. Counted, not timed.
drops() { inC cat /sys/class/net/MirelManager/statistics/tx_dropped; }
dropsBefore=$(drops)
burst="$(inC sh -c "ulimit -n \$(ulimit -Hn); exec /usr/bin/python3 '$here/../../bench/measure_client.py' many 10.202.0.2 9000 1000 0")"
check "a burst of 1,000 new connections is served (got: $burst)" bash -c "[[ '$burst' == 'served 1000 of 1000 '* ]]"
check "and the device drops none of its packets (dropped: $(( $(drops) - dropsBefore )))" test "$(drops)" -eq "$dropsBefore"

second="$(echo "start $work/good.conf" | ip netns exec "$C" "$bin/orvo_tunnel_drive" 2>>"$work/drive.err")"
check "a second start beside a running tunnel is refused (got: $second)" \
  bash -c "[[ '$second' == 'another tunnel is running'* ]]"
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "and the running tunnel keeps its rules and works" \
  bash -c "[ '$body' = 'small file' ] && [ \$(ip netns exec $C ip rule | grep -c 'lookup 5200') -eq 2 ]"

for target in 10.211.0.1 10.212.0.1; do
  t0=$(date +%s%N)
  inC curl -s -m 5 -o /dev/null "http://$target/"
  code=$?
  t1=$(date +%s%N)
  check "a SOCKS server that breaks its handshake ends the connection at once ($target: curl $code)" \
    bash -c "[ $code -ne 0 ] && [ $code -ne 28 ] && [ $(((t1 - t0) / 1000000)) -lt 3000 ]"
done
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "and the tunnel goes on serving" test "$body" = "small file"
# What the engine says reaches the component's stderr through the helper: each failed
# connection with its reason, never the line's user name or password.
check "the helper logs the start" grep -q "^orvo_tunnel_helper: info: the tunnel runs" "$work/drive.err"
for pair in 10.211.0.1:Closing 10.212.0.1:Garbage; do
  check "the helper logs the broken handshake with its reason (${pair#*:})" \
    grep -Eq "^orvo_tunnel_helper: warning: failed: ${pair%:*}:80 via ${pair#*:}: .+" "$work/drive.err"
done
check "the helper's log holds no user name or password of the line" \
  bash -c "! grep -q -e '$password' -e '$user' '$work/drive.err'"

# ---- stopped ----
t0=$(date +%s%N)
reply="$(say stop)"
t1=$(date +%s%N)
check "stop returns (got: $reply)" test "$reply" = "stopped"
check "the helper logs the stop" grep -q "^orvo_tunnel_helper: info: the tunnel stops" "$work/drive.err"
echo "stop: $(((t1 - t0) / 1000000)) ms"
check "stop leaves no device, rule or route" clean
check "after stop the web server is unreachable again" \
  bash -c "! ip netns exec $C curl -s -m 2 -o /dev/null http://10.202.0.2:8000/small"

# ---- killed ----
# A helper killed with -9 cannot clean up. The kernel removes its device; the table's
# unreachable route and the rules stay, so traffic the tunnel carried is refused instead of
# leaving directly; the component reports the end, and the stop that follows removes them.
# A per-application run killed outright leaves its nftables table: the next start removes it.
leftoverTable=""
if command -v nft >/dev/null && inC nft add table inet mirel_apps 2>/dev/null; then leftoverTable=1; fi
reply="$(say "start $work/good.conf")"
check "a second start answers OK (got: $reply)" test "$reply" = "OK"
if [ -n "$leftoverTable" ]; then
  for _ in $(seq 20); do inC nft list table inet mirel_apps >/dev/null 2>&1 || break; sleep 0.1; done
  check "and removes a killed per-application run's marks" bash -c "! ip netns exec $C nft list table inet mirel_apps >/dev/null 2>&1"
fi
echo watch >&"${DRV[1]}"
helper="$(say pid)"
kill -9 "$helper" 2>/dev/null
ended="$(say ended)"
check "the component reports the killed helper (got: $ended)" test "$ended" = "the tunnel helper was killed (signal 9)"
check "after kill -9 the device is gone" bash -c "[ -z \"\$(ip -n $C -o link show type tun)\" ]"
t0=$(date +%s%N)
inC curl -s -m 3 -o /dev/null http://10.203.0.1:8080/small
code=$?
t1=$(date +%s%N)
check "after kill -9 traffic the tunnel carried is refused at once, not sent directly (curl $code)" \
  bash -c "[ $code -ne 0 ] && [ $code -ne 28 ] && [ $(((t1 - t0) / 1000000)) -lt 2000 ]"
v6="$(inC socat -T2 - 'TCP6:[2001:db8:2::1]:8081' </dev/null 2>&1)"
check "after kill -9 IPv6 is refused too" bash -c "[[ '$v6' != *v6-reached* ]]"
check "after kill -9 the client's own network stays reachable" inC bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080'
check "after kill -9 its rules and the unreachable route are left" \
  bash -c "[ \$(ip netns exec $C ip rule | grep -c 'lookup 5200') -eq 2 ] && ip -n $C route show table 5200 | grep -q '^unreachable default'"
reply="$(say stop)"
check "the stop after kill -9 removes what the killed helper left" clean
check "and traffic goes where it went before the tunnel" inC curl -s -m 3 -o /dev/null http://10.203.0.1:8080/small

# Killed together with the component (nobody left to clean up): the next start does it.
reply="$(say "start $work/good.conf")"
check "a start before both are killed answers OK (got: $reply)" test "$reply" = "OK"
helper="$(say pid)"
kill -9 "$helper" "$drv_pid" 2>/dev/null
wait "$drv_pid" 2>/dev/null
# Its device goes when the killed helper has really ended.
for _ in $(seq 50); do [ -d "/proc/$helper" ] || break; sleep 0.1; done
check "with both killed the rules and the unreachable route stay" \
  bash -c "[ \$(ip netns exec $C ip rule | grep -c 'lookup 5200') -eq 2 ] && ip -n $C route show table 5200 | grep -q '^unreachable default'"
coproc DRV { exec ip netns exec "$C" "$bin/orvo_tunnel_drive" 2>>"$work/drive.err"; }
drv_pid=$DRV_PID
reply="$(say "start $work/good.conf")"
check "the next start answers OK (got: $reply)" test "$reply" = "OK"
check "it removed the killed run's rules and routes first" \
  bash -c "[ \$(ip netns exec $C ip rule | grep -c 'lookup 5200') -eq 2 ] && [ \$(ip -n $C route show table 5200 | grep -c '^unreachable default') -eq 1 ]"
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "and traffic goes through it" test "$body" = "small file"
echo watch >&"${DRV[1]}"
reply="$(say stop)"
ended="$(say ended)"
check "a stop asked for is no loss: the watch answers stopped (got: $ended)" test "$ended" = "stopped"
check "and its stop leaves nothing behind" clean

# ---- out of descriptors ----
# A helper allowed 40 descriptors meets 30 slow connections at once: it refuses or queues what
# it cannot take, keeps going, and serves again once they end.
exec {DRV[1]}>&-
wait "$drv_pid" 2>/dev/null
coproc DRV { exec prlimit --nofile=40:40 ip netns exec "$C" "$bin/orvo_tunnel_drive" 2>>"$work/drive.err"; }
drv_pid=$DRV_PID
reply="$(say "start $work/good.conf")"
check "a start with 40 descriptors answers OK (got: $reply)" test "$reply" = "OK"
helper="$(say pid)"
check "the helper is held to 40 descriptors" grep -q "^Max open files *40 *40" "/proc/$helper/limits"
slow=()
for i in $(seq 30); do
  inC curl -s -m 4 --limit-rate 200k -o /dev/null http://10.202.0.2:8000/big &
  slow+=($!)
done
sleep 1
check "out of descriptors the helper keeps running" kill -0 "$helper"
wait "${slow[@]}"
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "and it serves again once they ended" test "$body" = "small file"
reply="$(say stop)"
check "and its stop leaves nothing behind" clean

# ---- the machine's default route changes while connected ----
reply="$(say "start $work/far.conf")"
check "a start with the line behind the default route answers OK (got: $reply)" test "$reply" = "OK"
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "traffic goes through it" test "$body" = "small file"
inC ip route replace default via 10.205.0.2
inC ip link set "oc$id" down
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "after the default route moved to another interface new connections still go through" test "$body" = "small file"
reply="$(say stop)"
inC ip link set "oc$id" up
inC ip route replace default via 10.201.0.2
inC ip -6 route replace default via 2001:db8:1::2 2>/dev/null
check "that stop leaves nothing behind" clean

# ---- UDP through a line that offers UDP ASSOCIATE ----
if [ -n "$withDante" ]; then
  answer="$(udpEcho 10.202.0.2 9998 before-udp 1)"
  check "without the tunnel the UDP echo behind the line is unreachable (got: $answer)" test "$answer" != "before-udp"
  reply="$(say "start $work/udp.conf")"
  check "a start with dante as the line answers OK (got: $reply)" test "$reply" = "OK"
  answer="$(udpEcho 10.202.0.2 9998 by-address)"
  check "UDP to an address goes through the line and its answer comes back (got: $answer)" test "$answer" = "by-address"
  check "the UDP echo sees the line's address" grep -q "^10.202.0.1 by-address" "$work/udpecho.log"
  answer="$(udpEcho web.test 9998 by-name)"
  check "UDP to a name goes through the line and comes back from its fake address (got: $answer)" test "$answer" = "by-name"
  check "and the echo got it from the line" grep -q "^10.202.0.1 by-name" "$work/udpecho.log"
  answer="$(udpEcho 10.203.0.1 9999 direct-udp)"
  check "UDP to an address a rule sends direct goes direct and its answer comes back (got: $answer)" \
    bash -c "[ '$answer' = direct-udp ] && grep -q '^10.201.0.1 direct-udp' '$work/udp.log'"
  answer="$(udpEcho www.direct-keyword.test 9999 keyword-udp)"
  sleep 0.3
  check "UDP to the keyword's name is refused, not sent around the line (got: $answer)" \
    bash -c "[ '$answer' = refused ] && ! grep -q keyword-udp '$work/udp.log'"
  body="$(inC curl -s -m 10 http://web.test:8000/small)"
  check "TCP goes through dante too" test "$body" = "small file"
  reply="$(say stop)"
  check "its stop leaves nothing behind" clean
else
  echo "skipped: UDP ASSOCIATE (danted missing)"
fi

# ---- strict reverse-path filtering in the client namespace ----
# The replies to the engine's own connections come in on the client's interface, and the
# reverse lookup of a line behind the default route lands in the tunnel's table: strict
# filtering drops them. The start says so; an on-link line still works.
rpAll="$(inC sysctl -n net.ipv4.conf.all.rp_filter)" rpDev="$(inC sysctl -n "net.ipv4.conf.oc$id.rp_filter")"
inC sysctl -qw net.ipv4.conf.all.rp_filter=1 "net.ipv4.conf.oc$id.rp_filter=1"
reply="$(say "start $work/far.conf")"
check "strict rp_filter with the line behind the default route: the start says why (got: $reply)" \
  test "${reply#"strict reverse-path filtering (rp_filter=1 on oc$id) drops"}" != "$reply"
check "and sets nothing up" clean
# Every line of the file is checked: here only the on-link one.
grep -v -e '^Closing' -e '^Garbage' -e '^IP-CIDR' "$work/good.conf" > "$work/onlink.conf"
reply="$(say "start $work/onlink.conf")"
check "strict rp_filter with an on-link line: the start answers OK (got: $reply)" test "$reply" = "OK"
body="$(inC curl -s -m 10 http://web.test:8000/small)"
check "and traffic goes through the line" test "$body" = "small file"
reply="$(say stop)"
check "and its stop leaves nothing behind" clean
inC sysctl -qw "net.ipv4.conf.all.rp_filter=$rpAll" "net.ipv4.conf.oc$id.rp_filter=$rpDev"

# ---- ended by a signal, or by the death of the process that started it ----
reply="$(say "start $work/good.conf")"
check "a start for SIGTERM answers OK (got: $reply)" test "$reply" = "OK"
helper="$(say pid)"
kill -TERM "$helper"
for _ in $(seq 50); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
check "SIGTERM ends the helper and it removes everything" clean
reply="$(say stop)"

reply="$(say "start $work/good.conf")"
check "a start for the parent's death answers OK (got: $reply)" test "$reply" = "OK"
helper="$(say pid)"
kill -9 "$drv_pid"
wait "$drv_pid" 2>/dev/null
drv_pid=""
for _ in $(seq 50); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
check "when the client dies the helper removes everything" clean

# ---- without root: the helper's file capability and its group are all the privilege ----
# An unprivileged user (nobody) runs the component; the helper carries cap_net_admin and may
# be run by one group only. /dev/net/tun is opened by that user, so it must be 0666 (Debian's
# default); inside this test's own mount namespace such a node stands in for the machine's.
if command -v setcap >/dev/null && command -v setpriv >/dev/null; then
  cap="$work/cap"
  mkdir -p "$cap" && chmod 711 "$work" && chmod 755 "$cap"
  cp "$bin/orvo_tunnel_drive" "$bin/liborvo_plugin_plugin.so" "$bin/orvo_tunnel_helper" "$cap/"
  chgrp 4242 "$cap/orvo_tunnel_helper" && chmod 0750 "$cap/orvo_tunnel_helper"
  setcap cap_net_admin+ep "$cap/orvo_tunnel_helper"
  cp "$work/good.conf" "$cap/good.conf" && chmod 644 "$cap/good.conf"
  mknod "$cap/tun" c 10 200 && chmod 666 "$cap/tun"
  unprivileged() {  # unprivileged <groups> <commands...>: runs the driver as nobody
    printf '%s\n' "${@:2}" | ip netns exec "$C" unshare --mount bash -c \
      "mount --bind '$cap/tun' /dev/net/tun && exec setpriv --reuid=65534 --regid=65534 $1 --inh-caps=-all '$cap/orvo_tunnel_drive'" 2>>"$work/drive.err"
  }
  replies="$(unprivileged --clear-groups "start $cap/good.conf")"
  check "a user outside the helper's group is refused (got: $replies)" \
    test "$replies" = "the tunnel helper may not be run by this user"
  check "and nothing is set up" clean
  # Start, fetch through the tunnel while it runs (the driver waits for the fetch), stop.
  fifo="$work/cap.fifo" && mkfifo "$fifo" && chmod 666 "$fifo"
  (echo "start $cap/good.conf"; read -r _ < "$fifo"; echo stop) | ip netns exec "$C" unshare --mount bash -c \
    "mount --bind '$cap/tun' /dev/net/tun && exec setpriv --reuid=65534 --regid=65534 --groups=4242 --inh-caps=-all '$cap/orvo_tunnel_drive'" \
    >"$work/cap.out" 2>>"$work/drive.err" &
  capRun=$!
  for _ in $(seq 100); do [ -s "$work/cap.out" ] && break; sleep 0.1; done
  body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
  echo done > "$fifo"
  wait "$capRun"
  check "as nobody in the helper's group the start answers OK (got: $(head -n1 "$work/cap.out"))" \
    test "$(head -n1 "$work/cap.out")" = "OK"
  check "and traffic goes through the tunnel" test "$body" = "small file"
  check "its stop returns (got: $(sed -n 2p "$work/cap.out"))" test "$(sed -n 2p "$work/cap.out")" = "stopped"
  check "and leaves nothing behind" clean
else
  echo "skipped: the unprivileged run (setcap or setpriv missing)"
fi

check "the machine's own rules are untouched" test "$(ip rule)" = "$rootRules"
check "the machine has no new tun device" test "$(ip -o link show type tun)" = "$rootTuns"

if [ "$failures" -ne 0 ]; then
  echo "--- socks log"; tail -n 20 "$work/socks.log"; echo "--- drive"; cat "$work/drive.err"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
