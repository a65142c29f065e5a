#!/usr/bin/env bash
# What any local user (here two user ids without an account or a group: any user can do the
# same) can do to the tunnel's tables while another user (root) uses it. In three network
# namespaces this test creates and removes (the machine's own network is never touched):
#   client  the tunnel component (through the real host and channel), its helper and device;
#   line    microsocks with a user name and password, dnsmasq, and "direct" servers on
#           10.203.0.1 (a rule sends them around the line): one that holds connections and
#           a UDP echo; a hostile line that carries UDP (a rule sends 10.204.0.0/16 to it);
#   web     behind the line: the victim's web server 10.202.0.2 and the flooder's 10.202.0.3.
# Each flood is followed by what the other user must still be able to do:
#   - new names: a name resolved before still leads to its own host, never to the flooder's;
#     a new name resolves and is reached;
#   - connections to fake addresses nobody was given: a new connection still opens;
#   - UDP sockets with one datagram each: a new UDP flow still goes;
#   - connections held open by two users: the others still connect; the figures of what that
#     does to them are printed (set-up time, descriptors held);
#   - a line whose UDP answers come from ever new names: a name resolved before keeps its
#     address.
# Usage: tunnel_dos_test.sh <folder with orvo_tunnel_drive, the component and its helper>
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
bin="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench="$(cd "$here/../../bench" && pwd)"

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip microsocks dnsmasq curl /usr/bin/python3 getent setpriv prlimit; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }

id=$$
C="orvo-dos-$id-c" L="orvo-dos-$id-l" W="orvo-dos-$id-w"
work="$(mktemp -d)"
rootRules="$(ip rule)"
failures=0
drv_pid=""
# Two user ids that belong to nobody on this machine.
flooders=()
for u in $(seq 61000 61999); do
  getent passwd "$u" >/dev/null || getent group "$u" >/dev/null || flooders+=("$u")
  [ "${#flooders[@]}" -eq 2 ] && break
done
[ "${#flooders[@]}" -eq 2 ] || { echo "SKIP: no free user id"; exit 77; }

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
# as <user id> <command...>: in the client namespace, as that user, without groups.
as() { local u="$1"; shift; ip netns exec "$C" setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; }

ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || { echo "cannot create namespaces"; exit 1; }
ip link add "dc$id" netns "$C" type veth peer name "dl$id" netns "$L"
ip link add "dw$id" netns "$W" type veth peer name "ld$id" netns "$L"
inC ip link set lo up; inL ip link set lo up; inW ip link set lo up
inC ip addr add 10.201.0.1/24 dev "dc$id"; inC ip link set "dc$id" up
inC ip route add default via 10.201.0.2
inL ip addr add 10.201.0.2/24 dev "dl$id"; inL ip link set "dl$id" up
inL ip addr add 10.202.0.1/24 dev "ld$id"; inL ip link set "ld$id" up
inL ip addr add 10.203.0.1/32 dev lo
inL sysctl -qw net.ipv4.ip_forward=0
inW ip addr add 10.202.0.2/24 dev "dw$id"; inW ip addr add 10.202.0.3/24 dev "dw$id"; inW ip link set "dw$id" up
mkdir -p "/etc/netns/$C" "/etc/netns/$L"
echo "nameserver 10.201.0.2" > "/etc/netns/$C/resolv.conf"
echo "nameserver 10.201.0.2" > "/etc/netns/$L/resolv.conf"

mkdir -p "$work/www" "$work/flooder"
echo "small file" > "$work/www/small"
echo "the flooder's page" > "$work/flooder/small"
user=tunnel_user password='tunnel-Pa55'
inL dnsmasq --no-daemon --no-resolv --no-hosts --user=root --listen-address=10.201.0.2 --bind-interfaces \
  --address=/web.test/10.202.0.2 --address=/flood.test/10.202.0.3 >/dev/null 2>&1 &
inL microsocks -i 10.201.0.2 -p 1080 -u "$user" -P "$password" >/dev/null 2>&1 &
inW /usr/bin/python3 "$here/web_server.py" 10.202.0.2 8000 "$work/www" "$work/web.log" &
inW /usr/bin/python3 "$here/web_server.py" 10.202.0.3 8000 "$work/flooder" "$work/flooder.log" &
inL sh -c "ulimit -n \$(ulimit -Hn); exec /usr/bin/python3 '$bench/hold_server.py' 10.203.0.1 9000" &
inL /usr/bin/python3 "$here/hostile_udp_line.py" 10.201.0.2 1085 40000 flood.test > "$work/hostile.log" &
inL /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.203.0.1", 9999))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data + b" from port %d" % peer[1], peer)
' &
for _ in $(seq 100); do
  inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null && inW bash -c 'exec 3<>/dev/tcp/10.202.0.3/8000' 2>/dev/null \
    && inL bash -c 'exec 3<>/dev/tcp/10.203.0.1/9000' 2>/dev/null && inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1085' 2>/dev/null \
    && break
  sleep 0.1
done

cat > "$work/tunnel.conf" <<CONF
[Env]
DATAGRAM_BUFFER_SIZE=4
[General]
loglevel = error
always-fake-ip = *
dns-server=10.201.0.2
tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400
[Proxy]
Direct = direct
Socks = socks,10.201.0.2,1080,username = $user,password = $password,udp-over-tcp = false
Hostile = socks,10.201.0.2,1085,username = $user,password = $password,udp-over-tcp = false
[Rule]
IP-CIDR,10.203.0.1/32,Direct
IP-CIDR,10.204.0.0/16,Hostile
FINAL, Socks
CONF

udpEcho() {  # udpEcho <text>: the echo from the direct UDP server (with the port it came from), "refused" or "silent"
  inC /usr/bin/python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect(("10.203.0.1", 9999))
s.send(sys.argv[1].encode())
try:
    print(s.recv(100).decode())
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("silent")
PY
}

# The helper gets 4,096 descriptors: the figures below are against that limit.
limit=4096
coproc DRV { exec prlimit --nofile=$limit:$limit ip netns exec "$C" "$bin/orvo_tunnel_drive" 2>"$work/drive.err"; }
drv_pid=$DRV_PID
say() { echo "$1" >&"${DRV[1]}"; local reply=""; read -r -t 60 reply <&"${DRV[0]}"; echo "$reply"; }
reply="$(say "start $work/tunnel.conf")"
check "start answers OK (got: $reply)" test "$reply" = "OK"
helper="$(say pid)"

# ---- a flood of new names ----
fake="$(inC getent ahostsv4 web.test | awk 'NR==1{print $1}')"
check "the victim's name resolves to a fake address (got: $fake)" bash -c "[[ '$fake' == 198.1[89].* ]]"
body="$(inC curl -s -m 10 http://web.test:8000/small)"
check "and is reached" test "$body" = "small file"
flood="$(as "${flooders[0]}" /usr/bin/python3 "$here/tunnel_flood.py" names 10.201.0.2 40000 flood.test "$fake")"
echo "$flood"
check "the flood of names never got the victim's address" bash -c "[[ '$flood' == *'never got $fake'* ]]"
# A program that keeps the address it was given (its own cache) fetches again.
body="$(inC curl -s -m 10 --resolve "web.test:8000:$fake" http://web.test:8000/small)"
check "the victim's cached address still leads to its own host (got: $body)" test "$body" = "small file"
again="$(inC getent ahostsv4 web.test | awk 'NR==1{print $1}')"
check "the victim's name keeps its address (got: $again)" test "$again" = "$fake"
fresh="$(inC getent ahostsv4 fresh.web.test | awk 'NR==1{print $1}')"
body="$(inC curl -s -m 10 http://fresh.web.test:8000/small)"
check "a new name of the victim resolves ($fresh) and is reached" \
  bash -c "[[ '$fresh' == 198.1[89].* && '$body' == 'small file' ]]"

# ---- connections to fake addresses nobody was given ----
flood="$(as "${flooders[0]}" /usr/bin/python3 "$here/tunnel_flood.py" connects 8300 8 198.18.160.1)"
echo "$flood"
body="$(inC curl -s -m 10 http://10.202.0.2:8000/small)"
check "after 8 x 8,300 connections to unknown fake addresses a new connection opens" test "$body" = "small file"

# ---- UDP sockets with one datagram each ----
# The victim's flow from before the flood: one socket, a datagram before and one after.
mkfifo "$work/udp.go"
inC /usr/bin/python3 - "$work/udp.go" > "$work/udp.victim" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect(("10.203.0.1", 9999))
for text in ("before", "after"):
    if text == "after":
        open(sys.argv[1]).read()
    s.send(text.encode())
    try:
        print(s.recv(100).decode(), flush=True)
    except OSError as e:
        print(type(e).__name__, flush=True)
PY
victim=$!
for _ in $(seq 50); do [ -s "$work/udp.victim" ] && break; sleep 0.1; done
flood="$(as "${flooders[0]}" /usr/bin/python3 "$here/tunnel_flood.py" udp 10.203.0.1 9999 3000)"
echo "$flood"
answer="$(udpEcho victim-udp)"
check "after 3,000 UDP sockets of one user a new UDP flow of another goes (got: $answer)" \
  bash -c "[[ '$answer' == 'victim-udp from port '* ]]"
echo go > "$work/udp.go"
wait "$victim"
first="$(sed -n 1p "$work/udp.victim")" second="$(sed -n 2p "$work/udp.victim")"
check "and the other's flow from before keeps its session (got: $first / $second)" \
  bash -c "[[ '$first' == 'before from port '* && '${second#after}' == '${first#before}' ]]"

# ---- connections held open ----
# On a fresh start (nothing left of the floods above). Each of two users asks for half the
# helper's descriptors (two per connection); each holds at most its share, the others
# connect as before.
reply="$(say stop)"
reply="$(say "start $work/tunnel.conf")"
check "a fresh start answers OK (got: $reply)" test "$reply" = "OK"
helper="$(say pid)"
setupTime() { inC /usr/bin/python3 "$bench/measure_client.py" setup 10.202.0.2 8000 100 | awk '{print $2}'; }
before="$(setupTime)"
want=$((limit / 4))
holders=()
for u in "${flooders[@]}"; do
  as "$u" sh -c "ulimit -n $limit; exec /usr/bin/python3 '$bench/measure_client.py' many 10.203.0.1 9000 $want 60" \
    > "$work/hold.$u" 2>/dev/null &
  holders+=($!)
done
for _ in $(seq 600); do
  [ -s "$work/hold.${flooders[0]}" ] && [ -s "$work/hold.${flooders[1]}" ] && break
  sleep 0.1
done
held=$(cat "$work"/hold.* | awk '{n += $2} END {print n + 0}')
descriptors=$(ls "/proc/$helper/fd" 2>/dev/null | wc -l)
during="$(setupTime)"
parallel=()
for i in $(seq 50); do
  inC curl -s -m 20 -o "$work/par.$i" http://10.202.0.2:8000/small &
  parallel+=($!)
done
wait "${parallel[@]}"
good=$(cat "$work"/par.* 2>/dev/null | grep -c "small file")
echo "held connections: two users asked for $want each and hold $held ($(cat "$work"/hold.* | tr '\n' ' '));" \
  "the helper has $descriptors of $limit descriptors open"
echo "the other user meanwhile: set-up (connect + first byte, median of 100) ${during} ms, before ${before} ms;" \
  "$good of 50 parallel connections served"
check "one user holds at most a quarter of the descriptors" \
  bash -c "[ 0$(awk '{print $2}' "$work/hold.${flooders[0]}") -le $((limit / 8)) ]"
check "with two users holding theirs the other user's 50 parallel connections are served" test "$good" -eq 50
check "and the helper keeps a quarter of its descriptors free" test "$descriptors" -lt $((limit * 3 / 4))
kill "${holders[@]}" 2>/dev/null
wait "${holders[@]}" 2>/dev/null

# ---- a line whose UDP answers come from ever new names ----
reply="$(say stop)"
reply="$(say "start $work/tunnel.conf")"
check "a fresh start answers OK (got: $reply)" test "$reply" = "OK"
fake="$(inC getent ahostsv4 web.test | awk 'NR==1{print $1}')"
inC /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"hello", ("10.204.0.1", 7777))
'
for _ in $(seq 100); do [ -s "$work/hostile.log" ] && break; sleep 0.1; done
echo "hostile line: $(cat "$work/hostile.log")"
sleep 0.5
body="$(inC curl -s -m 10 --resolve "web.test:8000:$fake" http://web.test:8000/small)"
check "after 40,000 datagrams from new names a name resolved before still leads to its own host (got: $body)" \
  test "$body" = "small file"

reply="$(say stop)"
check "stop returns (got: $reply)" test "$reply" = "stopped"
check "stop leaves no device" bash -c "[ -z \"\$(ip -n $C -o link show type tun)\" ]"
check "the machine's own rules are untouched" test "$(ip rule)" = "$rootRules"

if [ "$failures" -ne 0 ]; then
  echo "--- drive"; cat "$work/drive.err"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
