#!/usr/bin/env bash
# What might pass around the tunnel's line, end to end in three network namespaces this test
# creates and removes (it never touches the machine's own network):
#   client  the tunnel component (through the real host and channel) and its device; UDP
#           listeners on its loopback and its own addresses;
#   line    on the client's own network (IPv4 and IPv6): dnsmasq (an on-link resolver), dante
#           (UDP ASSOCIATE), a SOCKS5 server that names hostile UDP relays, UDP listeners on
#           addresses such a relay may name, relays that echo;
#   web     a UDP server behind the line that echoes and answers with large datagrams.
# Usage: tunnel_leaks_test.sh <folder with orvo_tunnel_drive, the component and its helper>
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
bin="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip dnsmasq danted socat /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }

id=$$
C="orvo-leak-$id-c" L="orvo-leak-$id-l" W="orvo-leak-$id-w"
work="$(mktemp -d)"
rootRules="$(ip rule)"
failures=0
drv_pid=""

cleanup() {
  exec 2>/dev/null  # the killed servers' job notices
  [ -n "$drv_pid" ] && kill "$drv_pid" 2>/dev/null
  for ns in "$C" "$L" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "$C" "$L" "$W"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
inC() { ip netns exec "$C" "$@"; }
inL() { ip netns exec "$L" "$@"; }
inW() { ip netns exec "$W" "$@"; }
probe() { inC /usr/bin/python3 "$here/leak_probe.py" "$@"; }

# ---- the three namespaces ----
ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || { echo "cannot create namespaces"; exit 1; }
ip link add "oc$id" netns "$C" type veth peer name "ol$id" netns "$L"
ip link add "pc$id" netns "$C" type veth peer name "pl$id" netns "$L"
ip link add "ow$id" netns "$W" type veth peer name "lw$id" netns "$L"
for ns in "$C" "$L" "$W"; do ip -n "$ns" link set lo up; done
inL sysctl -qw net.ipv4.ip_forward=0
# The client's network: the line and its resolver at .2, a neighbour at .9, link-local beside.
inC ip addr add 10.201.0.1/24 dev "oc$id"; inC ip addr add 169.254.7.1/16 dev "oc$id"
inC ip -6 addr add 2001:db8:1::1/64 dev "oc$id" nodad; inC ip link set "oc$id" up
inL ip addr add 10.201.0.2/24 dev "ol$id"; inL ip addr add 10.201.0.9/24 dev "ol$id"
inL ip addr add 169.254.7.7/16 dev "ol$id"; inL ip -6 addr add 2001:db8:1::2/64 dev "ol$id" nodad
inL ip link set "ol$id" up
inC ip route add default via 10.201.0.2
inC ip -6 route add default via 2001:db8:1::2
# A second network of the client's, with public addresses.
inC ip addr add 11.1.0.1/24 dev "pc$id"; inC ip link set "pc$id" up
inL ip addr add 11.1.0.2/24 dev "pl$id"; inL ip link set "pl$id" up
# Behind the line's machine: a public address of its own, an IPv6 one, and the web namespace.
inL ip addr add 11.0.0.1/32 dev lo; inL ip -6 addr add 2001:db8:2::1/128 dev lo
inL ip addr add 10.202.0.1/24 dev "lw$id"; inL ip link set "lw$id" up
inW ip addr add 10.202.0.2/24 dev "ow$id"; inW ip link set "ow$id" up

big="$(head -c 250 /dev/zero | tr '\0' 'x')"
inL dnsmasq --no-daemon --no-resolv --no-hosts --user=root --listen-address=10.201.0.2 --listen-address=2001:db8:1::2 \
  --bind-interfaces --address=/web.test/10.202.0.2 --txt-record=txt.web.test,hello-txt \
  --txt-record="big.web.test,$big,$big,$big,$big,$big,$big" --log-queries --log-facility="$work/dns.log" >/dev/null 2>&1 &
{ echo "logoutput: $work/danted.log"; cat "$here/danted_line.conf"; } > "$work/danted.conf"
inL danted -f "$work/danted.conf" -N 1 >/dev/null 2>&1 &
echo "127.0.0.1 7001" > "$work/relay"
inL /usr/bin/python3 "$here/hostile_socks.py" 10.201.0.2 1095 "$work/relay" &
inW /usr/bin/python3 "$here/leak_probe.py" serve 10.202.0.2 9997 "$work/web.log" &
inL socat TCP6-LISTEN:8081,bind=[2001:db8:2::1],fork,reuseaddr SYSTEM:"echo v6-reached" &
# Where a hostile relay address must never lead: each listener logs what reaches it.
hostileTargets="127.0.0.1 10.201.0.1 11.1.0.1"  # the client's loopback and its own addresses
neighbours="10.201.0.9 169.254.7.7 11.1.0.2"   # on the client's networks
for a in $hostileTargets; do inC /usr/bin/python3 "$here/leak_probe.py" serve "$a" 7001 "$work/hit.$a" & done
for a in $neighbours; do inL /usr/bin/python3 "$here/leak_probe.py" serve "$a" 7001 "$work/hit.$a" & done
# Relays that answer: the line's own address, and a public address behind it.
inL /usr/bin/python3 "$here/leak_probe.py" relay-echo 10.201.0.2 7100 &
inL /usr/bin/python3 "$here/leak_probe.py" relay-echo 11.0.0.1 7100 &
for _ in $(seq 100); do
  inC bash -c 'exec 3<>/dev/tcp/10.201.0.2/53 && exec 4<>/dev/tcp/10.201.0.2/1090 && exec 5<>/dev/tcp/10.201.0.2/1095' \
    2>/dev/null && [ -n "$(inL ss -Hlun 'sport = 7100')" ] && break
  sleep 0.1
done

config() {  # config <file> <line port>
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
Socks = socks,10.201.0.2,$2,username = tunnel_user,password = tunnel-Pa55,udp-over-tcp = false
[Rule]
FINAL, Socks
CONF
}
config "$work/dante.conf" 1090
config "$work/hostile.conf" 1095

clean() {
  [ -z "$(inC ip -o link show type tun)" ] && [ "$(inC ip rule | wc -l)" -eq 3 ] && [ "$(inC ip -6 rule | wc -l)" -eq 2 ] &&
    [ -z "$(inC ip route show table 5200 2>/dev/null)" ] && [ -z "$(inC ip -6 route show table 5200 2>/dev/null)" ]
}
# What the client namespace asked the on-link resolver itself (IPv4 or IPv6).
asked() { grep -cE "from (10\.201\.0\.1|2001:db8:1::1)$" "$work/dns.log"; }

# ---- without the tunnel the fixture answers ----
for way in "4 udp 10.201.0.2" "4 tcp 10.201.0.2" "6 udp 2001:db8:1::2" "6 tcp 2001:db8:1::2"; do
  set -- $way
  answer="$(probe dns "$1" "$2" "$3" web.test 1)"
  check "without the tunnel DNS over IPv$1 $2 gets the on-link resolver's answer (got: $answer)" \
    test "${answer#*a=}" = "10.202.0.2 size=${answer##*size=}"
done
check "without the tunnel IPv6 reaches the line" bash -c "ip netns exec $C socat -T2 - 'TCP6:[2001:db8:2::1]:8081' </dev/null | grep -q v6-reached"

coproc DRV { exec ip netns exec "$C" "$bin/orvo_tunnel_drive" 2>"$work/drive.err"; }
drv_pid=$DRV_PID
say() { echo "$1" >&"${DRV[1]}"; local reply=""; read -r -t 60 reply <&"${DRV[0]}"; echo "$reply"; }

# ---- all DNS goes into the device ----
reply="$(say "start $work/dante.conf")"
check "a start with dante as the line answers OK (got: $reply)" test "$reply" = "OK"
before=$(asked)
for way in "4 udp 10.201.0.2" "4 tcp 10.201.0.2" "4 tcp 192.0.2.53"; do
  set -- $way
  answer="$(probe dns "$1" "$2" "$3" "probe-$2.web.test" 1)"
  check "DNS over IPv4 $2 to $3 is answered inside the device with a fake address (got: $answer)" \
    bash -c "[[ '$answer' == 'rcode=0 tc=0 answers=1 a=198.1'[89].* ]]"
done
for transport in udp tcp; do
  answer="$(probe dns 6 "$transport" 2001:db8:1::2 "probe-v6$transport.web.test" 1)"
  check "DNS over IPv6 $transport to the on-link resolver is refused inside the device (got: $answer)" \
    test "$answer" = refused
done
answer="$(probe dns 4 tcp 10.201.0.2 txt.web.test 16)"
check "a TXT query over TCP gets the real answer, through the line (got: $answer)" \
  bash -c "[[ '$answer' == 'rcode=0 tc=0 answers=1 '* ]]"
answer="$(probe dns-many 10.201.0.2 txt.web.test:16 a.web.test:1 big.web.test:16 b.web.test:28 c.web.test:1)"
check "five queries in one write on one TCP connection, forwarded ones among them, get all their answers (got: $answer)" \
  test "$answer" = "5 answered"
check "which the resolver heard from the line's side" grep -q "query\[TXT\] txt.web.test from 10.202.0.1$" "$work/dns.log"
check "the on-link resolver heard nothing from the client itself" test "$(asked)" -eq "$before"
check "and no probe name reached it by any way" bash -c "! grep -q probe- '$work/dns.log'"

# ---- large datagrams ----
for transport in "udp 4096" tcp; do
  set -- $transport
  answer="$(probe dns 4 "$1" 10.201.0.2 big.web.test 16 ${2:-})"
  size="${answer##*size=}"
  check "a DNS answer of about 1,500 bytes arrives whole over $1 (got: $answer)" \
    bash -c "[[ '$answer' == 'rcode=0 tc=0 answers=1 '* ]] && [ '$size' -gt 1500 ]"
done
answer="$(probe dns 4 udp 10.201.0.2 big.web.test 16)"
check "for a program that offers no larger size it comes cut, with the truncation flag (got: $answer)" \
  bash -c "[[ '$answer' == 'rcode'*' tc=1 '* ]] && [ '${answer##*size=}' -le 512 ]"
for size in 1372 1373 3000 20000; do
  answer="$(probe udp 10.202.0.2 9997 "echo$(head -c $((size - 4)) /dev/zero | tr '\0' 'e')")"
  check "a datagram of $size bytes goes through the line and its echo comes back (got: ${answer:0:20})" \
    bash -c "[ '${answer%% *}' = got ] && [ \$(echo '$answer' | cut -d' ' -f2) -eq $size ] && grep -q '^10.202.0.1 $size echo' '$work/web.log'"
done
for size in 1500 9000; do
  answer="$(probe udp 10.202.0.2 9997 "big $size")"
  check "a datagram of $size bytes from behind the line reaches the program (got: ${answer:0:20})" \
    test "${answer:0:$((4 + ${#size}))}" = "got $size"
done
reply="$(say stop)"
check "its stop leaves nothing behind" clean

# ---- IPv6 disabled on new devices: still nothing leaves around the line ----
inC sysctl -qw net.ipv6.conf.default.disable_ipv6=1
reply="$(say "start $work/dante.conf")"
if [ "$reply" = OK ]; then
  ok "with IPv6 disabled on new devices the start answers OK"
  v6="$(inC socat -T2 - 'TCP6:[2001:db8:2::1]:8081' </dev/null 2>&1)"
  check "and IPv6 does not leave around the line (got: $v6)" bash -c "[[ '$v6' != *v6-reached* ]]"
  before=$(asked)
  answer="$(probe dns 6 udp 2001:db8:1::2 probe-nov6.web.test 1)"
  check "and IPv6 DNS does not reach the on-link resolver (got: $answer)" \
    bash -c "[ '$answer' = refused ] || [ '$answer' = silent ]"
  check "which heard nothing" test "$(asked)" -eq "$before"
  answer="$(probe dns 4 udp 10.201.0.2 probe-v4.web.test 1)"
  check "while IPv4 goes on through the tunnel (got: $answer)" bash -c "[[ '$answer' == *'a=198.1'[89].* ]]"
  reply="$(say stop)"
else
  check "with IPv6 disabled on new devices the start says why it cannot capture IPv6 (got: $reply)" \
    bash -c "[[ '$reply' == *IPv6* ]]"
fi
check "and leaves nothing behind" clean
inC sysctl -qw net.ipv6.conf.default.disable_ipv6=0

# ---- a line that names hostile UDP relays ----
reply="$(say "start $work/hostile.conf")"
check "a start with the hostile line answers OK (got: $reply)" test "$reply" = "OK"
for relay in $hostileTargets $neighbours 10.0.0.1; do
  echo "$relay 7001" > "$work/relay"
  answer="$(probe udp 10.202.0.2 9997 "probe-to-$relay")"
  sleep 0.2
  check "a relay at $relay is refused and gets nothing (got: $answer)" \
    bash -c "[ '$answer' = refused ] && ! cat '$work'/hit.* 2>/dev/null | grep -q 'probe-to-$relay'"
done
for relay in "10.201.0.2 7100" "0.0.0.0 7100" "11.0.0.1 7100"; do
  echo "$relay" > "$work/relay"
  answer="$(probe udp 10.202.0.2 9997 "echo-via-${relay%% *}")"
  check "a relay at ${relay%% *} (the line's own address, or a public one) carries UDP (got: $answer)" \
    test "$answer" = "got $((9 + ${#relay} - 5)) echo-via-${relay%% *}"
done
reply="$(say stop)"
check "its stop leaves nothing behind" clean

check "the machine's own rules are untouched" test "$(ip rule)" = "$rootRules"
if [ "$failures" -ne 0 ]; then
  echo "--- drive"; cat "$work/drive.err"; echo "--- dns"; tail -n 20 "$work/dns.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
